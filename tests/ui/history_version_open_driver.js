// Opening the selected version in its application: the older of two versions opens as
// a copy beside the file, with the progress shown while it is prepared, and the line
// afterwards names the copy. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';
import { q, twoVersions, versionColumn } from './history_version_kit.js';
import { mountVersionPanel } from './pages/history_version_panel.js';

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
