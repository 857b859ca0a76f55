// What the version panel's drivers share: a file with two recorded versions, and the
// History page's version column over a context of the driver's own. Copied beside the
// driver into the interface under test.
import { invoke } from './core.js';
import { waitFor, byTestId } from './driver_kit.js';
import { createHistoryContext } from './pages/history_context.js';

export const q = (id, root = document) => root.querySelector(`[data-testid="${id}"]`);

// Two versions of given.fileName in given.folder, recorded after a red and a blue save.
export async function twoVersions(given) {
  const drive = await invoke('add_drive', { newDrive: { name: 'Posters', type: 'local', localMountPath: given.folder } });
  const file = { driveId: drive.id, fileName: given.fileName };
  const ids = [];
  // Two different pictures: versions of different content are never folded together,
  // so they are recorded one after the other.
  for (const colour of ['#d02020', '#2040d0']) {
    await invoke('e2e_write_file', { path: `${given.folder}/${given.fileName}`, kind: 'png', width: 64, height: 48, colour });
    ids.push((await invoke('history_create_user_checkpoint', file)).id);
  }
  return { file, ids };
}

// The History page's version column over a context of the driver's own, showing `file`
// (the timeline is not what is tested here).
export async function versionColumn(file) {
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
