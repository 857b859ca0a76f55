// "Summarise with AI" on the selected version: offered while the AI summaries are
// allowed (the user's switch on, the account service known, signed in), with progress
// while the summary is written; otherwise a sentence that says why and where to change
// it. The summary the core stores on the version shows among the version's facts.
import { invoke } from '../core.js';
import { h } from '../dom.js';
import { t, getLocale } from '../i18n.js';
import '../texts/history_version_ai.js';
import { errorCode } from '../errors.js';
import { problemBox } from './parts.js';
import { button } from './history_version_dialog.js';

// Failures after which the allowed state is read again: the switch or the sign-in
// changed since it was read.
const STATUS_CODES = new Set(['ai_summary_opt_in_required', 'ai_summary_auth_required']);

// Why summaries cannot be asked for now ("off", "noService", "signedOut"), or null
// when they can.
export function aiBlockedReason(status) {
  if (!status || status.enabled !== true) return 'off';
  if (status.accountHubConfigured !== true) return 'noService';
  if (status.hubAuthReady !== true) return 'signedOut';
  return null;
}

// The fact row of a version's stored summary ([label, text, testid]), or null.
export function aiSummaryFact(v, shown) {
  const stored = typeof v?.aiSummary === 'string' ? v.aiSummary.trim() : '';
  const text = stored || (shown && shown.versionId === v?.id ? shown.summary : '');
  return text ? [t('version.fact.aiSummary'), text, 'version-ai-summary'] : null;
}

// What the interface knows of a version, for a version the history no longer holds.
function uiContextOf(v) {
  const context = {};
  if (typeof v.changeSummary === 'string' && v.changeSummary.trim()) context.changeSummary = v.changeSummary;
  if (typeof v.reason === 'string' && v.reason.trim()) context.reason = v.reason;
  return context;
}

// The summary part of a version panel. It redraws its own section in place; `redraw()`
// draws the whole panel again (for the facts), `saved(reply)` takes the stored version
// record as the panel's other edits do; `navigate(pageId)` opens another page. Its
// state outlives the panel's redraws.
export function createAiSummary({ redraw, saved, navigate }) {
  let status = null;         // get_ai_version_summary_status's answer
  let statusFailed = null;   // the reason it could not be read
  let running = null;        // the version id being summarised
  let notice = null;         // { versionId, kind: 'stored'|'notStored' }
  let problem = null;        // { versionId, reason }
  let shown = null;          // { versionId, summary } of a summary not stored
  let alive = true;
  let drawn = null;          // { el, v, f } of the section last drawn
  let keyboardOn = null;     // the control that had the focus when a run began

  // Draws the section again where it stands, the keyboard's place kept.
  function update() {
    // A section the panel has drawn over since is gone from its parent.
    if (!alive || !drawn || !drawn.el.parentNode) return;
    const active = document.activeElement;
    const focused = drawn.el.contains(active) ? active.dataset.testid
      : (!active || active === document.body) && keyboardOn ? keyboardOn : null;
    drawn.el.replaceWith(section(drawn.v, drawn.f));
    const again = focused && drawn.el.querySelector(`[data-testid="${focused}"]`);
    if (again && !again.disabled) again.focus();
  }

  async function readStatus() {
    try {
      status = await invoke('get_ai_version_summary_status', {});
      statusFailed = null;
    } catch (e) {
      status = null;
      statusFailed = e;
    }
    update();
  }

  async function summarise(v, f) {
    if (running) return;
    running = v.id;
    keyboardOn = drawn && drawn.el.contains(document.activeElement) ? document.activeElement.dataset.testid : null;
    notice = null;
    problem = null;
    update();
    try {
      const reply = await invoke('generate_local_history_ai_summary', {
        driveId: f.driveId, fileName: f.fileName, versionId: v.id, locale: getLocale(), uiContext: uiContextOf(v),
      });
      if (!alive) return;
      running = null;
      if (reply && reply.persisted && reply.version) {
        shown = null;
        notice = { versionId: v.id, kind: 'stored' };
        saved(reply.version);
      } else {
        shown = { versionId: v.id, summary: String(reply?.summary ?? '') };
        notice = { versionId: v.id, kind: 'notStored' };
        redraw();
      }
    } catch (e) {
      if (!alive) return;
      running = null;
      problem = { versionId: v.id, reason: e };
      if (STATUS_CODES.has(errorCode(e))) { readStatus(); return; }
    }
    update();
  }

  // The sentence of why summaries are not offered, with the way to change it.
  function blocked(why) {
    const go = why === 'noService' ? null : button({
      testid: 'version-ai-settings', kind: 'ghost', label: t('version.ai.openSettings'),
      onClick: () => navigate('settings'),
    });
    return h('div', { class: 'hv-row hv-ai-blocked' },
      h('p', { class: 'hv-hint', 'data-testid': 'version-ai-unavailable', 'data-why': why }, t(`version.ai.why.${why}`)),
      go);
  }

  function progress() {
    return h('div', { class: 'hv-progress', 'data-testid': 'version-ai-progress', role: 'status' },
      h('span', { class: 'hv-progress-text' }, t('version.ai.running')),
      h('progress', { class: 'hv-progress-bar', max: '100' }));
  }

  // The section for version `v` of file `f`.
  function section(v, f) {
    const mine = (x) => x && x.versionId === v.id;
    const parts = [h('h3', { class: 'hv-heading' }, t('version.ai.title'))];
    const why = status ? aiBlockedReason(status) : null;
    if (statusFailed) {
      parts.push(problemBox({ testid: 'version-ai-problem', title: t('version.ai.statusFailed'), reason: statusFailed }));
    } else if (!status) {
      parts.push(h('p', { class: 'hv-hint', 'data-testid': 'version-ai-checking' }, t('version.ai.checking')));
    } else if (why) {
      parts.push(blocked(why));
    } else {
      const again = typeof v.aiSummary === 'string' && v.aiSummary.trim() !== '';
      parts.push(h('div', { class: 'hv-row' },
        button({ testid: 'version-ai-summarise', label: t(again ? 'version.ai.again' : 'version.ai.button'),
          disabled: running !== null, tip: t('version.ai.hint'), onClick: () => summarise(v, f) })));
    }
    if (running === v.id) parts.push(progress());
    if (mine(notice)) {
      parts.push(h('div', { class: 'hv-notice', 'data-testid': 'version-ai-result', role: 'status' },
        t(notice.kind === 'stored' ? 'version.ai.stored' : 'version.ai.notStored')));
    }
    if (mine(problem)) {
      parts.push(problemBox({ testid: 'version-ai-problem', title: t('version.ai.failed'), reason: problem.reason }));
    }
    const el = h('section', { class: 'hv-section hv-ai', 'data-testid': 'version-ai',
      'aria-busy': running === v.id ? 'true' : null }, parts);
    drawn = { el, v, f };
    return el;
  }

  readStatus();

  return {
    section,
    fact: (v) => aiSummaryFact(v, shown),
    // Reads the allowed state again (the panel shows another version).
    refresh: readStatus,
    stop() { alive = false; },
  };
}
