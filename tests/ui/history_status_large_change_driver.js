// A picture saved, then saved again at a small part of its size (a flattened image, a
// layer deleted): the second version is a large change, said as information on the
// timeline, the recent files and the selected version, in both languages, and the
// status card stays out of its danger state. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';
import { protectFolder, openHistory, recentItem, reportRun } from './history_kit.js';
import { versionLabel, versionSentence } from './pages/history_version_details.js';

reportRun(async (seen) => {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  const drive = await protectFolder('Posters', given.folder);
  await openHistory();
  const path = `${given.folder}/poster.png`;
  const large = await invoke('e2e_write_file', { path, kind: 'png', width: 900, height: 600 });
  const row = await waitFor(() => recentItem('poster.png'), 'poster.png in the recent files');
  row.click();
  await waitFor(() => all('history-version').length === 1, 'the first version');
  const small = await invoke('e2e_write_file', { path, kind: 'png', width: 60, height: 40, colour: '#2f6ad0' });
  seen.sizes = [large.size, small.size];
  await waitFor(() => all('history-version').length === 2, 'the second version on the timeline');

  const page = await invoke('list_local_history_versions_page',
    { driveId: drive.id, fileName: 'poster.png', offset: 0, limit: 10 });
  const versions = Array.isArray(page?.versions) ? page.versions : [];
  seen.versions = versions.length;
  const newest = versions.reduce((a, b) => (Number(b.timestampMs) > Number(a?.timestampMs ?? -1) ? b : a), null);

  const newestRow = await waitFor(() => document.querySelector(
    `[data-testid="history-version"][data-version-id="${newest.id}"]`), 'the newest version\'s row');
  newestRow.click();
  await waitFor(() => document.querySelector('[data-testid="version-reason"]')
    && document.querySelector('[data-testid="history-version"][aria-selected="true"]')?.dataset.versionId === newest.id,
  'the newest version selected');
  // The card once the watcher has nothing left to record (it says so while it has).
  const card = await waitFor(() => {
    const el = byTestId('history-safety')();
    return el && el.dataset.level && el.dataset.level !== 'recording' ? el : null;
  }, 'the status card with nothing left to record');
  // The recent list follows the timeline after its own short delay.
  await waitFor(() => recentItem('poster.png')
    && text(recentItem('poster.png'), 'history-recent-reason') === text(newestRow, 'history-version-reason'),
  'the recent list showing the newest save');
  seen.smaller = {
    reason: newest.reason,
    timelineReason: text(newestRow, 'history-version-reason'),
    recentReason: text(recentItem('poster.png'), 'history-recent-reason'),
    sentence: text(document, 'version-reason'),
    detail: text(document, 'version-detail'),
    card: { level: card.dataset.level, text: card.textContent },
  };
  setLocale('ko');
  seen.smaller.korean = { label: versionLabel(newest), sentence: versionSentence(newest, versions) };
  setLocale('en');
});
