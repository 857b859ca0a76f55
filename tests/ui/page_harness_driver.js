// The calls a page driver has for saving and reading files and for screenshots: a
// picture saved into the scenario's folder, raw bytes, paths outside it refused, the
// bytes read back, and a screenshot of the page. Reports through "e2e_report".
import { invoke } from './core.js';
import { waitFor, byTestId } from './driver_kit.js';

async function refusal(args) {
  try {
    await invoke('e2e_write_file', args);
    return 'written';
  } catch (e) {
    return e.code || String(e);
  }
}

async function run() {
  const seen = {};
  const given = await invoke('e2e_given', {});
  seen.png = await invoke('e2e_write_file', { path: 'Work/red.png', kind: 'png', width: 40, height: 30, colour: '#ff0000' });
  seen.psd = await invoke('e2e_write_file', { path: `${given.work}/blue.psd`, kind: 'psd', width: 32, height: 24, colour: '#0000ff' });
  seen.raw = await invoke('e2e_write_file', { path: 'Work/raw.bin', base64: 'AAEC/w==' });
  seen.readBack = await invoke('e2e_read_file', { path: 'Work/red.png' });
  seen.refused = {
    parent: await refusal({ path: '../outside.png', kind: 'png' }),
    absolute: await refusal({ path: given.outside, kind: 'png' }),
    kind: await refusal({ path: 'Work/x.gif', kind: 'gif' }),
    base64: await refusal({ path: 'Work/x.bin', base64: 'not base64!' }),
  };
  try {
    await invoke('e2e_read_file', { path: 'Work/none.png' });
    seen.missing = 'read';
  } catch (e) {
    seen.missing = e.code;
  }
  await waitFor(byTestId('nav-history'), 'the sidebar');
  seen.shot = await invoke('e2e_screenshot', { name: 'sidebar' });
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
