// The History page with nothing protected, then with a protected folder: the empty state
// leads to the Protection page, and goes once a folder is protected. Reports through
// "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';

async function run() {
  const seen = {};
  setLocale('en');  // the language this user chose at the first run
  const given = await invoke('e2e_given', {});
  await waitFor(byTestId('history-empty'), 'the empty history');
  seen.emptyText = document.querySelector('[data-testid="history-empty"]').textContent;
  await invoke('add_drive', { newDrive: { name: 'Illustrations', type: 'local', localMountPath: given.folder } });
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  await waitFor(byTestId('history-layout'), 'the history of the protected folders');
  seen.emptyShown = Boolean(document.querySelector('[data-testid="history-empty"]'));
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
