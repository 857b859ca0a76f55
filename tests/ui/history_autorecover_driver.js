// A recovery copy tied to its document by name alone, made before the start, and no
// tray to ask for it: the History page says there is one and lists it, and picking it
// shows that version. In English, then the notice in Korean. Reports through "e2e_report".
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';
import { openHistory, reportRun } from './history_kit.js';

reportRun(async (seen) => {
  setLocale('en');
  await openHistory();
  seen.notice = (await waitFor(byTestId('history-autorecover-notice'), 'the AutoRecover notice')).textContent;
  byTestId('history-autorecover-notice-open')().click();
  await waitFor(() => all('history-autorecover-item').length > 0, 'the recovery copies');
  seen.items = all('history-autorecover-item').map((i) => i.dataset.fileName);
  all('history-autorecover-item')[0].click();
  seen.inView = await waitFor(() => text(document, 'history-file-name'), 'the copy\'s file in view');
  setLocale('ko');
  await openHistory();
  seen.korean = (await waitFor(byTestId('history-autorecover-notice'), 'the Korean notice')).textContent;
});
