// The History page with nothing protected, then with a protected folder: the folder is
// listed and the page says when versions will appear. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';

async function run() {
  const seen = {};
  setLocale('en');  // the language this user chose at the first run
  const given = await invoke('e2e_given', {});
  await waitFor(byTestId('history-empty'), 'the empty history');
  seen.emptyText = document.querySelector('[data-testid="history-empty"]').textContent;
  await invoke('add_drive', { newDrive: { name: 'Illustrations', type: 'local', localMountPath: given.folder } });
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  await waitFor(() => all('history-drive').length > 0, 'the protected folders');
  seen.names = all('history-drive').map((d) => text(d, 'history-drive-name'));
  seen.text = document.querySelector('[data-testid="history-protected"]').textContent;
  seen.emptyShown = Boolean(document.querySelector('[data-testid="history-empty"]'));
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
