// The History page's search while the archive is known to be incomplete (a rebuild
// after damage has not finished): the results come with a sentence saying they may not
// be complete, in Korean. Reports through "e2e_report".
import { invoke } from './core.js';
import { waitFor, byTestId } from './driver_kit.js';

async function run() {
  const given = await invoke('e2e_given', {});
  const seen = {};
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  (await waitFor(byTestId('history-tab-archive'), 'the archive tab')).click();
  const input = await waitFor(byTestId('history-search-input'), 'the search box');
  input.focus();
  input.value = given.word;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.form.requestSubmit();
  await waitFor(() => document.querySelector('[data-testid="history-search-result"], [data-testid="history-search-none"]'),
    'the results');
  const note = await waitFor(byTestId('archive-search-partial'), 'the sentence about the incomplete archive');
  seen.partial = note.textContent;
  seen.role = note.getAttribute('role');
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: (document.querySelector('[data-testid="history-archive"]') || document.body).innerHTML.replace(/base64,[^"]*/g, '').slice(0, 6000) } }));
