// The Settings page's account section: who is signed in and how the cloud history
// stands (get_kelvo_account_panel_state: guest, signed in, cloud on with its quota
// bar, cloud off, or why it cannot be reached), signing in and up through the
// program's own sign-in window (open_account_hub_auth_window, whose callback link goes
// straight to apply_account_deep_link_url), a connect code, the cloud history switch,
// the service address (only when none is built in), a connection test and signing out
// after a confirmation. Codes are shown as sentences; the code stays in data-code.
//
// installAccountPrompts() runs once for the whole program: a link from the account
// hub that arrived from outside ("kelvo-account:deep-link-confirm") is asked about
// first, and the answer goes to answer_account_deep_link_offer (the page never holds
// the link: only a yes applies it); a replaced session
// ("cloud-history:session-replaced") is a notice.

import { invoke, listen, errorText } from '../core.js';
import { t, formatBytes } from '../i18n.js';
import { h, clear } from '../dom.js';
import { errorSentence } from '../errors.js';
import { section, fieldRow, toggleField, textField, button } from './form_fields.js';
import '../texts/settings_account.js';

const CALLBACK_SCHEME = 'kelvo';

function problem(testid, reason) {
  return h('p', { class: 'field-note field-note--error', 'data-testid': testid, 'data-code': errorText(reason),
    role: 'alert' }, errorSentence(reason));
}

function quotaBar(quota) {
  if (!quota) return null;
  const used = Number(quota.usedBytes) || 0;
  const total = quota.unlimited || quota.quotaBytes == null ? null : Number(quota.quotaBytes);
  const text = total == null
    ? t('account.quota.unlimited', { used: formatBytes(used) })
    : t('account.quota.of', { used: formatBytes(used), total: formatBytes(total) });
  const share = total ? Math.min(100, Math.round((used / total) * 100)) : 0;
  return h('div', { class: 'account-quota', 'data-testid': 'account-quota' },
    h('progress', { max: '100', value: String(share), 'aria-label': text }), h('span', null, text));
}

// A connect code that could not be used, said beside its field: the codes of a missing
// service address and of a service out of reach get sentences about the code.
const CODE_SENTENCES = {
  cloud_history_missing_base_url: 'account.code.noService',
  missing_cloud_history_base_url: 'account.code.noService',
  cloud_history_builtin_base_url_unconfigured: 'account.code.noService',
  network_error: 'account.code.unreachable',
  timeout: 'account.code.unreachable',
  connection_failed: 'account.code.unreachable',
  cloud_history_http_error: 'account.code.refused',
  connect_code_not_found: 'account.code.wrong',
  connect_code_invalid_or_expired: 'account.code.wrong',
};
function codeProblem(reason) {
  const code = errorText(reason);
  const key = CODE_SENTENCES[code];
  return h('p', { class: 'field-note field-note--error', 'data-testid': 'account-connect-error', 'data-code': code,
    role: 'alert' }, key ? t(key) : errorSentence(reason));
}

// Builds the section; returns { el, dispose }.
export function accountSection() {
  let alive = true;
  let panel = null;
  let busy = false;
  let confirmingSignOut = false;
  let notice = null;  // { kind: 'ok' | 'error', text, code }
  const body = h('div', { class: 'storage-block', 'data-testid': 'account-panel' });
  const el = section({ id: 'account', title: t('account.title'), lead: t('account.lead'),
    rows: [fieldRow({ id: 'account-row', label: t('account.state.label'), controls: body })] });

  async function reload() {
    try {
      panel = await invoke('get_kelvo_account_panel_state');
    } catch (e) {
      panel = null;
      notice = { kind: 'error', reason: e };
    }
    if (alive) render();
  }

  // Runs one action; its outcome is said under the section, or beside the control
  // named by `place` ('code': the connect code's field). Other sections that depend on
  // the account (the AI summaries) hear of the change through "kelvo-account-changed".
  async function act(fn, okText, place = null) {
    if (busy) return;
    busy = true;
    notice = null;
    render();
    try {
      const result = await fn();
      if (okText) notice = { kind: 'ok', text: typeof okText === 'function' ? okText(result) : okText };
    } catch (e) {
      if (errorText(e) !== 'user_cancelled') notice = { kind: 'error', reason: e, place };
    }
    busy = false;
    confirmingSignOut = false;
    await reload();
    window.dispatchEvent(new CustomEvent('kelvo-account-changed', { detail: { from: 'account-section' } }));
  }

  async function signIn(url) {
    const link = await invoke('open_account_hub_auth_window', { url, callbackScheme: CALLBACK_SCHEME });
    const result = await invoke('apply_account_deep_link_url', { url: link });
    if (!result.ok) throw new Error(result.error || 'unknown');
  }

  function stateLine() {
    const s = panel.accountState;
    const who = panel.displayEmail || panel.displayName || panel.subjectHint;
    const line = h('p', { class: 'account-state', 'data-testid': 'account-state', 'data-state': s },
      t(`account.state.${s}`, { who: who || t('account.someone') }));
    const parts = [line];
    if (s === 'cloud_active') parts.push(quotaBar(panel.quota));
    if (s === 'cloud_error') parts.push(problem('account-cloud-error', panel.errorCode));
    return parts;
  }

  function render() {
    clear(body);
    if (!panel) {
      if (notice) body.append(problem('account-error', notice.reason));
      return;
    }
    body.append(...stateLine());
    const signedIn = panel.hasToken;
    const actions = h('div', { class: 'storage-actions' });
    if (!signedIn) {
      if (panel.urls.login) {
        const b = button({ id: 'account-sign-in', label: t('account.signIn'), kind: 'primary',
          onClick: () => act(() => signIn(panel.urls.login), t('account.signedIn')) });
        b.disabled = busy;
        actions.append(b);
      }
      if (panel.urls.signup) {
        const b = button({ id: 'account-sign-up', label: t('account.signUp'),
          onClick: () => act(() => signIn(panel.urls.signup), t('account.signedIn')) });
        b.disabled = busy;
        actions.append(b);
      }
    }
    body.append(actions);

    if (!signedIn) {
      const code = textField({ id: 'account-connect-code', label: t('account.code.label'),
        hint: t('account.code.hint') });
      const send = button({ id: 'account-connect-submit', label: t('account.code.send'),
        onClick: () => act(() => invoke('redeem_cloud_history_connect_code', { code: code.get() }),
          t('account.signedIn'), 'code') });
      send.disabled = busy;
      const control = code.row.querySelector('.field-control');
      control.append(send);
      if (notice?.kind === 'error' && notice.place === 'code') control.append(codeProblem(notice.reason));
      body.append(code.row);
    }

    // The cloud history needs an account: signed out, the switch stays off and says so.
    const cloud = toggleField({ id: 'account-cloud-switch', label: t('account.cloud.label'),
      hint: signedIn ? t('account.cloud.hint') : t('account.cloud.needsSignIn'),
      onChange: (on) => act(() => invoke('set_cloud_history_settings', { payload: {
        enabled: on, baseUrl: panel.serviceBuiltIn ? '' : (panel.baseUrl || ''),
        useBuiltinBaseUrl: Boolean(panel.serviceBuiltIn) } }), on ? t('account.cloud.on') : t('account.cloud.off')) });
    cloud.set(signedIn && panel.cloudHistoryEnabled);
    cloud.input.disabled = busy || !signedIn;
    body.append(cloud.row);

    if (!panel.serviceBuiltIn) {
      const address = textField({ id: 'account-service-url', label: t('account.service.label'),
        hint: t('account.service.hint'), placeholder: 'https://',
        onCommit: (text) => act(() => invoke('set_cloud_history_settings', { payload: {
          enabled: panel.cloudHistoryEnabled && text.trim() !== '', baseUrl: text } }), t('account.saved')) });
      address.set(panel.baseUrl || '');
      body.append(address.row);
    }

    const more = h('div', { class: 'storage-actions' });
    const test = button({ id: 'account-test', label: t('account.test'),
      onClick: () => act(async () => {
        const r = await invoke('test_cloud_history_connection');
        if (!r.ok) throw new Error(r.code);
        return r;
      }, (r) => (r.quotaBytes == null
        ? t('account.test.okUnlimited', { used: formatBytes(r.usedBytes) })
        : t('account.test.ok', { used: formatBytes(r.usedBytes), total: formatBytes(r.quotaBytes) }))) });
    test.disabled = busy;
    more.append(test);
    if (signedIn || panel.accountState === 'desktop_linked') {
      if (!confirmingSignOut) {
        const out = button({ id: 'account-sign-out', label: t('account.signOut'),
          onClick: () => { confirmingSignOut = true; render(); } });
        out.disabled = busy;
        more.append(out);
      } else {
        more.append(h('span', { class: 'field-note', 'data-testid': 'account-sign-out-ask' }, t('account.signOut.ask')),
          button({ id: 'account-sign-out-confirm', label: t('account.signOut.yes'), kind: 'danger',
            onClick: () => act(() => invoke('logout_kelvo_account'), t('account.signedOut')) }),
          button({ id: 'account-sign-out-cancel', label: t('common.cancel'),
            onClick: () => { confirmingSignOut = false; render(); } }));
      }
    }
    body.append(more);
    if (notice?.kind === 'ok') body.append(h('p', { class: 'field-note', 'data-testid': 'account-notice', role: 'status' },
      notice.text));
    if (notice?.kind === 'error' && notice.place !== 'code') body.append(problem('account-error', notice.reason));
  }

  // A confirmed link or a replaced session changed the account elsewhere.
  const onChanged = (ev) => { if (alive && ev?.detail?.from !== 'account-section') reload(); };
  window.addEventListener('kelvo-account-changed', onChanged);
  reload();
  return {
    el,
    dispose() {
      alive = false;
      window.removeEventListener('kelvo-account-changed', onChanged);
    },
  };
}

// The program-wide prompts of the account: a link from outside asked about first, a
// replaced session as a notice. Call once.
export function installAccountPrompts() {
  let box = null;
  const dismiss = () => { if (box) { box.remove(); box = null; } };
  const show = (children, testid) => {
    dismiss();
    box = h('div', { class: 'account-prompt panel', role: 'alertdialog', 'data-testid': testid }, children);
    document.body.append(box);
  };
  listen('kelvo-account:deep-link-confirm', (offer) => {
    if (!offer || typeof offer.offerId !== 'string') return;
    const question = offer.kind === 'account_logout'
      ? t('account.link.signOut', { who: offer.accountEmail || t('account.someone') })
      : t('account.link.connect', { who: offer.accountEmail || t('account.someone') });
    const status = h('p', { class: 'field-note', 'data-testid': 'account-link-status' });
    show([h('p', { 'data-testid': 'account-link-question', 'data-kind': offer.kind }, question), status,
      h('div', { class: 'storage-actions' },
        button({ id: 'account-link-yes', label: t('account.link.yes'), kind: 'primary', onClick: async () => {
          try {
            const r = await invoke('answer_account_deep_link_offer', { offerId: offer.offerId, accept: true });
            if (!r.ok) throw new Error(r.error || 'unknown');
            dismiss();
            window.dispatchEvent(new CustomEvent('kelvo-account-changed'));
          } catch (e) {
            status.textContent = errorSentence(e);
            status.dataset.code = errorText(e);
          }
        } }),
        button({ id: 'account-link-no', label: t('account.link.no'), onClick: () => {
          dismiss();
          invoke('answer_account_deep_link_offer', { offerId: offer.offerId, accept: false }).catch(() => {});
        } }))], 'account-link-confirm');
  });
  listen('cloud-history:session-replaced', () => {
    show([h('p', null, t('account.sessionReplaced')),
      button({ id: 'account-notice-close', label: t('account.close'), onClick: dismiss })], 'account-session-replaced');
    window.dispatchEvent(new CustomEvent('kelvo-account-changed'));
  });
}
