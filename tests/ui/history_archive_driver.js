// The History page's archive and search, in Korean: versions made now (one with a note),
// and one the scenario recorded long ago. A word of the note finds that version and
// opens it; 오늘 finds today's versions only; the archive lists the years and, by
// keyboard and by clicks, drills down to a version and opens it. Reports through
// "e2e_report".
import { invoke } from './core.js';
import { waitFor, byTestId, all } from './driver_kit.js';
import { submitSearch } from './history_kit.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the page shows as the opened file and version, once it shows `versionId`.
async function opened(versionId) {
  const found = await waitFor(() => document.querySelector(
    `[data-testid="history-version"][data-version-id="${versionId}"][aria-selected="true"]`), `version ${versionId} opened`);
  return { versionId: found.dataset.versionId,
    fileName: document.querySelector('[data-testid="history-file-name"]')?.textContent ?? null };
}

function results() {
  return all('history-search-result').map((r) => ({
    versionId: r.dataset.versionId, fileName: r.dataset.fileName,
    match: r.querySelector('[data-testid="history-search-match"]')?.textContent ?? null,
    matchKind: r.querySelector('[data-testid="history-search-match"]')?.dataset.match ?? null,
    hasPicture: Boolean(r.querySelector('[data-testid="history-search-result-thumb"]')),
  }));
}

// Types `text` in the box and presses Enter (the form's own submission), then waits for
// the answer.
async function search(text) {
  await submitSearch(text);
  await waitFor(() => document.querySelector('[data-testid="history-search-result"], [data-testid="history-search-none"]'),
    `the results of ${text}`);
  return results();
}

function clearSearch() {
  const input = document.querySelector('[data-testid="history-search-input"]');
  input.value = '';
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

function key(target, name) {
  target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
}

async function run() {
  const given = await invoke('e2e_given', {});
  const seen = { oldVersionId: given.oldVersionId };
  const drive = { driveId: given.driveId };
  await invoke('e2e_write_file', { path: given.picture, kind: 'png', width: 64, height: 48 });
  const made = [];
  for (const fileName of given.files) {
    const item = await invoke('history_create_user_checkpoint', { ...drive, fileName });
    made.push({ fileName, versionId: item.id });
  }
  seen.made = made;
  const noted = made[0];
  await invoke('history_update_version_meta', { ...drive, fileName: noted.fileName, versionId: noted.versionId,
    note: given.note, tags: given.tags });

  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  (await waitFor(byTestId('history-tab-archive'), 'the archive tab')).click();
  seen.hint = (await waitFor(byTestId('archive-search-hint'), 'the hint')).textContent;

  // A word of the note.
  seen.noteSearch = await search(given.noteWord);
  const hit = document.querySelector(`[data-testid="history-search-result"][data-version-id="${noted.versionId}"]`);
  if (hit) {
    hit.click();
    seen.noteOpened = await opened(noted.versionId);
  }

  // Clearing the box brings the browser back.
  clearSearch();
  await sleep(50);
  seen.browserBackAfterClear = !document.querySelector('[data-testid="archive-browser"]').hidden
    && document.querySelector('[data-testid="history-search-results-host"]').hidden;

  // A Korean date word.
  seen.todaySearch = await search('오늘');
  clearSearch();

  // The archive by year, month, day and hour; the first step by keyboard.
  await waitFor(byTestId('archive-year'), 'the years');
  seen.years = all('archive-year').map((y) => ({ key: y.dataset.key, label: y.textContent }));
  const input = document.querySelector('[data-testid="history-search-input"]');
  input.focus();
  key(input, 'ArrowDown');
  seen.focusAfterArrowDown = document.activeElement?.dataset?.testid ?? null;
  let at = document.activeElement;
  if (at && at.dataset.testid === 'archive-year') {
    while (at.dataset.key !== String(given.thisYear) && at.closest('[role="list"]')) {
      const before = at;
      key(at, 'ArrowDown');
      at = document.activeElement;
      if (at === before) break;
    }
    seen.yearPickedByKeyboard = at.dataset.key;
    key(at, 'ArrowRight');
  }
  const month = await waitFor(byTestId('archive-period'), 'the months');
  seen.months = all('archive-period').map((p) => ({ key: p.dataset.key, scope: p.dataset.scope, label: p.textContent }));
  // The focus follows once the months are drawn: waited for, and read as it is if it never comes.
  await waitFor(() => document.activeElement?.dataset?.scope === 'month', 'the focus on the months').catch(() => null);
  seen.focusOnMonth = document.activeElement?.dataset?.scope ?? null;
  month.click();
  await waitFor(() => document.querySelector('[data-testid="archive-period"][data-scope="day"]'), 'the days');
  seen.days = all('archive-period').map((p) => ({ key: p.dataset.key, label: p.textContent }));
  document.querySelector('[data-testid="archive-period"][data-scope="day"]').click();
  await waitFor(() => document.querySelector('[data-testid="archive-period"][data-scope="hour"]'), 'the hours');
  seen.hours = all('archive-period').map((p) => ({ key: p.dataset.key, label: p.textContent }));
  document.querySelector('[data-testid="archive-period"][data-scope="hour"]').click();
  await waitFor(byTestId('archive-version'), 'the versions of the hour');
  seen.crumbs = all('archive-crumb').map((c) => c.textContent);

  // Kept to the hour in view, the old file's name finds nothing; without the limit it
  // finds the old version. Clearing returns to the hour.
  const onlyHere = document.querySelector('[data-testid="archive-search-in-period"]');
  onlyHere.click();
  seen.periodSearch = await search(given.oldWord);
  seen.periodNone = Boolean(document.querySelector('[data-testid="history-search-none"]'));
  onlyHere.click();
  await waitFor(byTestId('history-search-result'), 'the results without the period');
  seen.everywhereSearch = results();
  clearSearch();
  await waitFor(byTestId('archive-version'), 'the hour again');
  seen.hourVersions = all('archive-version').map((v) => ({ versionId: v.dataset.versionId, fileName: v.dataset.fileName,
    hasPicture: Boolean(v.querySelector('[data-testid="archive-version-thumb"]')) }));
  const last = made[made.length - 1];
  const row = document.querySelector(`[data-testid="archive-version"][data-version-id="${last.versionId}"]`);
  if (row) {
    row.click();
    seen.archiveOpened = await opened(last.versionId);
  }
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: (document.querySelector('[data-testid="history-archive"]') || document.body).innerHTML.replace(/base64,[^"]*/g, '').slice(0, 6000) } }));
