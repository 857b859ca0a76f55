// What the protection status says when nothing waits but the work is still not safe:
// the only folder paused, then, resumed, its disk gone. The History
// page's card, the Protection page's card and the tray each say which and what to do,
// never "Safe"; the History card's button opens the Protection page.
// Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, until, byTestId } from './driver_kit.js';
import { protectFolder, openHistory, reportRun } from './history_kit.js';
import { safetyLine } from './pages/protection_status.js';

const flat = (items) => items.flatMap((i) => [i, ...flat(i.children || [])]);

const trayStatus = (check, what) => until(async () => {
  const label = flat(await invoke('e2e_tray_menu', {})).find((i) => i.id === 'tray_status')?.label;
  return label && check(label) ? label : null;
}, what);

// The card `testid` once `check` accepts what it shows.
function card(testid, check, what) {
  return waitFor(() => {
    const el = document.querySelector(`[data-testid="${testid}"]`);
    if (!el || !el.dataset.level) return null;
    const shown = { level: el.dataset.level, text: el.querySelector(`[data-testid="${testid}-text"]`)?.textContent,
      word: el.querySelector(`[data-testid="${testid}-level"]`)?.textContent,
      action: el.querySelector(`[data-testid="${testid}-action"]`)?.textContent ?? null };
    return check(shown) ? shown : null;
  }, what);
}

reportRun(async (seen) => {
  setLocale('en');
  const given = await invoke('e2e_given', {});

  // The only folder, paused: nothing is protected.
  const drive = await protectFolder('Studio', given.folder);
  await invoke('unmount_drive', { id: drive.id });
  await openHistory();
  const none = (shown) => shown.text?.includes('No folder is being protected');
  seen.none = { history: await card('history-safety', none, 'no folder on the History page') };
  seen.none.tray = await trayStatus((label) => label.startsWith('No folder'), 'no folder in the tray');
  const status = await invoke('history_get_safety_status', {});
  seen.none.status = { level: status.level, concerns: status.concerns };
  setLocale('ko');
  seen.none.korean = safetyLine(status);
  setLocale('en');
  (await waitFor(byTestId('history-safety-action'), 'the card\'s button')).click();
  await waitFor(byTestId('page-protection'), 'the Protection page from the card');
  seen.none.protection = await card('protection-safety', none, 'no folder on the Protection page');
  seen.none.opened = 'protection';

  await invoke('mount_drive', { id: drive.id });
  await openHistory();
  seen.protected = await card('history-safety', (shown) => shown.level === 'safe', 'the folder protected');

  // The disk goes away: the watcher cannot open the folder.
  await invoke('e2e_remove_folder', {});
  const gone = (shown) => shown.text?.includes('cannot be reached');
  seen.gone = { history: await card('history-safety', gone, 'the folder gone on the History page') };
  seen.gone.tray = await trayStatus((label) => label.includes('cannot be reached'), 'the folder gone in the tray');
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  seen.gone.protection = await card('protection-safety', gone, 'the folder gone on the Protection page');
  setLocale('ko');
  seen.gone.korean = safetyLine(await invoke('history_get_safety_status', {})).text;
});
