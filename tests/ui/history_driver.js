// The History page with nothing protected, then with a protected folder: the folder is
// listed and the page says when versions will appear. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';

const LIMIT_MS = 30000;

function waitFor(find, what) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      const found = find();
      if (found) { resolve(found); return; }
      if (Date.now() - started > LIMIT_MS) { reject(new Error(`timed out waiting for ${what}`)); return; }
      setTimeout(poll, 50);
    };
    poll();
  });
}

const byTestId = (id) => () => document.querySelector(`[data-testid="${id}"]`);
const all = (id) => [...document.querySelectorAll(`[data-testid="${id}"]`)];
const text = (root, id) => root.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;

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
