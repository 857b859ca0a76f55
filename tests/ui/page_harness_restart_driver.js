// Two runs of the program on one data folder: the first protects a folder and stores a
// preference, the second reports the folders it finds after the restart. Reports through
// "e2e_report".
import { invoke } from './core.js';

async function run() {
  const given = await invoke('e2e_given', {});
  if (given.phase === 'before') {
    await invoke('add_drive', { newDrive: { name: 'Kept', type: 'local', localMountPath: given.folder } });
    await invoke('set_max_versions_per_file', { value: 77 });
    return { phase: 'before' };
  }
  const drives = await invoke('get_drives', {});
  const list = Array.isArray(drives) ? drives : drives.drives || [];
  return { phase: 'after', drives: list.map((d) => d.name) };
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e) } }));
