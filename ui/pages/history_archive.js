// The History page's archive: every version by year, month, day and hour, and the search.
// A search box sits above the browser (Enter searches, a short hint says what can be
// typed); while a search is shown the browser waits behind it, and clearing the box
// brings it back where it was. Inside a period the search can be kept to that period.
// With the everyday-language option the typed text is read by the AI first and its
// words and dates are shown for editing before the search runs.
import { listen } from '../core.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import '../texts/history_archive.js';
import { mountArchiveBrowser } from './history_archive_browser.js';
import { mountArchiveSearch } from './history_archive_search.js';
import { mountEverydaySearch } from './history_search_everyday.js';
import { periodName } from './history_archive_rows.js';

const RELOAD_DELAY_MS = 700;

// What the hint offers to type, in the page's language (each fills the box and searches).
const HINT_EXAMPLES = ['archive.hint.today', 'archive.hint.yesterday', 'archive.hint.lastweek', 'archive.hint.memo',
  'archive.hint.tag'];

// Shows the archive browser and the search in `el`; picking a version calls
// hctx.selectFile(file, versionId). Returns a cleanup.
export function mountArchive(el, hctx) {
  let alive = true;
  let scope = null;
  let searching = false;
  const onPick = (file, versionId) => {
    hctx.selectFile(file, versionId);
    markOpened();
  };
  // The rows of the version in view say so (aria-current), in the browser and the results.
  function markOpened() {
    for (const row of el.querySelectorAll('.archive-row')) {
      const on = Boolean(hctx.file && row.dataset.versionId === hctx.versionId
        && row.dataset.driveId === hctx.file.driveId && row.dataset.fileName === hctx.file.fileName);
      if (on) row.setAttribute('aria-current', 'true'); else row.removeAttribute('aria-current');
    }
  }

  const input = h('input', {
    type: 'search', class: 'archive-search-input', id: 'history-search-input', 'data-testid': 'history-search-input',
    placeholder: t('archive.search.placeholder'), 'aria-label': t('archive.search.label'),
    'aria-describedby': 'archive-search-hint', autocomplete: 'off', spellcheck: 'false', enterkeyhint: 'search',
  });
  const submit = h('button', { type: 'submit', class: 'btn btn-secondary archive-search-submit',
    'data-testid': 'history-search-submit' }, t('archive.search.submit'));
  const onlyPeriod = h('input', { type: 'checkbox', 'data-testid': 'archive-search-in-period', id: 'archive-search-in-period' });
  const onlyPeriodText = h('span', null, '');
  const onlyPeriodRow = h('label', { class: 'archive-search-scope', for: 'archive-search-in-period', hidden: true },
    onlyPeriod, onlyPeriodText);
  const chips = HINT_EXAMPLES.map((key) => h('button', {
    type: 'button', class: 'archive-hint-chip', 'data-testid': 'archive-hint-chip',
    onClick: () => { input.value = t(key); search(); },
  }, t(key)));
  const hint = h('div', { class: 'archive-hint', id: 'archive-search-hint', 'data-testid': 'archive-search-hint' },
    h('p', null, t('archive.hint.lead')), h('div', { class: 'archive-hint-chips' }, chips));
  const form = h('form', { class: 'archive-search', role: 'search', 'data-testid': 'archive-search',
    onSubmit: (e) => { e.preventDefault(); search(); } },
  h('div', { class: 'archive-search-row' }, input, submit), onlyPeriodRow, hint);

  const browserHost = h('div', { class: 'archive-browser', 'data-testid': 'archive-browser' });
  const resultsHost = h('div', { class: 'archive-results', 'data-testid': 'history-search-results-host', hidden: true,
    'aria-live': 'polite' });
  // The everyday-language search's edit form, between the box and the results.
  const everydayHost = h('div', { class: 'archive-everyday', 'data-testid': 'archive-everyday', hidden: true,
    'aria-live': 'polite' });
  el.append(h('div', { class: 'history-archive', 'data-testid': 'history-archive' }, form, everydayHost, resultsHost,
    browserHost));

  const browser = mountArchiveBrowser(browserHost, {
    onPick,
    onScope: (step) => {
      scope = step;
      onlyPeriodRow.hidden = !step;
      onlyPeriodText.textContent = step
        ? t('archive.search.onlyIn', { period: step.scope === 'dayAll' ? periodName('day', step.key, true)
          : periodName(step.scope, step.key, true) })
        : '';
      if (!step) onlyPeriod.checked = false;
    },
  });
  const results = mountArchiveSearch(resultsHost, { onPick });
  const everyday = mountEverydaySearch({
    form, host: everydayHost, navigate: (pageId) => hctx.app?.navigate?.(pageId),
    onRun: (terms) => { resultsHost.hidden = false; results.runTerms(terms); },
    onCancel: () => { input.focus(); showBrowser(); },
  });

  function showBrowser() {
    searching = false;
    everyday.reset();
    everydayHost.hidden = true;
    resultsHost.hidden = true;
    browserHost.hidden = false;
    hint.hidden = false;
  }

  function search() {
    const text = input.value.trim();
    if (!text) { showBrowser(); return; }
    searching = true;
    browserHost.hidden = true;
    hint.hidden = true;
    // In everyday language the terms are read and shown for editing first.
    if (everyday.on()) {
      resultsHost.hidden = true;
      everydayHost.hidden = false;
      everyday.read(text);
      return;
    }
    everyday.reset();
    everydayHost.hidden = true;
    resultsHost.hidden = false;
    results.run(text, onlyPeriod.checked ? scope : null);
  }

  input.addEventListener('input', () => { if (!input.value.trim() && searching) showBrowser(); });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && input.value) { e.preventDefault(); input.value = ''; showBrowser(); }
    else if (e.key === 'ArrowDown') {
      const first = (searching ? resultsHost : browserHost).querySelector('[role="list"] [tabindex="0"]');
      if (first) { e.preventDefault(); first.focus(); }
    }
  });
  onlyPeriod.addEventListener('change', () => { if (searching) search(); });

  // New versions and edits elsewhere on the page show in the browser without a reload
  // of the page; a burst of changes (a capture and its pictures) reloads once.
  let pending = null;
  const reload = () => {
    clearTimeout(pending);
    pending = setTimeout(() => { if (alive && !searching) browser.reload(); }, RELOAD_DELAY_MS);
  };
  const offChanged = hctx.on('changed', reload);
  const offVersion = hctx.on('version', markOpened);
  const marking = new MutationObserver(markOpened);
  marking.observe(el, { childList: true, subtree: true });
  let unlisten = null;
  listen('history:timeline-changed', reload).then((un) => { if (alive) unlisten = un; else un(); });

  return () => {
    alive = false;
    clearTimeout(pending);
    offChanged();
    offVersion();
    marking.disconnect();
    if (unlisten) unlisten();
    browser.stop();
    results.stop();
    everyday.stop();
  };
}
