// The Settings page's account section: a guest signs in through the program's own
// sign-in window on the hub's page, the section then shows the cloud history with its
// quota; a link from outside is asked about first and a "No" changes nothing; signing
// out asks first. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, text } from './driver_kit.js';

const stateIs = (want) => () => {
  const s = byTestId('account-state')();
  return s && s.dataset.state === want ? s : null;
};

async function run() {
  const seen = {};
  setLocale('en');
  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  seen.before = (await waitFor(stateIs('guest'), 'the guest state')).textContent;

  (await waitFor(byTestId('account-sign-in'), 'the sign-in button')).click();
  seen.signedIn = (await waitFor(stateIs('cloud_active'), 'the signed-in state')).textContent;
  seen.quota = await waitFor(() => text(document, 'account-quota'), 'the quota');
  seen.notice = text(document, 'account-notice');
  // Signed in, the AI summaries can be switched on and count this month's use.
  seen.aiUsage = await waitFor(() => (byTestId('ai-usage')()?.dataset.signedIn === 'true'
    && !byTestId('setting-ai-summary-enabled')().disabled ? text(document, 'ai-usage') : null), 'the AI switch enabled');

  // A link from outside, as a second launch hands it over: asked first.
  await window.__KELVO__.emit('deep-link://new-url', ['kelvo://account/logout']);
  const question = await waitFor(byTestId('account-link-question'), 'the question');
  seen.question = question.textContent;
  seen.kind = question.dataset.kind;
  byTestId('account-link-no')().click();
  await waitFor(() => !byTestId('account-link-confirm')(), 'the question to go');
  seen.afterNo = (await invoke('get_kelvo_account_panel_state', {})).accountState;

  byTestId('account-sign-out')().click();
  seen.ask = (await waitFor(byTestId('account-sign-out-ask'), 'the confirmation')).textContent;
  byTestId('account-sign-out-confirm')().click();
  seen.signedOut = (await waitFor(stateIs('guest'), 'the signed-out state')).textContent;
  seen.hasToken = (await invoke('get_kelvo_account_panel_state', {})).hasToken;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e),
    html: (document.querySelector('[data-testid="settings-section-account"]') || document.body).innerHTML.slice(0, 3000) } }));
