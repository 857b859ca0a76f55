// The Settings page's Live Guard section: it says that Live Guard does not run here and
// that it cannot be switched on from the page (its two switches shown, not offered),
// and the preferences the commands store are changed and read back: the keeping style
// with its timing, the largest size, the staging folder (a relative path refused with
// a sentence, the stored one kept). Korean, then English. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, until, byTestId, text } from './driver_kit.js';
import { reportRun } from './history_kit.js';

const inSection = (id) => () => document.querySelector(`[data-testid="settings-section-live-guard"] [data-testid="${id}"]`);
const prefs = () => invoke('get_settings_preferences', {});

function change(input, value) {
  input.value = value;
  input.dispatchEvent(new Event('change'));
}

async function settled(id) {
  return waitFor(() => {
    const s = inSection(id)();
    return s && (s.dataset.state === 'ok' || s.dataset.state === 'error') ? s : null;
  }, `the outcome of ${id}`);
}

reportRun(async (seen) => {
  const given = await invoke('e2e_given', {});
  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  const section = await waitFor(byTestId('settings-section-live-guard'), 'the Live Guard section');
  await waitFor(() => text(section, 'live-guard-timing'), 'the timing');
  seen.ko = {
    running: text(section, 'live-guard-running'),
    rule: text(section, 'live-guard-rule'),
    timing: text(section, 'live-guard-timing'),
    switches: ['setting-live-guard', 'setting-live-guard-unsaved'].map((id) => ({
      checked: inSection(id)().checked, disabled: inSection(id)().disabled })),
  };

  change(inSection('setting-live-guard-preset')(), 'protection');
  await settled('status-live-guard-preset');
  seen.preset = (await prefs()).liveGuardComfortPreset;
  seen.timing = await waitFor(() => {
    const s = text(section, 'live-guard-timing');
    return s && s !== seen.ko.timing ? s : null;
  }, 'the new timing');

  change(inSection('setting-live-guard-max-mb')(), '5');
  await settled('status-live-guard-max-mb');
  seen.maxBytes = (await prefs()).liveGuardMaxCheckpointBytes;

  change(inSection('setting-live-guard-staging')(), given.staging);
  await settled('status-live-guard-staging');
  seen.staging = (await prefs()).liveGuardStagingRoot;
  change(inSection('setting-live-guard-staging')(), 'relative/folder');
  const refusal = await settled('status-live-guard-staging');
  seen.refusal = { state: refusal.dataset.state, text: refusal.textContent };
  await waitFor(() => inSection('setting-live-guard-staging')().value === seen.staging, 'the stored folder shown again');
  seen.stagingAfterRefusal = (await prefs()).liveGuardStagingRoot;
  seen.fieldAfterRefusal = inSection('setting-live-guard-staging')().value;
  // A folder that does not exist is the core's refusal, said as a sentence.
  change(inSection('setting-live-guard-staging')(), `${given.staging}/missing`);
  const missing = await settled('status-live-guard-staging');
  seen.missing = { state: missing.dataset.state, text: missing.textContent };
  seen.stagingAfterMissing = (await prefs()).liveGuardStagingRoot;

  setLocale('en');
  const again = await waitFor(byTestId('settings-section-live-guard'), 'the section in English');
  await until(async () => text(again, 'live-guard-timing'), 'the English timing');
  seen.en = {
    title: again.querySelector('.section-title').textContent,
    rule: text(again, 'live-guard-rule'),
    timing: text(again, 'live-guard-timing'),
    preset: inSection('setting-live-guard-preset')().selectedOptions[0].textContent,
  };
});
