// A day's use of the History page for the footprint benchmark (bench/footprint/): once
// the first walk has recorded every file, the user browses for given.browseSeconds:
// picks recent files one after another, opens a version of each, saves a file now and
// then (a new version comes), searches the archive, and builds the page anew from the
// sidebar; then closes the window and, once it is shown again, waits for the file and
// version that were in view. The benchmark's program measures at each step
// (footprint_row) and times the reopening (footprint_shown).
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all } from './driver_kit.js';
import { openHistory, submitSearch } from './history_kit.js';

// When this script began, on the page's clock.
const scriptStart = performance.now();

const selectedRow = () => document.querySelector(
  '[data-testid="history-timeline"] [data-testid="history-version"][aria-selected="true"]');
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The program counts the histories at each look (a walk of the history folder on its
// main thread), so a large folder is looked at less often.
async function waitForTheFirstWalk(files) {
  for (;;) {
    if (await invoke('footprint_walked', {})) return;
    await pause(Math.max(2000, files / 20));
  }
}

function base64(text) {
  return btoa(unescape(encodeURIComponent(text)));
}

// Opens the recent file `item` and a version of it (the oldest shown, else the first).
async function browseFile(item) {
  const fileName = item.dataset.fileName;
  item.click();
  await waitFor(() => byTestId('history-file-name')()?.textContent === fileName.split('/').pop(), `the file ${fileName}`);
  const rows = await waitFor(() => {
    const found = all('history-version');
    return found.length ? found : null;
  }, 'its versions');
  rows[rows.length - 1].click();
  await waitFor(() => selectedRow() && byTestId('version-time')(), 'the version panel');
  return { fileName, versionId: selectedRow().dataset.versionId };
}

async function browse(given) {
  await openHistory();
  const until = Date.now() + given.browseSeconds * 1000;
  let step = 0;
  let last = null;
  while (Date.now() < until) {
    if (step % 40 === 39) await openHistory();  // the page built anew
    if (step % 25 === 12) {
      (await waitFor(byTestId('history-tab-archive'), 'the archive tab')).click();
      await submitSearch(`note ${step}`);
      await pause(100);
      await waitFor(() => !byTestId('archive-searching')(), 'the search to end');
      await openHistory();
    }
    (await waitFor(byTestId('history-tab-recent'), 'the recent tab')).click();
    const items = await waitFor(() => {
      const found = all('history-recent-item');
      return found.length ? found : null;
    }, 'the recent files');
    const item = items[step % items.length];
    last = await browseFile(item);
    if (step % 10 === 5) {
      // The file in view saved again, as an editor saves it.
      await invoke('e2e_write_file', { path: `Studio/${last.fileName}`, base64: base64(`note ${step} edited\n`) });
    }
    step += 1;
    await pause(250);  // a user looks before the next click
  }
  return last;
}

async function run() {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  const state = await invoke('footprint_reopened', {});
  if (state.reopened === 0) {
    await waitForTheFirstWalk(given.files);
    await invoke('footprint_row', { label: 'window shown, after the first walk' });
    const inView = await browse(given);
    await invoke('footprint_row', { label: `window shown, after ${given.browseSeconds} s of browsing` });
    await invoke('footprint_close', inView);
    return null;  // this page ends with the window
  }
  const { fileName, versionId } = state.inView;
  // When each part of the view came back (ms on the page's clock), for the program to
  // set beside its own times.
  const parts = {
    file: () => byTestId('history-file-name')()?.textContent === fileName.split('/').pop(),
    version: () => selectedRow()?.dataset.versionId === versionId,
    details: () => Boolean(byTestId('version-time')()),
  };
  // Beside them, what helps to read the times: the first timeline row and the first
  // recent file drawn, a row selected at all, and the longest time the page's thread
  // was busy between two looks (the look that ended it named by its length).
  const hints = {
    'a timeline row': () => all('history-version').length > 0,
    'a selected row': () => Boolean(selectedRow()),
    'a recent file': () => all('history-recent-item').length > 0,
  };
  const seenAt = {};
  let lastLook = performance.now();
  let longest = { ms: 0, at: 0 };
  const look = () => {
    const now = performance.now();
    if (now - lastLook > longest.ms) longest = { ms: Math.round(now - lastLook), at: now };
    lastLook = now;
    for (const [part, found] of Object.entries({ ...parts, ...hints })) {
      if (!(part in seenAt) && found()) seenAt[part] = performance.now();
    }
    return Object.keys(parts).every((part) => part in seenAt);
  };
  await new Promise((resolve) => {
    const poll = () => (look() ? resolve() : setTimeout(poll, 10));
    poll();
  });
  seenAt[`the end of the longest busy stretch (${longest.ms} ms)`] = longest.at;
  // How the page itself loaded, for the program to print beside the parts.
  const nav = performance.getEntriesByType('navigation')[0];
  const loaded = performance.getEntriesByType('resource');
  const loading = {
    "the page's text answered": nav?.responseEnd,
    'the page parsed': nav?.domInteractive,
    'the first module or style asked': loaded.length ? Math.min(...loaded.map((r) => r.startTime)) : undefined,
    'the last module or style answered': loaded.length ? Math.max(...loaded.map((r) => r.responseEnd)) : undefined,
    "the page's scripts began": scriptStart,
  };
  await invoke('footprint_shown', { origin: Date.now() - performance.now(), seenAt, loading });
  await invoke('footprint_row', { label: 'window shown again, page back' });
  await pause(5000);
  await invoke('footprint_row', { label: 'window shown again, 5 s later' });
  return { steps: 'done' };
}

run().then(
  (seen) => (seen ? invoke('e2e_report', { seen }) : null),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e) } }));
