// The program started on a drive list that was damaged while it was closed: the
// Protection page's card says the list was set aside and rebuilt (never "Safe"), in both
// languages, the folder is listed again, and the activity page says what happened.
// Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';
import { reportRun } from './history_kit.js';
import { safetyLine } from './pages/protection_status.js';

reportRun(async (seen) => {
  setLocale('en');
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  // Once the watcher's first look at the folder is over (the card says that look while
  // it runs).
  const card = await waitFor(() => {
    const el = document.querySelector('[data-testid="protection-safety"]');
    return el && el.dataset.level && el.dataset.level !== 'recording' ? el : null;
  }, 'the status card on the Protection page');
  seen.card = { level: card.dataset.level, text: card.textContent };
  const drives = await invoke('get_drives', {});
  seen.drives = drives.map((d) => d.name);
  const status = await invoke('history_get_safety_status', {});
  setLocale('ko');
  seen.korean = safetyLine(status).text;
  setLocale('en');
  const activity = await invoke('activity_list', { limit: 5 });
  seen.activityKinds = activity.map((item) => item.kind);
});
