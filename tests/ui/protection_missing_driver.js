// The Protection page for a drive whose folder was removed after it was added: the
// page says why in words. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';

async function run() {
  const seen = {};
  setLocale('en');  // the language this user chose at the first run
  const given = await invoke('e2e_given', {});
  const added = await invoke('add_drive', { newDrive: { name: 'Gone', type: 'local', localMountPath: given.folder } });
  await invoke('mount_drive', { id: added.id });
  await invoke('e2e_remove_folder', {});
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  const item = await waitFor(() => all('drive-item')[0], 'the drive');
  // Mounting again finds the folder gone.
  (await waitFor(byTestId(`drive-unmount-${added.id}`), 'the unmount button')).click();
  (await waitFor(byTestId(`drive-mount-${added.id}`), 'the mount button')).click();
  const problem = await waitFor(() => {
    const p = document.querySelector('[data-testid="drive-problem"]');
    const i = all('drive-item')[0];
    return p && i && i.dataset.mounted === 'true' ? p : null;
  }, 'the problem line');
  seen.problem = { key: problem.dataset.problem, text: problem.textContent };
  seen.status = text(all('drive-item')[0], 'drive-status');
  seen.stored = (await invoke('get_drives', {}))[0].status;
  void item;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
