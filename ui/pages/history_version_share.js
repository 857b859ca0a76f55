// "Share with a client" on the selected version: a review link made for the version
// (title, message, days until it expires, an optional password), the link to copy or
// open, the file's links with their status and the client's answer, withdrawing a link
// after a confirmation, and a client's answer that arrives while the file is in view.
// The password goes into the one create request and is never kept, shown or logged.
import { invoke, listen } from '../core.js';
import { h, clear } from '../dom.js';
import { t, formatDateTime } from '../i18n.js';
import '../texts/history_share.js';
import { openDialog, dialogActions, button } from './history_version_dialog.js';
import { serviceProblem } from './history_service_problem.js';
import { baseName } from './history_context.js';

const RESPONSE_EVENT = 'client-share:response';
const LIST_LIMIT = 50;
// The links whose answers are read with the list; older answers show as "answered".
const DETAILS_READ = 20;
const MAX_DAYS = 365;
const DECISIONS = ['approved', 'changes_requested'];
const STATUSES = ['active', 'revoked', 'expired'];

function when(text) {
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? '' : formatDateTime(ms);
}

function eventPayload(message) {
  if (typeof message !== 'string') return message;
  try { return JSON.parse(message); } catch (_) { return null; }
}

// The client's answer as one sentence: the decision, who, when.
export function answerSentence(response) {
  const decision = DECISIONS.includes(response.decision) ? response.decision : 'other';
  const who = response.respondentLabel ? t('share.answer.by', { who: response.respondentLabel }) : '';
  const at = when(response.respondedAt);
  return t(`share.answer.${decision}`, { who, at: at ? t('share.answer.at', { at }) : '' });
}

function statusText(link) {
  const status = STATUSES.includes(link.status) ? link.status : 'other';
  return t(`share.status.${status}`, { status: link.status });
}

// Copies `text`: the clipboard when the webview grants it, else the selected field's text.
async function copyText(text, field) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (_) { /* the selection below */ }
  if (!field) return false;
  field.focus();
  field.select();
  try { return document.execCommand('copy'); } catch (_) { return false; }
}

// The share part of the version panel. `host` holds its dialogs (kept across the
// panel's redraws); `hctx` is the History page's context. section(file, version) gives
// the one element of the part, drawn for them; dispose() stops its listening.
export function createVersionShare({ host, hctx }) {
  const el = h('section', { class: 'hv-section hv-share', 'data-testid': 'share-section',
    'aria-label': t('share.heading') });
  let alive = true;
  let file = null;
  let version = null;
  let stableFileId = null;
  let links = null;        // the file's links, null before the first list
  let answers = new Map(); // shareId -> the client's answer
  let loading = false;
  let problem = null;      // { title, reason }
  let made = null;         // the link just made, for its review address
  let arrived = null;      // the answer that came while the file was in view
  let status = '';         // the last small outcome ("Copied the link.")
  let listSerial = 0;
  let listedFor = null;    // the stable file id the links were listed for

  function fileKey(f) { return f ? `${f.driveId}\n${f.fileName}` : ''; }

  function reset() {
    stableFileId = null;
    listedFor = null;
    loading = false;
    links = null;
    answers = new Map();
    problem = null;
    made = null;
    arrived = null;
    status = '';
    listSerial += 1;
  }

  function knownStableId() {
    return stableFileId || hctx.page?.stableFileId || null;
  }

  async function loadLinks() {
    const id = knownStableId();
    const serial = ++listSerial;
    listedFor = id;
    if (!id) { links = []; draw(); return; }
    loading = true;
    draw();
    try {
      const listed = await invoke('list_client_share_links', { stableFileId: id, limit: LIST_LIMIT });
      if (!alive || serial !== listSerial) return;
      // The list asks for the file's links; one of another file is never shown here.
      links = (Array.isArray(listed?.items) ? listed.items : []).filter((l) => l && l.stableFileId === id);
      problem = null;
      const answered = links.filter((l) => l.hasResponse && !answers.has(l.shareId)).slice(0, DETAILS_READ);
      await Promise.all(answered.map(async (l) => {
        try {
          const detail = await invoke('get_client_share_link_detail', { shareId: l.shareId });
          if (detail?.response) answers.set(l.shareId, detail.response);
        } catch (_) { /* the row says only that an answer came */ }
      }));
    } catch (e) {
      if (!alive || serial !== listSerial) return;
      problem = { title: t('share.list.failed'), reason: e };
    } finally {
      if (serial === listSerial) loading = false;
    }
    if (alive && serial === listSerial) draw();
  }

  function openShareDialog() {
    const f = file;
    const v = version;
    if (!f || !v) return;
    const title = h('input', { id: 'share-title', class: 'hv-input', type: 'text', 'data-testid': 'share-title',
      value: baseName(f.fileName), maxlength: '500', 'data-autofocus': true });
    const message = h('textarea', { id: 'share-message', class: 'hv-input', rows: '3', 'data-testid': 'share-message',
      placeholder: t('share.form.messageHint') });
    const days = h('input', { id: 'share-days', class: 'hv-input', type: 'number', min: '1', max: String(MAX_DAYS),
      step: '1', value: '14', 'data-testid': 'share-days' });
    const password = h('input', { id: 'share-password', class: 'hv-input', type: 'password', autocomplete: 'new-password',
      'data-testid': 'share-password', spellcheck: 'false' });
    let invalid = '';
    let failed = null;
    const d = openDialog({
      host, testid: 'share-dialog', title: t('share.form.title'),
      build: (dlg) => h('form', { class: 'hv-share-form', onSubmit: (e) => { e.preventDefault(); send(); } },
        h('p', { class: 'hv-explain' }, t('share.form.explain', { time: formatDateTime(v.savedAtMs || v.timestampMs) })),
        h('label', { class: 'hv-label', for: 'share-title' }, t('share.form.titleLabel')), title,
        h('label', { class: 'hv-label', for: 'share-message' }, t('share.form.messageLabel')), message,
        h('label', { class: 'hv-label', for: 'share-days' }, t('share.form.daysLabel')), days,
        h('label', { class: 'hv-label', for: 'share-password' }, t('share.form.passwordLabel')), password,
        h('p', { class: 'hv-hint' }, t('share.form.passwordHint')),
        invalid ? h('p', { class: 'hv-invalid', 'data-testid': 'share-invalid', role: 'alert' }, invalid) : null,
        failed ? serviceProblem({ testid: 'share-problem', title: t('share.create.failed'), reason: failed }) : null,
        dlg.busy ? h('p', { class: 'hv-hint', 'data-testid': 'share-sending', role: 'status' }, t('share.create.sending')) : null,
        dialogActions(
          button({ testid: 'share-cancel', label: t('common.cancel'), disabled: dlg.busy, onClick: () => dlg.close() }),
          h('button', { type: 'submit', class: 'btn btn-primary', 'data-testid': 'share-send', disabled: dlg.busy },
            t('share.create.button')))),
    });

    async function send() {
      if (d.busy) return;
      const titleText = title.value.trim();
      const n = Number(days.value);
      invalid = '';
      if (!titleText) invalid = t('share.form.titleMissing');
      else if (!Number.isInteger(n) || n < 1 || n > MAX_DAYS) invalid = t('share.form.daysInvalid', { max: MAX_DAYS });
      if (invalid) { failed = null; d.redraw(); return; }
      const args = { driveId: f.driveId, fileName: f.fileName, versionIds: [v.id], title: titleText, expiresInDays: n };
      if (message.value.trim()) args.message = message.value;
      // Sent as typed; an empty field means no password.
      if (password.value) args.password = password.value;
      d.busy = true;
      failed = null;
      d.redraw();
      try {
        const link = await invoke('create_client_share_link', args);
        password.value = '';
        d.busy = false;
        d.close();
        if (!alive || fileKey(file) !== fileKey(f)) return;
        made = link;
        status = '';
        if (link?.stableFileId) stableFileId = link.stableFileId;
        draw();
        el.querySelector('[data-testid="share-made-url"]')?.focus();
        // The version now carries the share's mark.
        hctx.changed('annotate', f);
        await loadLinks();
      } catch (e) {
        d.busy = false;
        failed = e;
        d.redraw();
      } finally {
        delete args.password;
      }
    }
  }

  function askRevoke(link) {
    let failed = null;
    openDialog({
      host, testid: 'share-revoke-dialog', title: t('share.revoke.title'),
      build: (dlg) => [
        h('p', { class: 'hv-explain', 'data-testid': 'share-revoke-explain' }, t('share.revoke.explain', { title: link.title })),
        failed ? serviceProblem({ testid: 'share-revoke-problem', title: t('share.revoke.failed'), reason: failed }) : null,
        dialogActions(
          button({ testid: 'share-revoke-cancel', label: t('common.cancel'), autofocus: true, disabled: dlg.busy,
            onClick: () => dlg.close() }),
          button({ testid: 'share-revoke-confirm', kind: 'danger', label: t('share.revoke.confirm'), disabled: dlg.busy,
            onClick: async () => {
              dlg.busy = true;
              dlg.redraw();
              try {
                await invoke('revoke_client_share_link', { shareId: link.shareId });
                dlg.busy = false;
                dlg.close();
                if (made && made.shareId === link.shareId) made = null;
                status = t('share.revoke.done', { title: link.title });
                await loadLinks();
              } catch (e) {
                dlg.busy = false;
                failed = e;
                dlg.redraw();
              }
            } })),
      ],
    });
  }

  function addressRow(link, testid) {
    const field = h('input', { class: 'hv-input hv-share-url', type: 'text', readonly: true, value: link.reviewUrl,
      'data-testid': `${testid}-url`, 'aria-label': t('share.link.address', { title: link.title }) });
    return h('div', { class: 'hv-row hv-share-address' }, field,
      button({ testid: `${testid}-copy`, label: t('share.link.copy'), onClick: async () => {
        status = (await copyText(link.reviewUrl, field)) ? t('share.link.copied') : t('share.link.copyFailed');
        draw();
      } }),
      button({ testid: `${testid}-open`, label: t('share.link.open'), onClick: async () => {
        try {
          await invoke('open_in_default_app', { path: link.reviewUrl });
          status = t('share.link.opened');
        } catch (_) {
          status = t('share.link.openFailed');
        }
        draw();
      } }));
  }

  function linkRow(link) {
    const answer = answers.get(link.shareId);
    const active = link.status === 'active';
    const facts = [
      t('share.link.made', { at: when(link.createdAt) || t('share.link.unknownTime') }),
      active && when(link.expiresAt) ? t('share.link.expires', { at: when(link.expiresAt) }) : null,
      link.hasPassword ? t('share.link.hasPassword') : null,
    ].filter(Boolean).join(' · ');
    return h('li', { class: 'hv-share-link', 'data-testid': 'share-link', 'data-share-id': link.shareId },
      h('div', { class: 'hv-share-link-head' },
        h('strong', { class: 'hv-share-link-title' }, link.title || t('share.link.untitled')),
        h('span', { class: `hv-share-status is-${STATUSES.includes(link.status) ? link.status : 'other'}`,
          'data-testid': 'share-link-status' }, statusText(link))),
      h('p', { class: 'hv-hint' }, facts),
      answer
        ? h('div', { class: 'hv-share-answer', 'data-testid': 'share-link-answer' },
          h('span', null, answerSentence(answer)),
          answer.comment ? h('q', { class: 'hv-share-comment', 'data-testid': 'share-link-comment' }, answer.comment) : null)
        : h('p', { class: 'hv-hint', 'data-testid': 'share-link-answer' },
          t(link.hasResponse ? 'share.answer.unread' : 'share.answer.none')),
      active && link.reviewUrl ? addressRow(link, 'share-link') : null,
      active ? h('div', { class: 'hv-row' },
        button({ testid: 'share-link-revoke', kind: 'danger-ghost', label: t('share.revoke.button'),
          onClick: () => askRevoke(link) })) : null);
  }

  function draw() {
    if (!alive) return;
    const had = el.contains(document.activeElement) ? document.activeElement.dataset.testid : null;
    clear(el);
    el.dataset.loading = loading ? 'true' : 'false';
    el.append(h('h3', { class: 'hv-heading' }, t('share.heading')),
      h('p', { class: 'hv-hint' }, t('share.intro')),
      h('div', { class: 'hv-row' },
        button({ testid: 'share-open', kind: 'primary', label: t('share.open'), disabled: !version, onClick: openShareDialog })));
    if (made && made.reviewUrl) {
      el.append(h('div', { class: 'hv-notice', 'data-testid': 'share-made', role: 'status' },
        h('span', null, t('share.made', { title: made.title })), addressRow(made, 'share-made')));
    } else if (made) {
      el.append(h('div', { class: 'hv-notice', 'data-testid': 'share-made', role: 'status' }, t('share.madeNoAddress')));
    }
    if (arrived) {
      el.append(h('div', { class: 'hv-notice hv-share-arrived', 'data-testid': 'share-arrived', role: 'status' },
        t('share.arrived', { title: arrived.title, answer: answerSentence(arrived.response) })));
    }
    if (status) el.append(h('p', { class: 'hv-status', 'data-testid': 'share-status', role: 'status' }, status));
    el.append(h('h4', { class: 'hv-subheading' }, t('share.list.heading')));
    if (problem) el.append(serviceProblem({ testid: 'share-list-problem', title: problem.title, reason: problem.reason }));
    if (loading && links === null) {
      el.append(h('p', { class: 'hv-hint', 'data-testid': 'share-list-loading', role: 'status' }, t('share.list.loading')));
    } else if (links && links.length) {
      el.append(h('ul', { class: 'hv-share-links', 'data-testid': 'share-links' }, links.map(linkRow)));
    } else if (links) {
      el.append(h('p', { class: 'hv-hint', 'data-testid': 'share-links-empty' }, t('share.list.none')));
    }
    const again = had && el.querySelector(`[data-testid="${had}"]`);
    if (again && !again.disabled) again.focus();
  }

  // A client's answer announced by the core: shown when it is about the file in view.
  function answerArrived(message) {
    const p = eventPayload(message);
    if (!alive || !p || typeof p !== 'object' || !p.shareId) return;
    const ours = (links || []).find((l) => l.shareId === p.shareId);
    if (!ours && (!knownStableId() || p.stableFileId !== knownStableId())) return;
    const response = { responseId: p.responseId, shareId: p.shareId, decision: p.decision, comment: p.comment ?? null,
      respondentLabel: p.respondentLabel ?? null, respondedAt: p.respondedAt };
    answers.set(p.shareId, response);
    arrived = { title: ours?.title || p.fileDisplayName || '', response };
    if (ours) ours.hasResponse = true;
    draw();
    loadLinks();
  }

  let stop = null;
  listen(RESPONSE_EVENT, answerArrived).then((un) => { if (alive) stop = un; else un(); });

  return {
    el,
    section(f, v) {
      const changedFile = fileKey(f) !== fileKey(file);
      file = f;
      version = v;
      if (changedFile) reset();
      if (changedFile || ((links === null || listedFor !== knownStableId()) && !loading)) {
        loadLinks();
      } else {
        const btn = el.querySelector('[data-testid="share-open"]');
        if (btn) btn.disabled = !version;
      }
      return el;
    },
    dispose() {
      alive = false;
      if (stop) stop();
    },
  };
}
