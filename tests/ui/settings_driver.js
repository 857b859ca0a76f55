// The Settings page: an emptied or mistyped number is refused beside its field and not
// saved; a good one is saved on leaving the field; the built-in values are spelled
// out; the storage knobs sit under "Advanced" in seconds and MB, saved as the core's
// milliseconds and bytes; the page's text in both languages. Reports through
// "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';

// Types `value` into the field and leaves it, as a user would.
function typeAndLeave(input, value) {
  input.focus();
  input.value = value;
  input.dispatchEvent(new Event('input'));
  input.dispatchEvent(new Event('change'));
  input.blur();
}

async function run() {
  const seen = {};
  setLocale('en');  // the language this user chose at the first run
  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  const field = await waitFor(byTestId('setting-max-versions'), 'the versions field');
  const before = await invoke('get_settings_preferences', {});
  seen.cases = [];
  for (const value of ['', 'abc', '12.5']) {
    typeAndLeave(field, value);
    const status = await waitFor(() => {
      const s = document.querySelector('[data-testid="status-max-versions"]');
      return s && s.dataset.state === 'error' ? s : null;
    }, `the refusal of "${value}"`);
    const row = field.closest('.field-row');
    seen.cases.push({ value, message: status.textContent, besideField: row.contains(status),
      stored: (await invoke('get_settings_preferences', {})).maxVersionsPerFile });
  }
  seen.before = before.maxVersionsPerFile;
  typeAndLeave(field, '50');
  seen.saved = await waitFor(() => {
    const s = document.querySelector('[data-testid="status-max-versions"]');
    return s && s.dataset.state === 'ok' ? s.textContent : null;
  }, 'the saved confirmation');
  seen.storedAfter = (await invoke('get_settings_preferences', {})).maxVersionsPerFile;

  // A number of a section saved on its own, the others kept.
  const tier = document.querySelector('[data-testid="setting-adaptive-tier1-max-versions"]');
  typeAndLeave(tier, '30');
  await waitFor(() => document.querySelector('[data-testid="status-adaptive-tier1-max-versions"]')?.dataset.state === 'ok',
    'the tier save');
  seen.adaptive = (await invoke('get_settings_preferences', {})).adaptiveSnapshot;

  // AI summaries: off on a fresh data root, with what they send and where said beside
  // the switch. Signed out there is no account to write them: the switch stays off and
  // cannot be turned on, and its line says to sign in (no monthly count of no account).
  const ai = document.getElementById('setting-ai-summary-enabled');
  await waitFor(() => byTestId('ai-usage')()?.dataset.signedIn === 'false', 'the account read by the AI section');
  seen.ai = { onAtFirst: ai.checked, hint: document.getElementById('setting-ai-summary-enabled-hint')?.textContent,
    storedAtFirst: (await invoke('get_settings_preferences', {})).aiVersionSummaryEnabled,
    disabled: ai.disabled, usage: { en: text(document, 'ai-usage') } };
  ai.click();
  seen.ai.checkedAfterClick = ai.checked;
  seen.ai.storedAfter = (await invoke('get_settings_preferences', {})).aiVersionSummaryEnabled;

  // Local retention hours act on nothing: the page does not offer them.
  seen.retentionHours = Boolean(document.getElementById('setting-retention-hours'));
  seen.sizeRule = { en: document.getElementById('setting-adaptive-min-size-change-percent-hint')?.textContent };

  // A time in seconds is stored in milliseconds, and shown back in seconds.
  const interval = document.querySelector('[data-testid="setting-adaptive-min-interval-ms-local"]');
  typeAndLeave(interval, '3.5');
  await waitFor(() => document.querySelector('[data-testid="status-adaptive-min-interval-ms-local"]')?.dataset.state === 'ok',
    'the interval save');
  seen.interval = { stored: (await invoke('get_settings_preferences', {})).adaptiveSnapshot.minIntervalMsLocal,
    shown: interval.value, unit: interval.parentElement.querySelector('.unit')?.textContent };
  const minSize = document.querySelector('[data-testid="setting-delta-min-file-mib"]');
  seen.minSize = { stored: (await invoke('get_settings_preferences', {})).deltaMinFileBytes, shown: minSize.value,
    unit: minSize.parentElement.querySelector('.unit')?.textContent };

  // The storage knobs are under the Advanced heading; the everyday ones are not.
  const advanced = byTestId('settings-advanced')();
  const under = (id) => Boolean(advanced && advanced.contains(byTestId(`settings-section-${id}`)()));
  seen.advanced = { heading: advanced?.querySelector('.settings-group-title')?.textContent,
    delta: under('delta'), adaptive: under('adaptive'), retention: under('retention'), general: under('general') };
  // What the page shows, in each language (the page is drawn anew in Korean).
  advanced.scrollIntoView({ block: 'start' });
  await invoke('e2e_screenshot', { name: 'settings-advanced-en' });
  const pageText = () => byTestId('page-settings')().innerText;
  seen.text = { en: pageText() };
  setLocale('ko');
  await waitFor(() => byTestId('settings-advanced')()?.querySelector('.settings-group-title')?.textContent === '고급',
    'the Korean settings');
  seen.text.ko = pageText();
  seen.ai.usage.ko = text(document, 'ai-usage');
  seen.sizeRule.ko = document.getElementById('setting-adaptive-min-size-change-percent-hint')?.textContent;
  setLocale('en');
  await waitFor(() => byTestId('settings-advanced')()?.querySelector('.settings-group-title')?.textContent === 'Advanced',
    'the English settings');

  seen.saveButtons = document.querySelectorAll('[data-testid^="save-"]').length;
  seen.notes = {
    tier1Window: text(document, 'setting-adaptive-tier1-window-ms-note'),
    tier1Label: document.querySelector('label[for="setting-adaptive-tier1-window-ms"]').textContent,
    localInterval: text(document, 'setting-adaptive-min-interval-ms-local-note'),
    webdavInterval: text(document, 'setting-adaptive-min-interval-ms-webdav-note'),
    tier1Max: text(document, 'setting-adaptive-tier1-max-versions-note'),
  };
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: (document.querySelector('[data-testid="settings-body"]') || document.body).innerHTML.slice(0, 3000) } }));
