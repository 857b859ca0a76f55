// The timeline of a file with a long history: the file opened from the recent files,
// scrolled as a user would from its newest version to its oldest while the rows in the
// page are counted, then walked with the keyboard; two versions picked for comparison.
// Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';

const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

function rowsInPage() {
  return document.querySelectorAll('[data-testid="history-timeline"] [data-testid="history-version"]').length;
}

function selected() {
  const row = document.querySelector('[data-testid="history-timeline"] [data-testid="history-version"][aria-selected="true"]');
  return row ? { id: row.dataset.versionId, index: Number(row.dataset.index) } : null;
}

async function press(timeline, key) {
  timeline.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  await frame();
}

// Waits until the selected row is the one `check` accepts.
async function selection(check, what) {
  return waitFor(() => { const s = selected(); return s && check(s) ? s : null; }, what);
}

async function run() {
  const seen = {};
  setLocale('en');
  const given = await invoke('e2e_given', {});
  // A version of the file as it is now, made while the program runs: the newest one.
  seen.checkpoint = await invoke('history_create_user_checkpoint', { driveId: given.driveId, fileName: given.fileName });
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();

  const item = await waitFor(() => document.querySelector(
    `[data-testid="history-recent-item"][data-file-name="${given.fileName}"]`), 'the file in the recent files');
  item.click();
  const timeline = await waitFor(byTestId('history-timeline'), 'the timeline');
  await waitFor(() => rowsInPage() > 0, 'the first rows');
  seen.count = document.querySelector('[data-testid="history-timeline-count"]').textContent;
  seen.fileName = document.querySelector('[data-testid="history-file-name"]').textContent;
  const newest = timeline.querySelector('[data-testid="history-version"]');
  seen.newest = { id: newest.dataset.versionId,
    reason: newest.querySelector('[data-testid="history-version-reason"]').textContent };
  seen.newestPicture = (await waitFor(() => {
    const thumb = timeline.querySelector('[data-testid="history-version"] [data-testid="history-version-thumb"]');
    return thumb && thumb.dataset.state !== 'loading' ? thumb : null;
  }, 'the newest version’s picture')).dataset.state;
  seen.selectedAtOpen = selected();

  // Scrolled down two screens at a time, as a quick wheel or a dragged scroll bar would,
  // to the end.
  seen.mostRows = 0;
  seen.steps = 0;
  while (timeline.scrollTop + timeline.clientHeight < timeline.scrollHeight - 1 && seen.steps < 2000) {
    timeline.scrollTop += 2 * timeline.clientHeight;
    seen.steps += 1;
    await frame();
    seen.mostRows = Math.max(seen.mostRows, rowsInPage());
  }
  const oldest = await waitFor(() => timeline.querySelector(
    `[data-testid="history-version"][data-version-id="${given.oldestId}"]`), 'the oldest version');
  seen.oldestIndex = Number(oldest.dataset.index);
  seen.oldestTime = oldest.querySelector('[data-testid="history-version-time"]').textContent;
  seen.rowsAtEnd = rowsInPage();
  seen.mostRows = Math.max(seen.mostRows, seen.rowsAtEnd);
  seen.shot = await invoke('e2e_screenshot', { name: 'timeline-oldest' });

  // The keyboard: the oldest with End, the newest with Home, then one down, one screen down.
  timeline.focus();
  await press(timeline, 'Home');
  seen.home = await selection((s) => s.index === 0, 'the newest selected');
  await press(timeline, 'ArrowDown');
  await press(timeline, 'ArrowDown');
  await press(timeline, 'ArrowUp');
  seen.down = await selection((s) => s.index === 1, 'the second selected');
  await press(timeline, 'End');
  seen.end = await selection((s) => s.index === seen.oldestIndex, 'the oldest selected');
  await press(timeline, 'PageUp');
  seen.pageUp = await selection((s) => s.index < seen.oldestIndex, 'a screen up');
  seen.rowsAfterKeys = rowsInPage();
  seen.pageUpInView = (() => {
    const row = timeline.querySelector('[data-testid="history-version"][aria-selected="true"]').getBoundingClientRect();
    const box = timeline.getBoundingClientRect();
    return row.top >= box.top - 1 && row.bottom <= box.bottom + 1;
  })();

  // Two versions picked: the comparison can be asked for; one unpicked: it cannot.
  const compare = document.querySelector('[data-testid="history-compare-selected"]');
  seen.compareAtFirst = compare.disabled;
  const boxes = [...timeline.querySelectorAll('[data-testid="history-version-compare-pick"]')].slice(0, 2);
  boxes.forEach((box) => box.click());
  seen.compareWithTwo = compare.disabled;
  boxes[0].click();
  seen.compareWithOne = compare.disabled;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e),
    html: (document.querySelector('[data-testid="history-layout"]') || document.body).innerHTML.slice(0, 4000) } }));
