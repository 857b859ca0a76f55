// The History page in English, then in Korean after the language is switched on the
// Settings page: every text of the recent files, the file view and the version panel
// follows, and both languages know every text.
import { invoke } from './core.js';
import { setLocale, missingTexts } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';
import { protectFolder, openHistory, recentItem, historyText, reportRun } from './history_kit.js';

// The file and its newest version selected, so the file view and the version panel show.
async function showFile(fileName) {
  await openHistory();
  const item = await waitFor(() => recentItem(fileName), `${fileName} in the recent files`);
  item.click();
  const version = await waitFor(() => all('history-version')[0], 'the versions of the file');
  version.click();
  await waitFor(() => byTestId('history-version-panel')() && byTestId('version-restore')(), 'the version panel');
  return {
    text: historyText(),
    title: text(document, 'page-title'),
    tabs: [text(document, 'history-tab-recent'), text(document, 'history-tab-archive')],
    reason: text(item, 'history-recent-reason'),
    restore: text(document, 'version-restore'),
  };
}

reportRun(async (seen) => {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  await protectFolder('Studio', given.folder);
  await invoke('e2e_write_file', { path: `${given.folder}/cover.png`, kind: 'png', width: 200, height: 120 });
  seen.en = await showFile('cover.png');

  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  const select = await waitFor(byTestId('setting-ui-locale'), 'the language setting');
  select.value = 'ko';
  select.dispatchEvent(new Event('change'));
  await waitFor(() => document.documentElement.lang === 'ko' && byTestId('nav-history')()?.textContent.trim() === '기록',
    'the interface in Korean');
  seen.ko = await showFile('cover.png');
  seen.missing = missingTexts();
});
