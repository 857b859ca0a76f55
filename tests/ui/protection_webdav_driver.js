// Drives the Protection page's WebDAV form as a user would: opens it, submits it empty,
// cancels it with Esc, tries an address that is not one, adds a drive with the right
// password (Enter) and one with a wrong password, tests the second again from its row,
// mounts and unmounts the first, tries to browse it unmounted, and reads the test, a
// mount and the form in Korean. Reports what the page showed through the
// test's "e2e_report" call; "e2e_given" hands over the server and the credentials.
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';

// Types `value` into the field as a user would (the page listens to input events).
function type(id, value) {
  const input = document.getElementById(id);
  input.focus();
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  return input;
}

function press(el, key) {
  el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
}

// The drive row whose connection test has finished, among the rows `known` does not hold.
function testedNewDrive(known) {
  return all('drive-item').find((i) => !known.includes(i.dataset.id)
    && i.querySelector('[data-testid="drive-test-result"]:not([data-state="busy"])'));
}

function describeDrive(item) {
  const result = item.querySelector('[data-testid="drive-test-result"]');
  return {
    id: item.dataset.id,
    type: item.dataset.type,
    name: text(item, 'drive-name'),
    status: text(item, 'drive-status'),
    test: result.textContent,
    code: result.dataset.code,
    formOpen: Boolean(document.querySelector('[data-testid="webdav-form"]')),
    passwordOnPage: [...document.querySelectorAll('input')].some((i) => i.value !== '' && i.type === 'password'),
  };
}

async function run() {
  const seen = {};
  setLocale('en');  // the language this user chose at the first run
  const given = await invoke('e2e_given', {});
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  await waitFor(byTestId('protection-empty'), 'the empty list');

  // The form's fields and their labels; an empty form names the first missing field.
  (await waitFor(byTestId('add-webdav-drive'), 'the WebDAV button')).click();
  const form = await waitFor(byTestId('webdav-form'), 'the WebDAV form');
  seen.labels = [...form.querySelectorAll('input')].map((i) => (i.labels[0] ? i.labels[0].textContent : null));
  seen.passwordType = document.getElementById('webdav-password').type;
  document.querySelector('[data-testid="webdav-submit"]').click();
  seen.emptyNeed = await waitFor(() => text(document, 'webdav-need'), 'the missing-field message');

  // Esc cancels: nothing is added.
  press(type('webdav-url', given.serverUrl), 'Escape');
  await waitFor(() => !document.querySelector('[data-testid="webdav-form"]'), 'the form to close');
  seen.afterEscape = { formOpen: false, drives: (await invoke('get_drives', {})).length };

  // An address that is not one is refused, and the form stays with what was typed.
  document.querySelector('[data-testid="add-webdav-drive"]').click();
  await waitFor(byTestId('webdav-form'), 'the WebDAV form again');
  type('webdav-url', 'not an address');
  type('webdav-user', given.user);
  press(type('webdav-password', given.password), 'Enter');
  const bad = await waitFor(byTestId('webdav-error'), 'the refused address');
  seen.badAddress = { code: bad.dataset.code, text: bad.textContent,
    formOpen: Boolean(document.querySelector('[data-testid="webdav-form"]')) };

  // The right address, submitted with Enter: added, then tested.
  press(type('webdav-url', given.serverUrl), 'Enter');
  seen.good = describeDrive(await waitFor(() => testedNewDrive([]), 'the tested drive'));

  // A second drive with a wrong password, submitted with the button.
  document.querySelector('[data-testid="add-webdav-drive"]').click();
  await waitFor(byTestId('webdav-form'), 'the WebDAV form a third time');
  type('webdav-url', given.serverUrl);
  type('webdav-user', given.user);
  type('webdav-password', given.wrongPassword);
  document.querySelector('[data-testid="webdav-submit"]').click();
  seen.wrong = describeDrive(await waitFor(() => testedNewDrive([seen.good.id]), 'the drive with a wrong password'));

  // Its row tests it again.
  const rowOf = (id) => all('drive-item').find((i) => i.dataset.id === id);
  rowOf(seen.wrong.id).querySelector('[data-testid="drive-test-result"]').dataset.old = 'true';
  document.querySelector(`[data-testid="drive-test-${seen.wrong.id}"]`).click();
  seen.retest = await waitFor(() => {
    const line = rowOf(seen.wrong.id)?.querySelector('[data-testid="drive-test-result"]');
    return line && !line.dataset.old && line.dataset.state !== 'busy' && line.textContent;
  }, 'the second test');

  // A new password for the drive that has a wrong one: one the server refuses too is
  // answered beside the field and not kept.
  document.querySelector(`[data-testid="drive-password-${seen.wrong.id}"]`).click();
  const passwordForm = await waitFor(byTestId('drive-password-form'), 'the password form');
  seen.passwordLabel = passwordForm.querySelector('label').textContent;
  type(`drive-password-input-${seen.wrong.id}`, given.wrongPassword + '-again');
  document.querySelector('[data-testid="drive-password-save"]').click();
  const refusedPassword = await waitFor(byTestId('drive-password-error'), 'the refused new password');
  seen.passwordRefused = { text: refusedPassword.textContent, code: refusedPassword.dataset.code,
    besideField: byTestId('drive-password-form')().contains(refusedPassword),
    status: text(rowOf(seen.wrong.id), 'drive-status') };
  press(document.getElementById(`drive-password-input-${seen.wrong.id}`), 'Escape');
  await waitFor(() => !byTestId('drive-password-form')(), 'the password form to close');

  // Mount and Unmount (a WebDAV drive keeps these words): each answer is a sentence, and the row
  // shows the drive as the core stored it.
  const notices = () => document.querySelector('[data-testid="protection-status"][data-state="ok"]');
  (await waitFor(byTestId(`drive-mount-${seen.good.id}`), 'the mount button')).click();
  const mountedRow = await waitFor(() => notices() && rowOf(seen.good.id)?.dataset.mounted === 'true'
    && document.querySelector(`[data-testid="drive-unmount-${seen.good.id}"]`) && rowOf(seen.good.id), 'the mount');
  seen.mount = { notice: notices().textContent, mounted: mountedRow.dataset.mounted,
    stored: (await invoke('get_drives', {})).find((d) => d.id === seen.good.id).mounted };
  document.querySelector(`[data-testid="drive-unmount-${seen.good.id}"]`).click();
  await waitFor(() => rowOf(seen.good.id)?.dataset.mounted === 'false'
    && document.querySelector(`[data-testid="drive-mount-${seen.good.id}"]`), 'the unmount');
  seen.unmount = { notice: notices().textContent,
    stored: (await invoke('get_drives', {})).find((d) => d.id === seen.good.id).mounted };

  // Browsing a drive that is not mounted says so, and the drive stays.
  (await waitFor(byTestId(`drive-browse-${seen.good.id}`), 'the browse button')).click();
  const notListed = await waitFor(byTestId('dir-not-listed'), 'the browse answer');
  seen.browse = { code: notListed.dataset.code, text: notListed.textContent,
    drivesAfter: (await invoke('get_drives', {})).length };
  document.querySelector('[data-testid="dir-back"]').click();
  await waitFor(() => all('drive-item').length === 2, 'the list again');

  // The same in Korean, the default language: the form's labels and the wrong password.
  setLocale('ko');
  (await waitFor(() => document.querySelector('[data-testid="page-title"]')?.textContent === '보호'
    && document.querySelector(`[data-testid="drive-test-${seen.wrong.id}"]`), 'the page in Korean')).click();
  seen.wrongKo = await waitFor(() => {
    const line = rowOf(seen.wrong.id)?.querySelector('[data-testid="drive-test-result"]');
    return line && line.dataset.state !== 'busy' && line.textContent;
  }, 'the test in Korean');
  // An address that would carry the password in the clear is refused at the mount.
  await invoke('e2e_set_server_url', { id: seen.good.id, url: 'http://nas.example.invalid/dav/' });
  // A load still running (the button is disabled meanwhile) may have read the old address.
  (await waitFor(() => {
    const button = document.querySelector('[data-testid="drives-refresh"]');
    return button && !button.disabled && button;
  }, 'the refresh button')).click();
  await waitFor(() => rowOf(seen.good.id)?.querySelector('[data-testid="drive-location"]')?.textContent
    === 'http://nas.example.invalid/dav/', 'the changed address');
  document.querySelector(`[data-testid="drive-mount-${seen.good.id}"]`).click();
  const refused = await waitFor(byTestId('protection-error'), 'the refused mount');
  seen.insecure = { text: refused.textContent,
    stored: (await invoke('get_drives', {})).find((d) => d.id === seen.good.id).mounted };

  // A drive whose password the server refuses still mounts: its folders are read later.
  document.querySelector(`[data-testid="drive-mount-${seen.wrong.id}"]`).click();
  await waitFor(() => rowOf(seen.wrong.id)?.dataset.mounted === 'true' && notices(), 'the mount in Korean');
  seen.mountKo = notices().textContent;
  document.querySelector('[data-testid="add-webdav-drive"]').click();
  const formKo = await waitFor(byTestId('webdav-form'), 'the Korean form');
  seen.labelsKo = [...formKo.querySelectorAll('input')].map((i) => (i.labels[0] ? i.labels[0].textContent : null));
  press(document.getElementById('webdav-url'), 'Escape');
  await waitFor(() => !byTestId('webdav-form')(), 'the Korean form to close');

  // The right password, in Korean, with Enter: tried, kept, and the drive is online.
  document.querySelector(`[data-testid="drive-password-${seen.wrong.id}"]`).click();
  await waitFor(byTestId('drive-password-form'), 'the Korean password form');
  seen.passwordButtonKo = document.querySelector(`[data-testid="drive-password-${seen.wrong.id}"]`).textContent;
  press(type(`drive-password-input-${seen.wrong.id}`, given.password), 'Enter');
  const changed = await waitFor(() => {
    const line = rowOf(seen.wrong.id)?.querySelector('[data-testid="drive-test-result"]');
    return line && line.dataset.state === 'ok' && !byTestId('drive-password-form')() ? line : null;
  }, 'the kept password');
  seen.passwordChangedKo = { text: changed.textContent,
    status: (await invoke('get_drives', {})).find((d) => d.id === seen.wrong.id).status,
    passwordOnPage: [...document.querySelectorAll('input')].some((i) => i.value !== '' && i.type === 'password') };
  seen.retestAfterChange = (await invoke('test_connection', { id: seen.wrong.id })).ok;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
