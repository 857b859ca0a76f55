// The protection status while the watcher's catch-up records a folder of files saved
// days before: its captures are held back (before each file is read) until this driver
// lets them go, so the History page's card, the Protection page and the tray are read
// while every file still waits, then once every file has its version. Then the times
// the pages show for poster.png: when it was saved, not when it was recorded.
// Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale, formatDateTime, formatShortDateTime } from './i18n.js';
import { waitFor, until, byTestId } from './driver_kit.js';
import { protectFolder, openHistory, recentItem, submitSearch, reportRun } from './history_kit.js';
import { safetyLine } from './pages/protection_status.js';
import { versionTime } from './pages/history_archive_rows.js';

const flat = (items) => items.flatMap((i) => [i, ...flat(i.children || [])]);
const trayStatus = async () => flat(await invoke('e2e_tray_menu', {})).find((i) => i.id === 'tray_status')?.label ?? null;

// What a status card shows: its level, its words and its bar.
function card(testid) {
  const el = document.querySelector(`[data-testid="${testid}"]`);
  if (!el || !el.dataset.level) return null;
  const bar = el.querySelector('progress');
  return { level: el.dataset.level, text: el.textContent,
    progress: bar ? { value: Number(bar.value), max: Number(bar.max) } : null };
}

reportRun(async (seen) => {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  await protectFolder('Studio', given.folder);
  const waiting = `Recording ${given.files} files…`;

  await openHistory();
  seen.waiting = {};
  seen.waiting.history = await waitFor(() => (card('history-safety')?.text.includes(waiting) ? card('history-safety') : null),
    'the waiting files on the History page');
  seen.waiting.status = await invoke('history_get_safety_status', {});
  setLocale('ko');
  seen.waiting.korean = safetyLine(seen.waiting.status).text;
  setLocale('en');
  seen.waiting.tray = await until(async () => {
    const label = await trayStatus();
    return label && label.startsWith('Recording') ? label : null;
  }, 'the waiting files in the tray');

  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  const driveLine = await waitFor(byTestId('drive-waiting'), 'the waiting files on the drive\'s row');
  const protection = await waitFor(() => (card('protection-safety')?.text.includes(waiting) ? card('protection-safety') : null),
    'the waiting files on the Protection page');
  seen.waiting.protection = { ...protection, drive: driveLine.textContent };

  // The captures go on; the page follows without being built again.
  await invoke('e2e_release_captures', {});
  const protectionAfter = await waitFor(() => (card('protection-safety')?.level === 'safe' ? card('protection-safety') : null),
    'the Protection page once every file is recorded');
  seen.after = { protection: { ...protectionAfter, drive: document.querySelector('[data-testid="drive-waiting"]')?.textContent ?? null } };
  await openHistory();
  const protectedAll = `${given.files} files are protected`;
  seen.after.history = await waitFor(() => {
    const shown = card('history-safety');
    return shown && shown.level === 'safe' && shown.text.includes(protectedAll) ? shown : null;
  }, 'the History page once every file is recorded');
  seen.after.tray = await until(async () => {
    const label = await trayStatus();
    return label === `${given.files} files protected` ? label : null;
  }, 'every file protected in the tray');

  // poster.png's version, recorded at the start, saved two days before.
  const recent = await invoke('history_list_recent_files', { limit: 50 });
  const item = recent.find((i) => i.fileName === 'poster.png');
  seen.poster = { given: given.posterSavedMs, savedAtMs: item?.savedAtMs ?? null, timestampMs: item?.timestampMs ?? null, shown: {} };
  const pair = (shown, format) => ({ shown, expected: format(given.posterSavedMs), captured: format(item.timestampMs) });
  const row = await waitFor(() => recentItem('poster.png'), 'poster.png in the recent files');
  seen.poster.shown.recent = pair(row.querySelector('[data-testid="history-recent-time"]').textContent, formatShortDateTime);
  row.click();
  await waitFor(() => document.querySelector('[data-testid="history-file-name"]')?.textContent === 'poster.png',
    'poster.png in view');
  const versionTimeEl = await waitFor(byTestId('history-version-time'), 'poster.png\'s timeline');
  seen.poster.shown.timeline = pair(versionTimeEl.textContent, formatDateTime);
  seen.poster.shown.panel = pair((await waitFor(byTestId('version-time'), 'the selected version')).textContent,
    formatDateTime);

  // The archive's search lists the file and its version at the same time.
  (await waitFor(byTestId('history-tab-archive'), 'the archive tab')).click();
  await submitSearch('poster');
  const inSearch = (testid) => document.querySelector(`[data-testid="${testid}"][data-file-name="poster.png"]`);
  const withDate = (ms) => versionTime(ms, true);
  const fileRow = await waitFor(() => inSearch('history-search-file'), 'poster.png among the files found');
  seen.poster.shown.searchFile = pair(fileRow.querySelector('[data-testid="history-search-file-time"]').textContent, withDate);
  const versionRow = await waitFor(() => inSearch('history-search-result'), 'poster.png\'s version found');
  seen.poster.shown.searchVersion = pair(versionRow.querySelector('[data-testid="history-search-result-time"]').textContent,
    withDate);
});
