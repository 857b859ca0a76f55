// Drives the Protection page as a user who adds a WebDAV drive: fills the form, waits
// for its connection test, mounts the drive and browses it: the root, a sub-folder, up
// again and back to the list. Reports what the page showed through "e2e_report";
// "e2e_given" hands over the server and the credentials.
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';

function type(id, value) {
  const input = document.getElementById(id);
  input.focus();
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

// The listing on screen once it has loaded, as "folder:Name" / "file:Name".
async function listing(what) {
  const list = await waitFor(() => !document.querySelector('[data-testid="dir-loading"]')
    && (document.querySelector('[data-testid="dir-list"]') || document.querySelector('[data-testid="dir-error"]')
      || document.querySelector('[data-testid="dir-empty"]')), what);
  if (list.dataset.testid !== 'dir-list') return { error: list.textContent };
  return { entries: all('dir-entry').map((e) => `${e.dataset.type}:${e.querySelector('.dir-name').textContent}`),
    paths: all('dir-entry').map((e) => e.dataset.path) };
}

async function run() {
  const seen = {};
  setLocale('en');
  const given = await invoke('e2e_given', {});
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  await waitFor(byTestId('protection-empty'), 'the empty list');

  (await waitFor(byTestId('add-webdav-drive'), 'the WebDAV button')).click();
  await waitFor(byTestId('webdav-form'), 'the WebDAV form');
  type('webdav-url', given.serverUrl);
  type('webdav-user', given.user);
  type('webdav-password', given.password);
  document.querySelector('[data-testid="webdav-submit"]').click();
  const row = await waitFor(() => all('drive-item').find(
    (i) => i.querySelector('[data-testid="drive-test-result"]:not([data-state="busy"])')), 'the tested drive');
  const id = row.dataset.id;
  seen.test = text(row, 'drive-test-result');

  (await waitFor(byTestId(`drive-mount-${id}`), 'the mount button')).click();
  await waitFor(byTestId(`drive-unmount-${id}`), 'the mounted drive');
  seen.mountNotice = text(document, 'protection-status');

  document.querySelector(`[data-testid="drive-browse-${id}"]`).click();
  seen.root = await listing('the root listing');
  seen.crumbs = all('dir-crumb').map((c) => c.textContent);
  const folder = all('dir-entry').find((e) => e.dataset.type === 'folder');
  if (folder) {
    folder.querySelector('button').click();
    await waitFor(() => all('dir-crumb').length === 2, 'the sub-folder');
    seen.sub = await listing('the sub-folder listing');
    seen.subCrumbs = all('dir-crumb').map((c) => c.textContent);
    document.querySelector('[data-testid="dir-up"]').click();
    await waitFor(() => all('dir-crumb').length === 1, 'the root again');
    seen.up = await listing('the root listing again');
  }
  document.querySelector('[data-testid="dir-back"]').click();
  await waitFor(() => all('drive-item').length === 1, 'the list again');
  seen.backToList = true;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
