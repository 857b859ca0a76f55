// Saves made while the History page is open: each saved picture appears in the recent
// files, newest first, with its own picture, without the page being built again.
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';
import { protectFolder, openHistory, recentItem, pictureFacts, historyText, reportRun } from './history_kit.js';

function recentFacts(item) {
  return {
    driveId: item.dataset.driveId,
    name: text(item, 'history-recent-name'),
    reason: text(item, 'history-recent-reason'),
    time: text(item, 'history-recent-time'),
    thumb: pictureFacts(item.querySelector('[data-testid="history-recent-thumb"]')),
  };
}

async function saveAndWait(given, fileName, colour) {
  await invoke('e2e_write_file', { path: `${given.folder}/${fileName}`, kind: 'png', width: 320, height: 200, colour });
  await waitFor(() => recentItem(fileName), `${fileName} in the recent files`);
  // The item the list shows now: the list is drawn again at each change the core
  // announces (the version's picture attached in the background is one), and a row
  // taken out of the page before its picture came never gets it.
  const item = await waitFor(() => {
    const now = recentItem(fileName);
    return now && pictureFacts(now.querySelector('[data-testid="history-recent-thumb"]')) ? now : null;
  }, `the picture of ${fileName}`);
  return recentFacts(item);
}

reportRun(async (seen) => {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  seen.driveId = (await protectFolder('Illustrations', given.folder)).id;
  const layout = await openHistory();
  // The list once it is read (its empty line or its rows), not before its first answer.
  await waitFor(() => byTestId('history-recent-empty')() || all('history-recent-item').length > 0, 'the recent files');
  seen.before = all('history-recent-item').length;

  seen.poster = await saveAndWait(given, 'poster.png', given.posterColour);
  seen.sketch = await saveAndWait(given, 'sketch.png', given.sketchColour);
  seen.order = all('history-recent-item').map((i) => i.dataset.fileName);
  seen.samePage = layout.isConnected && byTestId('history-layout')() === layout;
  seen.safety = text(document, 'history-safety');
  seen.pageText = historyText();
});
