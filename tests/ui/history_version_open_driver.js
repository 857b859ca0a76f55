// Opening the selected version in its application: the older of two versions opens as
// a copy beside the file, with the progress shown while it is prepared, and the line
// afterwards names the copy. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';
import { createHistoryContext } from './pages/history_context.js';
import { mountVersionPanel } from './pages/history_version_panel.js';

const q = (id, root = document) => root.querySelector(`[data-testid="${id}"]`);

// Two versions of given.fileName in given.folder, recorded after a red and a blue save.
async function twoVersions(given) {
  const drive = await invoke('add_drive', { newDrive: { name: 'Posters', type: 'local', localMountPath: given.folder } });
  const file = { driveId: drive.id, fileName: given.fileName };
  const ids = [];
  for (const [step, colour] of ['#d02020', '#2040d0'].entries()) {
    // Versions recorded within 2 s of each other show as one save.
    if (step) await new Promise((resolve) => setTimeout(resolve, 2100));
    await invoke('e2e_write_file', { path: `${given.folder}/${given.fileName}`, kind: 'png', width: 64, height: 48, colour });
    ids.push((await invoke('history_create_user_checkpoint', file)).id);
  }
  return { file, ids };
}

// The History page's version column over a context of the driver's own, showing `file`
// (the timeline is not what is tested here).
async function versionColumn(file) {
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  const column = await waitFor(byTestId('history-detail'), 'the History page');
  column.replaceChildren();
  const hctx = createHistoryContext({ navigate() {}, rerender() {} });
  const reload = async () => {
    const page = await invoke('list_local_history_versions_page', { ...file, offset: 0, limit: 50 });
    hctx.setVersions(page.versions, page);
  };
  hctx.on('changed', reload);
  hctx.selectFile(file);
  await reload();
  return { column, hctx };
}

async function run() {
  const seen = {};
  setLocale('en');
  const given = await invoke('e2e_given', {});
  const { file, ids } = await twoVersions(given);
  const { column, hctx } = await versionColumn(file);
  mountVersionPanel(column, hctx);
  hctx.selectVersion(ids[0]);
  await waitFor(() => column.querySelector(`[data-version-id="${ids[0]}"] [data-testid="version-open"]`), 'the version');

  // Every state the progress line was seen in.
  const progress = [];
  const watch = new MutationObserver(() => {
    const box = q('history-progress', column);
    if (box && progress[progress.length - 1] !== box.dataset.percent) progress.push(box.dataset.percent);
  });
  watch.observe(column, { subtree: true, childList: true, attributes: true, characterData: true });
  q('version-open', column).focus();
  q('version-open', column).click();
  seen.openDisabledWhileOpening = q('version-open', column).disabled;
  const done = await waitFor(() => q('version-open-result', column) || q('version-problem', column), 'the open');
  watch.disconnect();
  seen.progress = progress;
  seen.focusAfterOpen = document.activeElement?.dataset?.testid ?? null;
  seen.progressGone = !q('history-progress', column);
  seen.result = done.textContent;
  seen.resultId = done.dataset.testid;
  seen.files = await invoke('e2e_files', { folder: given.folder });
  seen.versionCount = (await invoke('list_local_history_versions_page', { ...file, offset: 0, limit: 50 })).totalVersions;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(-4000) } }));
