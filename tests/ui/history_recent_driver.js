// The recent files following saves while the History page is open: a picture saved in
// the protected folder shows up with its picture and reason, a second one arrives on
// top while the file in view and its selection in the list stay (the unchanged line
// kept as it was, picture and all), the keyboard opens a
// line, and the labels follow the language. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';

const items = () => [...document.querySelectorAll('[data-testid="history-recent-item"]')];
const itemOf = (name) => items().find((i) => i.dataset.fileName === name) || null;

function describe(item) {
  return {
    name: item.querySelector('[data-testid="history-recent-name"]').textContent,
    reason: item.querySelector('[data-testid="history-recent-reason"]').textContent,
    time: item.querySelector('[data-testid="history-recent-time"]').textContent,
    picture: item.querySelector('[data-testid="history-recent-thumb"]').dataset.state,
    selected: item.getAttribute('aria-selected'),
  };
}

async function pictured(name) {
  return waitFor(() => {
    const item = itemOf(name);
    const thumb = item && item.querySelector('[data-testid="history-recent-thumb"]');
    return thumb && thumb.dataset.state === 'ready' ? item : null;
  }, `the picture of ${name}`);
}

// The status card once it is read and the watcher is not recording.
const settledSafety = () => waitFor(() => {
  const card = document.querySelector('[data-testid="history-safety"]');
  return card && card.textContent && card.dataset.level !== 'recording' ? card : null;
}, 'the status with nothing left to record');

async function run() {
  const seen = {};
  setLocale('en');
  await waitFor(byTestId('history-recent-empty'), 'the empty recent files');
  seen.emptyText = document.querySelector('[data-testid="history-recent-empty"]').textContent;
  // The page was not opened again: the list follows the saves by itself.
  const page = document.querySelector('[data-testid="history-layout"]');

  await invoke('e2e_write_file', { path: 'Studio/first.png', kind: 'png', width: 64, height: 48, colour: '#2060c0' });
  seen.first = describe(await pictured('first.png'));
  seen.inView = await waitFor(() => document.querySelector('[data-testid="history-file-name"]')?.textContent,
    'the first file in view');
  // The status once the watcher has nothing left to record (it says so while it has).
  seen.safety = (await settledSafety()).textContent;

  const firstLine = itemOf('first.png');
  const firstPicture = firstLine.querySelector('img');
  await invoke('e2e_write_file', { path: 'Studio/second.png', kind: 'png', width: 48, height: 64, colour: '#c04020' });
  await pictured('second.png');
  seen.order = items().map((i) => i.dataset.fileName);
  // The line of the file that did not change is kept, its picture not made again.
  seen.firstLineKept = itemOf('first.png') === firstLine && firstLine.querySelector('img') === firstPicture;
  seen.firstAfter = describe(itemOf('first.png'));
  seen.inViewAfter = document.querySelector('[data-testid="history-file-name"]').textContent;
  seen.samePage = page.isConnected;

  // The keyboard: ↑ from the file in view to the newer one above it, Enter opens it.
  const current = itemOf('first.png');
  current.focus();
  current.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', bubbles: true }));
  seen.focused = document.activeElement?.dataset?.fileName || null;
  document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  seen.openedByKey = await waitFor(() => {
    const name = document.querySelector('[data-testid="history-file-name"]')?.textContent;
    return name && name !== seen.inViewAfter ? name : null;
  }, 'the file opened with Enter');

  setLocale('ko');
  const korean = await waitFor(() => {
    const item = itemOf('second.png');
    return item && document.documentElement.lang === 'ko' ? item : null;
  }, 'the list in Korean');
  seen.korean = { reason: korean.querySelector('[data-testid="history-recent-reason"]').textContent,
    safety: (await settledSafety()).textContent };
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e),
    html: (document.querySelector('[data-testid="history-side"]') || document.body).innerHTML.slice(0, 4000) } }));
