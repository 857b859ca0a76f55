// The History page's archive after its database was thrown away: it says that versions
// exist but are not listed, rebuilds from the history with progress, and then lists the
// version by its year again, down to opening it. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all } from './driver_kit.js';

async function run() {
  setLocale('en');  // the language this user chose
  const seen = { oldVersionId: (await invoke('e2e_given', {})).oldVersionId };
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  (await waitFor(byTestId('history-tab-archive'), 'the archive tab')).click();
  await waitFor(() => document.querySelector('[data-testid="archive-missing"], [data-testid="archive-empty"], [data-testid="archive-year"]'),
    'the archive');
  seen.missingShown = Boolean(document.querySelector('[data-testid="archive-missing"]'));
  seen.emptyShown = Boolean(document.querySelector('[data-testid="archive-empty"]'));
  document.querySelector('[data-testid="archive-rebuild"]').click();
  seen.progressShown = Boolean(document.querySelector('[data-testid="history-progress"]'));
  seen.result = (await waitFor(byTestId('archive-rebuild-result'), 'the rebuild')).textContent;
  await waitFor(byTestId('archive-year'), 'the years after the rebuild');
  seen.yearsAfter = all('archive-year').map((y) => y.dataset.key);
  document.querySelector('[data-testid="archive-year"]').click();
  for (const scope of ['month', 'day', 'hour']) {
    (await waitFor(() => document.querySelector(`[data-testid="archive-period"][data-scope="${scope}"]`), scope)).click();
  }
  (await waitFor(byTestId('archive-version'), 'the version')).click();
  const opened = await waitFor(() => document.querySelector('[data-testid="history-version"][aria-selected="true"]'),
    'the opened version');
  seen.openedAfter = opened.dataset.versionId;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: (document.querySelector('[data-testid="history-archive"]') || document.body).innerHTML.replace(/base64,[^"]*/g, '').slice(0, 6000) } }));
