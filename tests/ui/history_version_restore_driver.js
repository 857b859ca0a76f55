// Restoring the selected version: the confirmation says what each way will do, Escape
// closes it and gives the focus back, a restore as a new file makes the copy and leaves
// the file alone, an overwrite of unsaved work says which backup it recorded. The file is saved twice
// (a red, then a blue picture) with "Record a version now" after each save; the version
// column of the History page shows the older one. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';
import { createHistoryContext } from './pages/history_context.js';
import { mountVersionPanel } from './pages/history_version_panel.js';

const q = (id, root = document) => root.querySelector(`[data-testid="${id}"]`);
// The label the History page's recent list gives `fileName` (its newest save).
const recentLabel = (fileName) => [...document.querySelectorAll('[data-testid="history-recent-item"]')]
  .find((item) => item.dataset.fileName === fileName)
  ?.querySelector('[data-testid="history-recent-reason"]')?.textContent ?? null;
const COLOURS = ['#d02020', '#2040d0'];

// Two versions of given.fileName in given.folder; what the file held at each.
async function twoVersions(given) {
  const drive = await invoke('add_drive', { newDrive: { name: 'Posters', type: 'local', localMountPath: given.folder } });
  const file = { driveId: drive.id, fileName: given.fileName };
  const ids = [];
  const contents = [];
  // Two different pictures: versions of different content are never folded together,
  // so they are recorded one after the other.
  for (const colour of COLOURS) {
    const path = `${given.folder}/${given.fileName}`;
    await invoke('e2e_write_file', { path, kind: 'png', width: 64, height: 48, colour });
    contents.push((await invoke('e2e_read_file', { path })).base64);
    ids.push((await invoke('history_create_user_checkpoint', file)).id);
  }
  return { file, ids, contents };
}

// The History page's version column, showing `versionId` of `file` through a context
// of the driver's own (the timeline is not what is tested here).
async function versionColumn(file, versionId) {
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  const column = await waitFor(byTestId('history-detail'), 'the History page');
  column.replaceChildren();
  const hctx = createHistoryContext({ navigate() {}, rerender() {} });
  mountVersionPanel(column, hctx);
  const reload = async () => {
    const page = await invoke('list_local_history_versions_page', { ...file, offset: 0, limit: 50 });
    hctx.setVersions(page.versions, page);
  };
  hctx.on('changed', reload);
  hctx.selectFile(file);
  await reload();
  hctx.selectVersion(versionId);
  await waitFor(() => column.querySelector(`[data-version-id="${versionId}"] [data-testid="version-restore"]`),
    'the version in the column');
  return { column, hctx };
}

async function run() {
  const seen = {};
  setLocale('en');
  const given = await invoke('e2e_given', {});
  const { file, ids, contents } = await twoVersions(given);
  const { column, hctx } = await versionColumn(file, ids[0]);
  seen.versionIds = ids;
  seen.contents = contents;
  seen.picture = (await waitFor(() => {
    const frame = q('version-large-picture', column);
    return frame && frame.dataset.state !== 'loading' ? frame : null;
  }, 'the large picture')).dataset.state;

  const restore = q('version-restore', column);
  restore.focus();
  restore.click();
  const dialog = await waitFor(byTestId('restore-dialog'), 'the restore dialog');
  seen.defaultMode = q('restore-mode-new', dialog).checked ? 'new_file' : 'overwrite';
  seen.explainNew = q('restore-explain', dialog).textContent;
  q('restore-mode-overwrite', dialog).click();
  seen.explainOverwrite = q('restore-explain', dialog).textContent;
  seen.dialogShot = await invoke('e2e_screenshot', { name: 'restore-dialog' });
  dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  seen.closedOnEscape = !q('restore-dialog');
  seen.focusAfterEscape = document.activeElement?.dataset?.testid ?? null;
  seen.filesBefore = await invoke('e2e_files', { folder: given.folder });
  seen.recentBefore = await waitFor(() => recentLabel(file.fileName), 'the file in the recent list');

  // As a new file (the way the dialog starts with).
  // The focus starts on the chosen way; Enter there confirms it.
  q('version-restore', column).click();
  await waitFor(byTestId('restore-dialog'), 'the restore dialog again');
  seen.focusInDialog = document.activeElement?.dataset?.testid ?? null;
  document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  const made = await waitFor(byTestId('restore-result'), 'the restore result');
  seen.newResult = made.textContent;
  seen.copyName = made.dataset.copyName ?? null;
  seen.filesAfterNew = await invoke('e2e_files', { folder: given.folder });

  // Over the file, which holds work no version holds yet (a green picture): the line
  // names the backup the overwrite kept of it, and can show it.
  await invoke('e2e_write_file', { path: `${given.folder}/${given.fileName}`, kind: 'png', width: 64, height: 48,
    colour: '#20a040' });
  q('version-restore', column).click();
  await waitFor(byTestId('restore-dialog'), 'the restore dialog for the overwrite');
  q('restore-mode-overwrite').click();
  q('restore-confirm').click();
  const over = await waitFor(() => {
    const el = q('restore-result', column);
    return el && el.dataset.copyName === undefined ? el : null;
  }, 'the overwrite result');
  seen.overwriteResult = over.textContent;
  seen.backupVersionId = over.dataset.backupVersionId ?? null;
  seen.shot = await invoke('e2e_screenshot', { name: 'version-restored' });
  // The recent list follows: the file's newest save is the restored content, and the
  // list says so as the timeline does.
  seen.recentAfterOverwrite = await waitFor(() => {
    const label = recentLabel(file.fileName);
    return label && label !== seen.recentBefore ? label : null;
  }, 'the recent list after the overwrite');
  seen.backupLink = q('restore-backup-show', over).textContent;
  q('restore-backup-show', over).click();
  seen.shownAfterBackup = hctx.versionId;
  // The column shows that backup, with the time the sentence named.
  await waitFor(() => column.querySelector(`[data-version-id="${seen.backupVersionId}"] [data-testid="version-time"]`),
    'the backup in the column');
  seen.backupTime = q('version-time', column).textContent;
  seen.backupReason = q('version-reason', column).textContent;
  seen.newest = hctx.versions[0]?.id ?? null;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(-4000) } }));
