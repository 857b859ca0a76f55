// The protection status while the watcher's catch-up records a folder of files saved
// days before: its captures are held back (before each file is read) until this driver
// lets them go, so the History page's card, the Protection page and the tray are read
// while every file still waits, then once every file has its version. Then the times
// the pages show for poster.png: when it was saved, not when it was recorded.
// Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale, formatDateTime, formatShortDateTime } from './i18n.js';
import { waitFor, until, byTestId, text } from './driver_kit.js';
import { protectFolder, openHistory, recentItem, submitSearch, reportRun } from './history_kit.js';
import { safetyLine } from './pages/protection_status.js';
import { versionTime } from './pages/history_archive_rows.js';

const flat = (items) => items.flatMap((i) => [i, ...flat(i.children || [])]);

// The tray's status line once `check` accepts it.
const trayStatus = (check, what) => until(async () => {
  const label = flat(await invoke('e2e_tray_menu', {})).find((i) => i.id === 'tray_status')?.label;
  return label && check(label) ? label : null;
}, what);

// What the status card `testid` shows once `check` accepts it: its level, its words
// and its bar.
function card(testid, check, what) {
  return waitFor(() => {
    const el = document.querySelector(`[data-testid="${testid}"]`);
    if (!el || !el.dataset.level) return null;
    const bar = el.querySelector('progress');
    const shown = { level: el.dataset.level, text: el.textContent,
      progress: bar ? { value: Number(bar.value), max: Number(bar.max) } : null };
    return check(shown) ? shown : null;
  }, what);
}

reportRun(async (seen) => {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  await protectFolder('Studio', given.folder);
  const waiting = (shown) => shown.text.includes(`Recording ${given.files} files…`);
  const safe = (shown) => shown.level === 'safe' && shown.text.includes(`${given.files} files are protected`);

  await openHistory();
  seen.waiting = { history: await card('history-safety', waiting, 'the waiting files on the History page') };
  seen.waiting.status = await invoke('history_get_safety_status', {});
  setLocale('ko');
  seen.waiting.korean = safetyLine(seen.waiting.status).text;
  setLocale('en');
  seen.waiting.tray = await trayStatus((label) => label.startsWith('Recording'), 'the waiting files in the tray');
  // The card's words for what this folder does not show: files that cannot be read, and
  // a folder added since the watcher last looked, in both languages.
  const others = [
    { level: 'danger', protectedFileCount: 3, capture: { unreadable: 2, total: 3 } },
    { level: 'danger', protectedFileCount: 3, capture: { failed: 1, unreadable: 1, total: 3 } },
    { level: 'recording', protectedFileCount: 3, capture: { checking: true, checkingAdded: true, total: 3 } },
  ];
  seen.otherLines = {};
  for (const locale of ['en', 'ko']) {
    setLocale(locale);
    seen.otherLines[locale] = others.map((status) => safetyLine(status).text);
  }
  setLocale('en');

  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  const driveLine = await waitFor(byTestId('drive-waiting'), 'the waiting files on the drive\'s row');
  seen.waiting.protection = { ...await card('protection-safety', waiting, 'the waiting files on the Protection page'),
    drive: driveLine.textContent };

  // The captures go on; the page follows without being built again.
  await invoke('e2e_release_captures', {});
  seen.after = { protection: { ...await card('protection-safety', safe, 'every file recorded on the Protection page'),
    drive: text(document, 'drive-waiting') } };
  await openHistory();
  seen.after.history = await card('history-safety', safe, 'every file recorded on the History page');
  seen.after.tray = await trayStatus((label) => label === `${given.files} files protected`, 'every file in the tray');

  // poster.png's version, recorded at the start, saved two days before.
  const recent = await invoke('history_list_recent_files', { limit: 50 });
  const item = recent.find((i) => i.fileName === 'poster.png');
  seen.poster = { given: given.posterSavedMs, savedAtMs: item?.savedAtMs ?? null,
    timestampMs: item?.timestampMs ?? null, shown: {} };
  const pair = (shown, format) => ({ shown, expected: format(given.posterSavedMs), captured: format(item.timestampMs) });
  const row = await waitFor(() => recentItem('poster.png'), 'poster.png in the recent files');
  seen.poster.shown.recent = pair(text(row, 'history-recent-time'), formatShortDateTime);
  row.click();
  await waitFor(() => text(document, 'history-file-name') === 'poster.png', 'poster.png in view');
  await waitFor(byTestId('history-version-time'), 'poster.png\'s timeline');
  seen.poster.shown.timeline = pair(text(document, 'history-version-time'), formatDateTime);
  await waitFor(byTestId('version-time'), 'the selected version');
  seen.poster.shown.panel = pair(text(document, 'version-time'), formatDateTime);

  // The archive's search lists the file and its version at the same time.
  (await waitFor(byTestId('history-tab-archive'), 'the archive tab')).click();
  await submitSearch('poster');
  const found = (testid) => document.querySelector(`[data-testid="${testid}"][data-file-name="poster.png"]`);
  const withDate = (ms) => versionTime(ms, true);
  const fileRow = await waitFor(() => found('history-search-file'), 'poster.png among the files found');
  seen.poster.shown.searchFile = pair(text(fileRow, 'history-search-file-time'), withDate);
  const versionRow = await waitFor(() => found('history-search-result'), 'poster.png\'s version found');
  seen.poster.shown.searchVersion = pair(text(versionRow, 'history-search-result-time'), withDate);
});
