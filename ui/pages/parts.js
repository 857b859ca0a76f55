// Building blocks that several pages share: the page header, the empty state, status lines.

import { h, icon } from '../dom.js';
import { t } from '../i18n.js';
import { errorSentence, errorCode } from '../errors.js';

export function pageHeader({ title, subtitle, actions = [] }) {
  return h('header', { class: 'page-header' },
    h('div', { class: 'page-heading' },
      h('h1', { class: 'page-title', 'data-testid': 'page-title' }, title),
      subtitle ? h('p', { class: 'page-subtitle' }, subtitle) : null),
    actions.length ? h('div', { class: 'page-actions' }, actions) : null);
}

export function emptyState({ testid, iconName, title, body, action }) {
  return h('div', { class: 'empty-state', 'data-testid': testid },
    h('div', { class: 'empty-icon' }, icon(iconName)),
    h('h2', { class: 'empty-title' }, title),
    body ? h('p', { class: 'empty-body' }, body) : null,
    action || null);
}

// An inline error: "<title> <what went wrong, as a sentence>"; the core's code stays in
// data-code for support and tests.
// `explained`: the title already says why, and the sentence is left out.
export function errorBox({ testid, title, reason, explained = false }) {
  return h('div', { class: 'error-box', 'data-testid': testid, role: 'alert', 'data-code': errorCode(reason) },
    icon('alert'),
    h('span', null, title, explained ? null : [' ', h('span', { 'data-testid': `${testid}-code` }, errorSentence(reason))]));
}

// A status line that a section owns: idle, busy, ok or error.
export function statusLine(testid) {
  const el = h('p', { class: 'status-line', 'data-testid': testid, 'aria-live': 'polite' });
  return {
    el,
    busy() { set('busy', t('common.saving')); },
    ok(text) { set('ok', text || t('settings.status.saved')); },
    note(text) { set('note', text); },
    error(title, reason) {
      set('error', '');
      el.dataset.code = reason === undefined ? '' : errorCode(reason);
      el.append(title, reason === undefined ? '' : ' ',
        h('span', { 'data-testid': `${testid}-code` }, reason === undefined ? '' : errorSentence(reason)));
    },
    invalid(text) { set('error', text); },
    clear() { set('', ''); },
  };
  function set(kind, text) {
    el.textContent = text;
    el.dataset.state = kind;
    if (kind !== 'error') delete el.dataset.code;
  }
}

// A failure as the History page and newer pages show it: "<title>" and a sentence that
// says what went wrong, never a bare code (the code is kept in data-code).
export function problemBox({ testid, title, reason, text }) {
  return h('div', { class: 'error-box', 'data-testid': testid, role: 'alert', 'data-code': errorCode(reason) },
    icon('alert'),
    h('span', null,
      title ? h('strong', { class: 'problem-title' }, title) : null,
      title ? ' ' : null,
      h('span', { 'data-testid': `${testid}-text` }, text ?? errorSentence(reason))));
}

// Calls fn(element) once the element of `testid` is inside `root` (now or later) and
// returns the function that stops waiting; the pages use it to bring a control a tray
// entry asked for into view once their content has loaded.
export function whenShown(root, testid, fn) {
  const find = () => root.querySelector(`[data-testid="${testid}"]`);
  const now = find();
  if (now) {
    fn(now);
    return () => {};
  }
  const watcher = new MutationObserver(() => {
    const el = find();
    if (!el) return;
    watcher.disconnect();
    fn(el);
  });
  watcher.observe(root, { childList: true, subtree: true });
  return () => watcher.disconnect();
}

// Runs the asynchronous `load` one at a time: asked while it runs, it runs once more
// after. `later()` asks once after `delayMs`, however often it is called meanwhile (a
// burst of the core's events refreshes once); `stop()` ends both.
export function refresher(load, delayMs) {
  let alive = true;
  let running = false;
  let again = false;
  let timer = null;
  async function now() {
    if (!alive) return;
    if (running) { again = true; return; }
    running = true;
    try {
      await load();
    } finally {
      running = false;
      if (again && alive) { again = false; now(); }
    }
  }
  return {
    now,
    later() {
      if (timer || !alive) return;
      timer = setTimeout(() => { timer = null; now(); }, delayMs);
    },
    stop() {
      alive = false;
      if (timer) clearTimeout(timer);
    },
  };
}
