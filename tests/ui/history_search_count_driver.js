// The History search's count sentence when far more versions match than it lists: 600
// versions saved today, searched by the date word in Korean and then in English. The
// count says the rows it lists, and "or more" both before and after "more" is asked
// for. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all } from './driver_kit.js';
import { reportRun, submitSearch } from './history_kit.js';

const title = () => byTestId('history-search-versions')()?.querySelector('.archive-results-title')?.textContent ?? null;

async function searchAndCount(word, seen, key, inLanguage) {
  await submitSearch(word);
  await waitFor(() => all('history-search-result').length > 0 && inLanguage.test(title() || ''),
    `the versions found for ${word}`);
  seen[key] = { title: title(), rows: all('history-search-result').length, more: Boolean(byTestId('history-search-more')()) };
}

reportRun(async (seen) => {
  setLocale('ko');
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  (await waitFor(byTestId('history-tab-archive'), 'the archive tab')).click();
  await searchAndCount('오늘', seen, 'ko', /찾은/);
  byTestId('history-search-more')().click();
  await waitFor(() => all('history-search-result').length > seen.ko.rows, 'the longer list');
  seen.koMore = { title: title(), rows: all('history-search-result').length, more: Boolean(byTestId('history-search-more')()) };
  setLocale('en');
  // The page is drawn again in English, on its first tab.
  (await waitFor(() => (byTestId('history-tab-archive')()?.textContent.includes('search') ? byTestId('history-tab-archive')() : null),
    'the archive tab in English')).click();
  await searchAndCount('today', seen, 'en', /found/);
});
