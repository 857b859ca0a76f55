// The comparison whose module cannot be loaded (the test's interface copy has lost it):
// asked for from the timeline's pick boxes, the page says so in view, with what helps,
// in the language given; showing another file takes the message away. Reports through
// "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all } from './driver_kit.js';

const failure = byTestId('history-part-failed');

async function run() {
  const seen = {};
  const given = await invoke('e2e_given', {});
  setLocale(given.locale);
  const item = (name) => waitFor(() => all('history-recent-item').find((el) => el.dataset.fileName === name),
    `${name} in the recent files`);
  (await item(given.png.name)).click();
  for (const id of [given.png.older, given.png.newer]) {
    (await waitFor(() => document.querySelector(
      `[data-testid="history-version"][data-version-id="${id}"] [data-testid="history-version-compare-pick"]`),
    `the pick box of ${id}`)).click();
  }
  const button = await waitFor(() => {
    const b = byTestId('history-compare-selected')();
    return b && !b.disabled ? b : null;
  }, 'the compare button');
  button.click();
  const box = await waitFor(failure, 'the failure message');
  const rect = box.getBoundingClientRect();
  seen.inView = rect.height > 0 && rect.top >= 0 && rect.left >= 0 && rect.bottom <= window.innerHeight
    && rect.right <= window.innerWidth;
  seen.title = box.querySelector('.problem-title')?.textContent ?? null;
  seen.text = byTestId('history-part-failed-text')()?.textContent ?? null;
  seen.role = box.getAttribute('role');
  // Another file shown: the message about the comparison goes.
  (await item(given.other)).click();
  await waitFor(() => byTestId('history-file-name')()?.textContent === given.other, 'the other file');
  seen.afterOtherFile = Boolean(failure());
  await invoke('e2e_report', { seen });
}

run().catch((e) => invoke('e2e_report', { seen: { error: String(e && e.stack || e) } }));
