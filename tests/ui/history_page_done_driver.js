// A new user's first steps: a folder added on the Protection page, a PNG and a PSD
// saved twice each, both versions of each shown with their pictures on the History
// page, the two versions of the PNG compared, and its first version restored as a new
// file.
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';
import { openHistory, recentItem, pictureFacts, sameColour, isShown, reportRun } from './history_kit.js';

const save = (given, fileName, kind, colour) =>
  invoke('e2e_write_file', { path: `${given.folder}/${fileName}`, kind, width: 96, height: 64, colour });

// The version the recent item of `fileName` stands for, once its picture shows
// `colour` and it is not `earlier` (the version an earlier save made).
const recentShowing = (fileName, colour, earlier = null) => () => {
  const thumb = recentItem(fileName)?.querySelector('[data-testid="history-recent-thumb"]');
  const facts = pictureFacts(thumb);
  const id = thumb?.dataset.versionId;
  return facts && sameColour(facts.middle, colour) && id && id !== earlier ? id : null;
};

// The file's versions, newest first, once each shows its picture.
async function versionsOf(fileName) {
  (await waitFor(() => recentItem(fileName), `${fileName} in the recent files`)).click();
  await waitFor(() => text(document, 'history-file-name')?.includes(fileName), `the file view of ${fileName}`);
  await waitFor(() => all('history-version').length >= 2
    && all('history-version').every((v) => pictureFacts(v.querySelector('[data-testid="history-version-thumb"]'))),
  `the pictures of both versions of ${fileName}`);
  return all('history-version').map((v) => ({
    id: v.dataset.versionId,
    middle: pictureFacts(v.querySelector('[data-testid="history-version-thumb"]')).middle,
  }));
}

reportRun(async (seen) => {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  const c = given.colours;

  // The folder, from the Protection page's own button (the test answers the dialog).
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  (await waitFor(byTestId('add-local-drive-empty'), 'the add button')).click();
  await waitFor(() => all('drive-item').find((i) => i.dataset.mounted === 'true'), 'the new drive, mounted');

  // First saves, then second saves once the first ones are in the history.
  await save(given, 'poster.png', 'png', c.poster1);
  await save(given, 'scene.psd', 'psd', c.scene1);
  seen.posterFirst = await invoke('e2e_read_file', { path: `${given.folder}/poster.png` });
  await openHistory();
  const poster1 = await waitFor(recentShowing('poster.png', c.poster1), 'the first poster.png in the recent files');
  const scene1 = await waitFor(recentShowing('scene.psd', c.scene1), 'the first scene.psd in the recent files');
  await save(given, 'poster.png', 'png', c.poster2);
  await save(given, 'scene.psd', 'psd', c.scene2);
  await waitFor(recentShowing('poster.png', c.poster2, poster1), 'the second poster.png in the recent files');
  await waitFor(recentShowing('scene.psd', c.scene2, scene1), 'the second scene.psd in the recent files');

  seen.scene = await versionsOf('scene.psd');
  seen.poster = await versionsOf('poster.png');

  // The two versions side by side.
  for (const pick of all('history-version-compare-pick').slice(0, 2)) pick.click();
  (await waitFor(byTestId('history-compare-selected'), 'the compare button')).click();
  const overlay = await waitFor(() => isShown(byTestId('history-compare')()) && byTestId('history-compare')(), 'the comparison');
  await waitFor(() => pictureFacts(byTestId('compare-left')()) && pictureFacts(byTestId('compare-right')()),
    'both pictures of the comparison');
  seen.compare = [pictureFacts(byTestId('compare-left')()).middle, pictureFacts(byTestId('compare-right')()).middle];
  byTestId('compare-close')().click();
  await waitFor(() => !isShown(overlay) || !overlay.isConnected, 'the comparison closed');

  // The first version back as a new file beside the picture.
  const first = all('history-version').find((v) => v.dataset.versionId === seen.poster[seen.poster.length - 1].id);
  first.click();
  await waitFor(() => byTestId('history-version-panel')() && byTestId('version-restore')(), 'the version panel');
  byTestId('version-restore')().click();
  await waitFor(byTestId('restore-dialog'), 'the restore dialog');
  byTestId('restore-mode-new')().click();
  seen.explain = await waitFor(() => text(document, 'restore-explain'), 'what restoring will do');
  byTestId('restore-confirm')().click();
  seen.result = await waitFor(() => text(document, 'restore-result'), 'the restore result');
  seen.files = await invoke('e2e_files', { folder: given.folder });
});
