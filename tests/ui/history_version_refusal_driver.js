// Deleting what the history keeps: the pinned older of two versions, then the file's
// whole history. Each refusal is said in a sentence with what the user can do; then
// "Unpin and delete" removes that one version. On the way, the newer version is compared
// with the one before it. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';
import { q, twoVersions, versionColumn } from './history_version_kit.js';
import { mountVersionPanel } from './pages/history_version_panel.js';
import { fileActions } from './pages/history_file_actions.js';

async function run() {
  const seen = {};
  setLocale('en');
  const given = await invoke('e2e_given', {});
  const { file, ids } = await twoVersions(given);
  const total = async () => (await invoke('list_local_history_versions_page', { ...file, offset: 0, limit: 50 })).totalVersions;
  const { column, hctx } = await versionColumn(file);
  const { head, foot } = fileActions(hctx, file);
  column.append(...head, foot);
  mountVersionPanel(column, hctx);

  // "Compare with the previous version" asks for the older one beside this one; the
  // oldest version has none to compare with.
  const compared = [];
  hctx.on('compare', (c) => compared.push(c && [c.leftId, c.rightId]));
  hctx.selectVersion(ids[1]);
  (await waitFor(() => column.querySelector(`[data-version-id="${ids[1]}"] [data-testid="version-compare-previous"]`),
    'the newer version')).click();
  seen.compared = compared;
  hctx.selectVersion(ids[0]);
  await waitFor(() => column.querySelector(`[data-version-id="${ids[0]}"] [data-testid="version-pin"]`), 'the older version');
  seen.oldestComparable = !q('version-compare-previous', column).disabled;
  q('version-pin', column).click();
  await waitFor(() => q('version-pin', column)?.getAttribute('aria-pressed') === 'true', 'the pin');

  // The whole history: refused, nothing deleted.
  q('history-delete-file', column).click();
  await waitFor(byTestId('history-delete-file-dialog'), 'the file history dialog');
  seen.fileExplain = q('history-delete-file-explain').textContent;
  q('history-delete-file-confirm').click();
  const fileProblem = await waitFor(byTestId('history-delete-file-problem'), 'the file history refusal');
  seen.fileRefusal = { code: fileProblem.dataset.code, text: q('history-delete-file-problem-text').textContent,
    force: Boolean(q('history-delete-file-force')), confirm: Boolean(q('history-delete-file-confirm')) };
  q('history-delete-file-cancel').click();
  seen.afterFileRefusal = await total();

  // The pinned version: refused, nothing deleted; then unpinned and deleted.
  q('version-delete', column).click();
  await waitFor(byTestId('version-delete-dialog'), 'the version dialog');
  q('version-delete-confirm').click();
  const problem = await waitFor(byTestId('version-delete-problem'), 'the version refusal');
  seen.versionRefusal = { code: problem.dataset.code, text: q('version-delete-problem-text').textContent,
    force: Boolean(q('version-delete-force')), unpin: Boolean(q('version-delete-unpin')) };
  seen.afterVersionRefusal = await total();
  q('version-delete-unpin').click();
  const done = await waitFor(byTestId('version-delete-result'), 'the deletion');
  seen.deleted = done.textContent;
  seen.dialogGone = !q('version-delete-dialog');
  seen.afterUnpinDelete = await total();
  seen.left = (await invoke('list_local_history_versions_page', { ...file, offset: 0, limit: 50 })).versions.map((v) => v.id);
  seen.ids = ids;
  seen.selected = hctx.versionId;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(-4000) } }));
