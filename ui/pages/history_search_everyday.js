// The History search in everyday language: with the option on, what the user typed
// goes to the AI's search reading (parse_ai_search_query), and the words, dates and
// file type it read are shown for editing before anything is searched. The search
// itself is the archive's (history_archive_search.js), given those terms.
import { invoke } from '../core.js';
import { h, clear } from '../dom.js';
import { t, getLocale } from '../i18n.js';
import '../texts/history_version_ai.js';
import { errorCode } from '../errors.js';
import { problemBox } from './parts.js';
import { aiBlockedReason } from './history_version_ai.js';

const DAY = /^\d{4}-\d{2}-\d{2}$/;
const BLOCKED_CODES = { ai_summary_opt_in_required: 'off', ai_summary_auth_required: 'signedOut' };

// The terms of an answer as the edit form starts from them.
export function intentTerms(intent) {
  const words = Array.isArray(intent?.keywords) ? intent.keywords.map((w) => String(w).trim()).filter(Boolean) : [];
  const day = (d) => (typeof d === 'string' && DAY.test(d) ? d : '');
  const ext = typeof intent?.fileExtension === 'string' ? intent.fileExtension.trim().replace(/^\.+/, '') : '';
  return { words: words.join(' '), dateFrom: day(intent?.dateFrom), dateTo: day(intent?.dateTo), extension: ext };
}

// The local day "YYYY-MM-DD" as [first ms, last ms], or null.
export function localDayRange(day) {
  if (!DAY.test(String(day || ''))) return null;
  const [y, m, d] = day.split('-').map(Number);
  const start = new Date(y, m - 1, d).getTime();
  const next = new Date(y, m - 1, d + 1).getTime();
  return Number.isFinite(start) && next > start ? [start, next - 1] : null;
}

// The option and its edit form in `host`, beside the search `form`. `onRun(terms)` runs
// the archive's search with { words: [..], fromMs, toMs } (the dates possibly null);
// `onCancel()` goes back; `navigate(pageId)` opens Settings. Returns
// { on(), read(text), stop() }.
export function mountEverydaySearch({ form, host, onRun, onCancel, navigate }) {
  let alive = true;
  let token = 0;
  let status = null;
  const box = h('input', { type: 'checkbox', id: 'archive-search-everyday', 'data-testid': 'archive-search-everyday' });
  const option = h('label', { class: 'archive-search-scope archive-everyday-option', for: 'archive-search-everyday',
    'data-tip': t('archive.everyday.hint') }, box, h('span', null, t('archive.everyday.toggle')));
  const why = h('div', { class: 'archive-everyday-why', hidden: true });
  const row = form.querySelector('.archive-search-row');
  if (row) row.after(option, why); else form.append(option, why);

  async function readStatus() {
    try {
      status = await invoke('get_ai_version_summary_status', {});
    } catch {
      status = null;
    }
    return status;
  }

  function sayWhy(reason) {
    clear(why);
    why.hidden = !reason;
    if (!reason) return;
    why.append(h('p', { class: 'archive-hint', 'data-testid': 'archive-everyday-unavailable', 'data-why': reason },
      t(`archive.everyday.why.${reason}`)));
    if (reason !== 'noService') {
      why.append(h('button', { type: 'button', class: 'btn btn-ghost', 'data-testid': 'archive-everyday-settings',
        onClick: () => navigate('settings') }, t('version.ai.openSettings')));
    }
  }

  box.addEventListener('change', async () => {
    if (!box.checked) { sayWhy(null); return; }
    const now = await readStatus();
    if (alive && box.checked) sayWhy(now ? aiBlockedReason(now) : null);
  });

  function field(id, label, control, hint) {
    return h('label', { class: 'archive-everyday-field', for: id },
      h('span', { class: 'archive-everyday-label' }, label), control,
      hint ? h('span', { class: 'archive-everyday-note' }, hint) : null);
  }

  // The edit form over `terms`.
  function editForm(terms) {
    const words = h('input', { type: 'text', id: 'everyday-words', class: 'archive-search-input',
      'data-testid': 'everyday-words', value: terms.words, autocomplete: 'off', spellcheck: 'false' });
    const from = h('input', { type: 'date', id: 'everyday-from', class: 'archive-search-input',
      'data-testid': 'everyday-from', value: terms.dateFrom });
    const to = h('input', { type: 'date', id: 'everyday-to', class: 'archive-search-input',
      'data-testid': 'everyday-to', value: terms.dateTo });
    const ext = h('input', { type: 'text', id: 'everyday-extension', class: 'archive-search-input',
      'data-testid': 'everyday-extension', value: terms.extension, autocomplete: 'off', spellcheck: 'false' });
    const note = h('p', { class: 'archive-everyday-problem', 'data-testid': 'everyday-refused', role: 'alert', hidden: true });
    const run = h('button', { type: 'submit', class: 'btn btn-primary', 'data-testid': 'everyday-run' },
      t('archive.everyday.run'));
    const cancel = h('button', { type: 'button', class: 'btn btn-ghost', 'data-testid': 'everyday-cancel',
      onClick: () => { clear(host); onCancel(); } }, t('archive.everyday.cancel'));
    const edit = h('form', { class: 'archive-everyday-form', 'data-testid': 'everyday-form',
      'aria-label': t('archive.everyday.toggle'),
      onSubmit: (e) => {
        e.preventDefault();
        const list = words.value.split(/\s+/).map((w) => w.trim()).filter(Boolean);
        const extension = ext.value.trim().replace(/^\.+/, '').toLowerCase();
        if (extension) list.push(`.${extension}`);
        const first = from.value ? localDayRange(from.value) : null;
        const last = to.value ? localDayRange(to.value) : null;
        const refuse = (key) => { note.textContent = t(key); note.hidden = false; };
        if (!list.length && !first && !last) { refuse('archive.everyday.empty'); return; }
        if (first && last && first[0] > last[1]) { refuse('archive.everyday.badDates'); return; }
        note.hidden = true;
        onRun({ words: list, fromMs: first ? first[0] : null, toMs: last ? last[1] : null });
      } },
    h('p', { class: 'archive-hint', 'data-testid': 'everyday-read' }, t('archive.everyday.edit')),
    field('everyday-words', t('archive.everyday.words'), words, t('archive.everyday.wordsHint')),
    h('div', { class: 'archive-everyday-dates' },
      field('everyday-from', t('archive.everyday.from'), from),
      field('everyday-to', t('archive.everyday.to'), to)),
    field('everyday-extension', t('archive.everyday.extension'), ext),
    note,
    h('div', { class: 'archive-search-row' }, run, cancel));
    return { edit, words };
  }

  // Reads `text` through the AI and shows what it read for editing.
  async function read(text) {
    const mine = ++token;
    clear(host).append(h('p', { class: 'archive-loading', 'data-testid': 'everyday-reading', role: 'status' },
      t('archive.everyday.reading')));
    host.setAttribute('aria-busy', 'true');
    let intent = null;
    let failure = null;
    try {
      intent = await invoke('parse_ai_search_query', { query: text, locale: getLocale() });
    } catch (e) {
      failure = e;
    }
    if (!alive || mine !== token) return;
    host.removeAttribute('aria-busy');
    clear(host);
    if (failure) {
      const blocked = BLOCKED_CODES[errorCode(failure)];
      if (blocked) {
        const now = await readStatus();
        if (!alive || mine !== token) return;
        sayWhy((now && aiBlockedReason(now)) || blocked);
      }
      host.append(problemBox({ testid: 'everyday-problem', title: t('archive.everyday.failed'), reason: failure }));
      return;
    }
    const { edit, words } = editForm(intentTerms(intent));
    host.append(edit);
    words.focus();
  }

  return {
    on: () => box.checked,
    read,
    // Forgets a reading in progress and the form.
    reset() { token += 1; clear(host); host.removeAttribute('aria-busy'); },
    stop() { alive = false; token += 1; },
  };
}
