// Drives the Protection page as a user would: opens it from the sidebar, adds a folder
// (the test answers the folder dialog), adds it again, browses the new drive into a
// subfolder, renames it and pauses its protection; the folder's card is read in both
// languages, protected and paused. Reports what the page showed through the test's
// "e2e_report" call; "e2e_given" hands over what the test prepared.
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';

// The text of the drive's card once the page shows it in `locale`.
async function cardIn(locale, id) {
  setLocale(locale);
  const lang = locale === 'ko' ? '보호' : 'Protection';
  await waitFor(() => text(document, 'page-title') === lang, `the page in ${locale}`);
  const card = await waitFor(() => all('drive-item').find((i) => i.dataset.id === id), `the card in ${locale}`);
  return card.innerText;
}

async function run() {
  const seen = {};
  const given = await invoke('e2e_given', {});
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  // A first drive is added from the empty list's own button, and mounted at once.
  await waitFor(byTestId('protection-empty'), 'the empty list');
  (await waitFor(byTestId('add-local-drive-empty'), 'the add button')).click();

  let item = await waitFor(() => all('drive-item').find((i) => i.dataset.mounted === 'true'), 'the new drive, mounted');
  const id = item.dataset.id;
  seen.drive = {
    id,
    type: item.dataset.type,
    name: text(item, 'drive-name'),
    location: text(item, 'drive-location'),
    status: text(item, 'drive-status'),
    mounted: item.dataset.mounted,
    unmountOffered: Boolean(item.querySelector(`[data-testid="drive-unmount-${id}"]`)),
    pauseLabel: text(item, `drive-unmount-${id}`),
  };
  seen.count = text(document, 'drive-count');
  seen.notice = await waitFor(() => text(document, 'protection-status'), 'the notice');
  seen.card = { ko: item.innerText, en: await cardIn('en', id) };
  await cardIn('ko', id);

  // The same folder again: said to be protected already, nothing added.
  document.querySelector('[data-testid="add-local-drive"]').click();
  seen.againNotice = await waitFor(() => {
    const line = document.querySelector('[data-testid="protection-status"][data-state="note"]');
    return line && line.textContent;
  }, 'the already-protected notice');
  seen.againCount = (await invoke('get_drives', {})).length;

  // Browsing shows each file's size and time; no tooltip is left behind by a step.
  document.querySelector(`[data-testid="drive-browse-${id}"]`).click();
  await waitFor(() => all('dir-entry').length > 0, 'the folder listing');
  const entryText = (e) => `${e.dataset.type}:${e.querySelector('.dir-name').textContent}`;
  seen.entries = all('dir-entry').map(entryText);
  // Every name is shown isolated; the path it opens is the stored one.
  seen.isolated = all('dir-entry').every((e) => e.querySelector('.dir-name > bdi') !== null);
  seen.paths = all('dir-entry').map((e) => e.dataset.path);
  const psd = all('dir-entry').find((e) => e.dataset.type === 'file');
  seen.fileDetails = { size: text(psd, 'dir-size'), modified: text(psd, 'dir-modified') };
  all('dir-entry').find((e) => e.dataset.type === 'folder').querySelector('button').click();
  await waitFor(() => all('dir-entry').some((e) => e.dataset.path === 'Renders/frame 0001.png'), 'the subfolder');
  seen.subEntries = all('dir-entry').map(entryText);
  seen.subFileSize = text(all('dir-entry')[0], 'dir-size');
  seen.titledInListing = document.querySelectorAll('[data-testid="protection-body"] [title]').length;
  // A file's row opens its history.
  all('dir-entry').find((e) => e.dataset.path === 'Renders/frame 0001.png').querySelector('button').click();
  await waitFor(byTestId('page-history'), 'the History page from the file row');
  seen.openedFromBrowse = await waitFor(() => text(document, 'history-file-name'), 'the file in view');
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  await waitFor(byTestId(`drive-rename-${id}`), 'the Protection page again');

  // A rename, then unmounting.
  (await waitFor(byTestId(`drive-rename-${id}`), 'the rename button')).click();
  const input = await waitFor(byTestId('drive-rename-input'), 'the rename field');
  input.value = given.renamedTo;
  input.dispatchEvent(new Event('input'));
  document.querySelector('[data-testid="drive-rename-save"]').click();
  item = await waitFor(() => all('drive-item').find((i) => text(i, 'drive-name') === given.renamedTo), 'the new name');
  (await waitFor(byTestId(`drive-unmount-${id}`), 'the unmount button')).click();
  item = await waitFor(() => all('drive-item').find((i) => i.dataset.mounted === 'false'), 'the unmounted drive');
  seen.afterUnmount = {
    status: text(item, 'drive-status'),
    mountOffered: Boolean(item.querySelector(`[data-testid="drive-mount-${id}"]`)),
    notice: text(document, 'protection-status'),
    resumeLabel: text(item, `drive-mount-${id}`),
  };
  seen.pausedCard = { ko: item.innerText, en: await cardIn('en', id) };
  seen.problems = all('drive-problem').length;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
