// The Settings page's account section signed out, in the language the run stored: the
// cloud history switch stays off, cannot be turned on and says why; a connect code the
// service does not know is answered beside the code field, in words about the code; the
// state's label is in the page's language. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, text } from './driver_kit.js';

async function run() {
  const seen = {};
  setLocale((await invoke('e2e_given', {})).locale);
  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  await waitFor(() => byTestId('account-state')()?.dataset.state === 'guest', 'the guest state');
  seen.label = document.querySelector('label[for="account-row"]')?.textContent;

  const cloud = byTestId('account-cloud-switch')();
  seen.cloud = { checked: cloud.checked, disabled: cloud.disabled,
    hint: document.getElementById('account-cloud-switch-hint')?.textContent };
  cloud.click();
  seen.cloud.checkedAfterClick = cloud.checked;
  seen.cloud.storedAfter = (await invoke('get_kelvo_account_panel_state', {})).cloudHistoryEnabled;
  seen.cloud.notice = text(document, 'account-notice');

  const code = byTestId('account-connect-code')();
  code.value = 'WRONG-CODE-1';
  code.dispatchEvent(new Event('input'));
  byTestId('account-connect-submit')().click();
  const error = await waitFor(byTestId('account-connect-error'), 'the connect code refusal');
  seen.code = { text: error.textContent, code: error.dataset.code,
    besideField: byTestId('account-connect-code')().closest('.field-row').contains(error),
    sectionError: Boolean(byTestId('account-error')()) };
  seen.pageText = byTestId('page-settings')().innerText;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e),
    html: (document.querySelector('[data-testid="settings-section-account"]') || document.body).innerHTML.slice(0, 3000) } }));
