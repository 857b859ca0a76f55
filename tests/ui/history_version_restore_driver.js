// The selected version's restore: the confirmation says what each way will do, Escape
// closes it and gives the focus back, a restore as a new file makes the copy and leaves
// the file alone, an overwrite says which backup it recorded. Two versions of the
// scenario's file are recorded first ("Record a version now", the content changed in
// between). Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';
import { createHistoryContext } from './pages/history_context.js';
import { mountVersionPanel } from './pages/history_version_panel.js';

const q = (id, root = document) => root.querySelector(`[data-testid="${id}"]`);

// Two versions of the given file: the content of step 0, then of step 1.
async function twoVersions(given) {
  const drive = await invoke('add_drive', { newDrive: { name: 'Posters', type: 'local', localMountPath: given.folder } });
  const file = { driveId: drive.id, fileName: given.fileName };
  const ids = [];
  for (const step of [0, 1]) {
    // Versions recorded within 2 s of each other show as one save.
    if (step) await new Promise((resolve) => setTimeout(resolve, 2100));
    await invoke('e2e_save', { step });
    ids.push((await invoke('history_create_user_checkpoint', file)).id);
  }
  return { file, ids };
}

// The version panel alone, in its own host, over a context that shows `file`.
async function panelFor(file, versionId) {
  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  const host = document.createElement('div');
  document.body.append(host);
  const hctx = createHistoryContext({ navigate() {}, rerender() {} });
  mountVersionPanel(host, hctx);
  const reload = async () => {
    const page = await invoke('list_local_history_versions_page', { ...file, offset: 0, limit: 50 });
    hctx.setVersions(page.versions, page);
  };
  hctx.on('changed', reload);
  hctx.selectFile(file);
  await reload();
  hctx.selectVersion(versionId);
  await waitFor(() => host.querySelector(`[data-testid="history-version-panel"][data-version-id="${versionId}"] [data-testid="version-restore"]`),
    'the version in the panel');
  return { host, hctx };
}

async function run() {
  const seen = {};
  setLocale('en');
  const given = await invoke('e2e_given', {});
  const { file, ids } = await twoVersions(given);
  const { host, hctx } = await panelFor(file, ids[0]);

  const restore = q('version-restore', host);
  restore.focus();
  restore.click();
  const dialog = await waitFor(byTestId('restore-dialog'), 'the restore dialog');
  seen.defaultMode = q('restore-mode-new', dialog).checked ? 'new_file' : 'overwrite';
  seen.explainNew = q('restore-explain', dialog).textContent;
  q('restore-mode-overwrite', dialog).click();
  seen.explainOverwrite = q('restore-explain', dialog).textContent;
  dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  seen.closedOnEscape = !q('restore-dialog');
  seen.focusAfterEscape = document.activeElement?.dataset?.testid ?? null;
  seen.filesBefore = await invoke('e2e_files', { folder: given.folder });

  // As a new file (the mode the dialog starts in).
  q('version-restore', host).click();
  await waitFor(byTestId('restore-dialog'), 'the restore dialog again');
  q('restore-confirm').click();
  const made = await waitFor(byTestId('restore-result'), 'the restore result');
  seen.newResult = made.textContent;
  seen.copyName = made.dataset.copyName ?? null;
  seen.filesAfterNew = await invoke('e2e_files', { folder: given.folder });

  // Over the file: the line names the backup and can show it.
  q('version-restore', host).click();
  await waitFor(byTestId('restore-dialog'), 'the restore dialog for the overwrite');
  q('restore-mode-overwrite').click();
  q('restore-confirm').click();
  const over = await waitFor(() => {
    const el = q('restore-result', host);
    return el && el.dataset.copyName === undefined ? el : null;
  }, 'the overwrite result');
  seen.overwriteResult = over.textContent;
  seen.backupVersionId = over.dataset.backupVersionId ?? null;
  seen.versionIds = ids;
  q('restore-backup-show', over).click();
  seen.shownAfterBackup = hctx.versionId;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(-4000) } }));
