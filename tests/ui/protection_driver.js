// Drives the Protection page as a user would: opens it from the sidebar, adds a folder
// (the test answers the folder dialog), then browses the new drive. Reports what the
// page showed through the test's "e2e_report" call.
import { invoke } from './core.js';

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
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  // A first drive is added from the empty list's own button.
  await waitFor(byTestId('protection-empty'), 'the empty list');
  (await waitFor(byTestId('add-local-drive-empty'), 'the add button')).click();

  const item = await waitFor(() => all('drive-item')[0], 'the new drive');
  seen.drive = {
    id: item.dataset.id,
    type: item.dataset.type,
    name: text(item, 'drive-name'),
    location: text(item, 'drive-location'),
    status: text(item, 'drive-status'),
  };
  seen.count = text(document, 'drive-count');
  seen.notice = await waitFor(() => text(document, 'protection-status'), 'the notice');

  document.querySelector(`[data-testid="drive-browse-${item.dataset.id}"]`).click();
  await waitFor(() => all('dir-entry').length > 0, 'the folder listing');
  seen.entries = all('dir-entry').map((e) => `${e.dataset.type}:${e.querySelector('.dir-name').textContent}`);
  // Every name is shown isolated; the path it opens is the stored one.
  seen.isolated = all('dir-entry').every((e) => e.querySelector('.dir-name > bdi') !== null);
  seen.paths = all('dir-entry').map((e) => e.dataset.path);
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
