// The Settings page's Live Guard section: what Live Guard does, that it does not run
// here, its two switches as stored (this interface cannot switch Live Guard on or off:
// set_live_guard_enabled and set_live_guard_unsaved_protection_enabled change nothing,
// so the switches are shown, not offered), and the preferences the commands do store:
// the keeping style (set_live_guard_comfort_preset, with its timing from
// get_live_guard_background_timing), the largest size kept
// (set_live_guard_max_checkpoint_bytes) and the staging folder
// (set_live_guard_staging_root). Each change is read back from the stored settings.
import { invoke, errorText } from '../core.js';
import { t, formatDuration } from '../i18n.js';
import { h, clear } from '../dom.js';
import { statusLine } from './parts.js';
import { toggleField, selectField, numberField, textField, section } from './form_fields.js';
import '../texts/settings_live_guard.js';

const MB = 1024 * 1024;
const PRESETS = ['balanced', 'protection', 'large_file'];

export function liveGuardSection() {
  let alive = true;
  const timing = h('p', { class: 'field-note', 'data-testid': 'live-guard-timing' });
  const rowStatus = (row, testid) => {
    const status = statusLine(testid);
    row.querySelector('.field-control').append(status.el);
    return status;
  };

  const enabled = toggleField({ id: 'setting-live-guard', label: t('liveGuard.enabled'), hint: t('liveGuard.enabledHint') });
  const unsaved = toggleField({ id: 'setting-live-guard-unsaved', label: t('liveGuard.unsaved'),
    hint: t('liveGuard.unsavedHint') });
  enabled.input.disabled = true;
  unsaved.input.disabled = true;

  let presetStatus = null;
  const preset = selectField({ id: 'setting-live-guard-preset', label: t('liveGuard.preset'),
    hint: t('liveGuard.presetHint'),
    options: PRESETS.map((p) => ({ value: p, label: t(`liveGuard.preset.${p}`) })),
    onChange: (value) => save(presetStatus, preset.input,
      () => invoke('set_live_guard_comfort_preset', { preset: value })) });
  presetStatus = rowStatus(preset.row, 'status-live-guard-preset');
  preset.row.querySelector('.field-control').append(timing);

  let bytesStatus = null;
  const bytes = numberField({ id: 'setting-live-guard-max-mb', label: t('liveGuard.maxBytes'),
    hint: t('liveGuard.maxBytesHint'), unit: t('liveGuard.unit.mb'), max: 16384,
    onCommit: (r) => {
      if (!r.ok) { bytesStatus.invalid(r.error); return; }
      save(bytesStatus, bytes.input,
        () => invoke('set_live_guard_max_checkpoint_bytes', { maxBytes: r.value === 0 ? null : r.value * MB }));
    } });
  bytesStatus = rowStatus(bytes.row, 'status-live-guard-max-mb');

  let stagingStatus = null;
  const staging = textField({ id: 'setting-live-guard-staging', label: t('liveGuard.staging'),
    hint: t('liveGuard.stagingHint'), placeholder: t('liveGuard.stagingPlaceholder'),
    onCommit: (value) => {
      const path = value.trim();
      if (path && !path.startsWith('/')) {
        // Refused here, with the stored folder shown again: nothing is sent.
        stagingStatus.invalid(t('liveGuard.stagingRelative'));
        reload().catch(() => {});
        return;
      }
      save(stagingStatus, staging.input, () => invoke('set_live_guard_staging_root', { path: path || null }),
        { path_not_found: 'liveGuard.stagingMissing', invalid_path: 'liveGuard.stagingNotFolder',
          invalid_input: 'liveGuard.stagingRelative' });
    } });
  stagingStatus = rowStatus(staging.row, 'status-live-guard-staging');

  const loadStatus = statusLine('live-guard-load');
  const el = section({ id: 'live-guard', title: t('liveGuard.title'), lead: t('liveGuard.lead'), rows: [
    h('p', { class: 'section-lead', 'data-testid': 'live-guard-running' }, t('liveGuard.running')),
    h('p', { class: 'section-lead', 'data-testid': 'live-guard-rule' }, t('liveGuard.rule')),
    enabled.row, unsaved.row, preset.row, bytes.row, staging.row, loadStatus.el,
  ] });

  function show(prefs, time) {
    enabled.set(prefs.liveGuardEnabled);
    unsaved.set(prefs.liveGuardUnsavedProtectionEnabled);
    preset.set(PRESETS.includes(prefs.liveGuardComfortPreset) ? prefs.liveGuardComfortPreset : 'balanced');
    const max = prefs.liveGuardMaxCheckpointBytes;
    bytes.set(max ? String(Math.round(Number(max) / MB)) : '0');
    staging.set(prefs.liveGuardStagingRoot || '');
    clear(timing);
    if (time) {
      timing.textContent = t('liveGuard.timing',
        { tick: formatDuration(time.tickMs), stable: formatDuration(time.tickStableMs) });
    }
  }

  async function reload() {
    const [prefs, time] = await Promise.all([invoke('get_settings_preferences'),
      invoke('get_live_guard_background_timing').catch(() => null)]);
    if (alive) show(prefs, time);
  }

  // Sends one change, then shows what is stored (a refused change shows the stored value again).
  // `sentences`: a failure's code → the text that says it for this field.
  async function save(status, input, send, sentences = {}) {
    status.busy();
    input.disabled = true;
    let failure = null;
    try { await send(); } catch (e) { failure = e; }
    try { await reload(); } catch (_) { /* the failure below says enough */ }
    if (!alive) return;
    input.disabled = false;
    const known = failure !== null ? sentences[errorText(failure)] : null;
    if (known) status.invalid(t(known));
    else if (failure !== null) status.error(t('settings.status.error'), failure);
    else status.ok();
  }

  reload().catch((e) => { if (alive) loadStatus.error(t('liveGuard.loadError'), e); });
  return { el, dispose() { alive = false; } };
}
