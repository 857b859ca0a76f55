// "Record a version now" among the file's actions: a click records the file as it is,
// the new version is selected, and the line beside the button says so. Reports through
// "e2e_report".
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
  const { column, hctx } = await versionColumn(file);
  const { head, foot } = fileActions(hctx, file);
  column.append(...head, foot);
  mountVersionPanel(column, hctx);
  hctx.selectVersion(ids[0]);
  await waitFor(() => column.querySelector(`[data-version-id="${ids[0]}"]`), 'the older version');

  // A third picture: of another content than both versions, it is never folded into
  // them, so it is saved right away.
  await invoke('e2e_write_file', { path: `${given.folder}/${given.fileName}`, kind: 'png', width: 64, height: 48, colour: '#20a040' });
  q('history-checkpoint-now', column).click();
  const status = await waitFor(() => {
    const line = q('history-file-status', column);
    return line && line.dataset.state === 'ok' ? line : null;
  }, 'the recorded version');
  seen.status = status.textContent;
  const page = await invoke('list_local_history_versions_page', { ...file, offset: 0, limit: 50 });
  seen.ids = ids;
  seen.listed = page.versions.map((v) => v.id);
  seen.selected = hctx.versionId;
  await waitFor(() => column.querySelector(`[data-testid="history-version-panel"][data-version-id="${page.versions[0].id}"]`),
    'the new version in the panel');
  seen.panelShows = column.querySelector('[data-testid="history-version-panel"]').dataset.versionId;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(-4000) } }));
