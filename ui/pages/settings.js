// Settings: reads get_settings_preferences and offers the language, launch at login,
// where the history is stored (its own module, settings_storage.js), version keeping,
// delta storage, adaptive snapshots, AI summaries and the Figma connection (its own
// module, settings_figma.js). There is one way
// of saving: every control applies its change at once (switches and choices when
// flipped, number and text fields when the user leaves them or presses Enter), then
// the settings are read again and the control shows what the core stored, with a short
// "Saved" beside it (or a note when the core adjusted the value). A number field that
// is empty or not a number is refused beside the field and nothing is sent. Controls
// of one section that the core stores together send the section's stored values with
// the one change. Failures stay inline, with the core's error code.
//
// The knobs of how versions are stored (space saving, when a save becomes a version)
// sit under the "Advanced" heading, in a designer's words and units: times in seconds,
// minutes or hours and sizes in MB, each turned into the core's milliseconds and bytes
// when sent; the stored keys and values are the core's own.

import { invoke } from '../core.js';
import { t, stageText, getLocale, formatDuration, formatNumber } from '../i18n.js';
import { h, clear } from '../dom.js';
import { pageHeader, errorBox, statusLine } from './parts.js';
import { toggleField, selectField, numberField, textField, section, button, fieldRow, U32_MAX } from './form_fields.js';
import { storageSection } from './settings_storage.js';
import { accountSection } from './settings_account.js';
import { aboutSection } from './settings_about.js';
import { figmaSection } from './settings_figma.js';
import { liveGuardSection } from './settings_live_guard.js';
import { autorecoverSection } from './settings_autorecover.js';
import { pluginsSection } from './settings_plugins.js';

const MIB = 1048576;
const SAVED_SHOWN_MS = 2500;

const CHUNKING_MODES = ['auto', 'fastcdc_v1', 'fixed_4m'];
const PRESETS = ['balanced', 'conservative', 'aggressive_skip'];

// What each preset uses when a number is left at 0 (the capture gate's table); a
// WebDAV drive waits at least 15 s between versions.
const PRESET_VALUES = {
  balanced: { interval: 2000, change: 5, duplicate: 5000 },
  conservative: { interval: 5000, change: 2, duplicate: 3000 },
  aggressive_skip: { interval: 20000, change: 8, duplicate: 10000 },
};

// The milliseconds of one unit a time is shown in.
const TIME_UNITS = { seconds: 1000, minutes: 60000, hours: 3600000 };

// The adaptive snapshot record's numbers, in the core's key order, with the unit they
// are shown in and their built-in value as stored (for the preset chosen).
const ADAPTIVE_NUMBERS = [
  { key: 'minIntervalMsLocal', unit: 'seconds', builtIn: (p) => p.interval },
  { key: 'minIntervalMsWebdav', unit: 'seconds', builtIn: (p) => Math.max(p.interval, 15000) },
  { key: 'minSizeChangePercent', unit: 'percent', builtIn: (p) => p.change },
  { key: 'duplicateFingerprintWindowMs', unit: 'seconds', builtIn: (p) => p.duplicate },
  { key: 'tier1WindowMs', unit: 'minutes', builtIn: () => 900000 },
  { key: 'tier1MaxVersions', unit: 'versions', builtIn: () => 24 },
  { key: 'tier2WindowMs', unit: 'hours', builtIn: () => 86400000 },
  { key: 'tier2MaxVersions', unit: 'versions', builtIn: () => 48 },
];

// A stored number as its field shows it, and back (times: milliseconds ↔ the unit).
function shownNumber(unit, stored) {
  const per = TIME_UNITS[unit];
  if (!per || typeof stored !== 'number') return stored;
  return Math.round((stored / per) * 1000) / 1000;
}
function storedNumber(unit, shown) {
  const per = TIME_UNITS[unit];
  return per ? Math.round(shown * per) : shown;
}
const ADAPTIVE_ORDER = ['enabled', 'preset', 'minIntervalMsLocal', 'minIntervalMsWebdav', 'minSizeChangePercent',
  'duplicateFingerprintWindowMs', 'tieredGcEnabled', 'tier1WindowMs', 'tier1MaxVersions', 'tier2WindowMs',
  'tier2MaxVersions'];

function kebab(key) {
  return key.replace(/([a-z0-9])([A-Z])/g, '$1-$2').toLowerCase();
}

// Bytes as the megabytes (of 1024 × 1024 bytes, as every size on the pages) of the field.
function mbText(bytes) {
  const mb = Number(bytes) / MIB;
  return String(Math.round(mb * 100) / 100);
}

// "psd, .TIF ai" → ["psd", ".TIF", "ai"]; the core does the normalising.
function parseExtensions(text) {
  return text.split(/[\s,;]+/).map((s) => s.trim()).filter(Boolean);
}

function sameValue(a, b) {
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => v === b[i]);
  }
  return a === b;
}

// A built-in value (as stored) in words: "2 seconds", "15 minutes", "5%", "24 versions".
function unitValue(unit, n) {
  if (TIME_UNITS[unit]) return formatDuration(n);
  if (unit === 'percent') return `${formatNumber(n)}%`;
  return `${formatNumber(n)} ${t(`settings.unit.${unit}`)}`;
}

// The status line of one control, placed in its row; "Saved" fades after a moment.
function rowStatus(row, testid) {
  const status = statusLine(testid);
  row.querySelector('.field-control').append(status.el);
  let timer = null;
  const okOnce = status.ok;
  status.ok = (text) => {
    okOnce(text);
    clearTimeout(timer);
    timer = setTimeout(() => { if (status.el.dataset.state === 'ok') status.clear(); }, SAVED_SHOWN_MS);
  };
  return status;
}

export function mount(root, ctx) {
  let alive = true;
  let storage = null;
  let account = null;
  let about = null;
  let figma = null;
  let liveGuard = null;
  let autorecover = null;
  let plugins = null;
  const aiListeners = [];
  const body = h('div', { class: 'settings-body', 'data-testid': 'settings-body' });
  root.append(pageHeader({ title: t('settings.title'), subtitle: t('settings.subtitle') }), body);

  async function readPrefs() {
    const prefs = await invoke('get_settings_preferences');
    if (!prefs || typeof prefs !== 'object') throw new Error('invalid_reply');
    return prefs;
  }

  // Runs a save, then re-reads the settings and lets the control show them.
  // `apply(prefs)` fills the control and returns true when the stored value matches
  // what was sent.
  async function saveAndReread(status, send, apply) {
    status.busy();
    let saveError = null;
    try {
      await send();
    } catch (e) {
      saveError = e;
    }
    let prefs = null;
    try {
      prefs = await readPrefs();
    } catch (e) {
      if (!alive) return;
      if (saveError) status.error(t('settings.status.error'), saveError);
      else status.error(t('settings.loadError'), e);
      return;
    }
    if (!alive) return;
    const matches = apply(prefs);
    if (saveError) status.error(t('settings.status.error'), saveError);
    else if (matches === false) status.note(t('settings.status.adjusted'));
    else status.ok();
  }

  // A number field that saves itself: refused beside the field when it does not read
  // as a number (nothing is sent), else `send(value)` and the stored value shown.
  function savingNumber(options, { send, stored }) {
    const testid = `status-${options.id.replace(/^setting-/, '')}`;
    let status = null;
    const field = numberField({ ...options, onCommit: (r) => {
      if (!r.ok) { status.invalid(r.error); return; }
      field.input.disabled = true;
      saveAndReread(status, () => send(r.value), (p) => {
        field.input.disabled = false;
        field.set(options.shown ? options.shown(stored(p)) : stored(p));
        return options.sent ? options.sent(stored(p), r.value) : stored(p) === r.value;
      });
    } });
    status = rowStatus(field.row, testid);
    return field;
  }

  // --- general -------------------------------------------------------------------
  function generalSection(prefs) {
    let localeStatus = null;
    const language = selectField({
      id: 'setting-ui-locale', label: t('settings.language'), hint: t('settings.languageHint'),
      options: [{ value: 'ko', label: '한국어' }, { value: 'en', label: 'English' }],
      onChange: async (value) => {
        language.input.disabled = true;
        localeStatus.busy();
        try {
          await invoke('set_ui_locale', { locale: value });
        } catch (e) {
          if (!alive) return;
          language.input.disabled = false;
          language.set(getLocale());
          localeStatus.error(t('settings.status.error'), e);
          return;
        }
        // Re-renders the whole interface in the new language.
        ctx.adoptLocale(value);
        if (alive) { language.input.disabled = false; localeStatus.ok(); }
      },
    });
    language.set(typeof prefs.uiLocale === 'string' ? prefs.uiLocale : getLocale());
    localeStatus = rowStatus(language.row, 'status-ui-locale');

    let launchStatus = null;
    const launch = toggleField({
      id: 'setting-launch-at-login', label: t('settings.launchAtLogin'), hint: stageText('settings.launchAtLoginHint'),
      onChange: (enabled) => {
        launch.input.disabled = true;
        saveAndReread(launchStatus,
          () => invoke('set_launch_at_login', { enabled }),
          (p) => { launch.set(p.launchAtLogin); launch.input.disabled = false; return p.launchAtLogin === enabled; });
      },
    });
    launch.set(prefs.launchAtLogin);
    launchStatus = rowStatus(launch.row, 'status-launch-at-login');

    return section({ id: 'general', title: t('settings.general'), rows: [language.row, launch.row] });
  }

  // --- version keeping -----------------------------------------------------------
  // The stored local retention hours (set_local_retention_hours) are not offered: no
  // part of KELVO removes versions by their age, so a field for it would promise what
  // nothing does.
  function retentionSection(prefs) {
    const maxVersions = savingNumber({
      id: 'setting-max-versions', label: t('settings.maxVersions'), hint: t('settings.maxVersionsHint'),
      unit: t('settings.unit.versions'),
    }, { send: (value) => invoke('set_max_versions_per_file', { value }), stored: (p) => p.maxVersionsPerFile });
    maxVersions.set(prefs.maxVersionsPerFile);
    return section({ id: 'retention', title: t('settings.retention'), rows: [maxVersions.row] });
  }

  // --- delta storage -------------------------------------------------------------
  function deltaSection(prefs) {
    let stored = prefs;
    // The whole policy as stored, with one member changed.
    const payloadWith = (key, value) => ({
      remoteUploadEnabled: stored.deltaRemoteUploadEnabled,
      localHistoryEnabled: stored.deltaLocalHistoryEnabled,
      minFileBytes: stored.deltaMinFileBytes,
      extensionAllowlist: stored.deltaExtensionAllowlist || [],
      fullSnapshotEveryNVersions: stored.deltaFullSnapshotEveryNVersions,
      chunkingMode: stored.deltaChunkingMode,
      [key]: value,
    });
    const PREF_OF = {
      remoteUploadEnabled: 'deltaRemoteUploadEnabled', localHistoryEnabled: 'deltaLocalHistoryEnabled',
      minFileBytes: 'deltaMinFileBytes', extensionAllowlist: 'deltaExtensionAllowlist',
      fullSnapshotEveryNVersions: 'deltaFullSnapshotEveryNVersions', chunkingMode: 'deltaChunkingMode',
    };
    // Saves one member; `show(p)` puts the stored value back into its control.
    function save(status, key, value, control, show) {
      if (control) control.disabled = true;
      saveAndReread(status, () => invoke('set_delta_preferences', { payload: payloadWith(key, value) }), (p) => {
        stored = p;
        if (control) control.disabled = false;
        show(p);
        return sameValue(p[PREF_OF[key]], value);
      });
    }

    const statuses = {};
    const local = toggleField({ id: 'setting-delta-local-history', label: t('settings.delta.local'),
      onChange: (on) => save(statuses.local, 'localHistoryEnabled', on, local.input,
        (p) => local.set(p.deltaLocalHistoryEnabled)) });
    const remote = toggleField({ id: 'setting-delta-remote-upload', label: t('settings.delta.remote'),
      onChange: (on) => save(statuses.remote, 'remoteUploadEnabled', on, remote.input,
        (p) => remote.set(p.deltaRemoteUploadEnabled)) });
    const minSize = numberField({ id: 'setting-delta-min-file-mib', label: t('settings.delta.minSize'),
      hint: t('settings.delta.minSizeHint'), unit: t('settings.unit.mb'), decimals: true, max: 1e9,
      onCommit: (r) => {
        if (!r.ok) { statuses.minSize.invalid(r.error); return; }
        const bytes = Math.round(r.value * MIB);
        save(statuses.minSize, 'minFileBytes', bytes, minSize.input, (p) => minSize.set(mbText(p.deltaMinFileBytes)));
      } });
    const extensions = textField({ id: 'setting-delta-extensions', label: t('settings.delta.extensions'),
      hint: t('settings.delta.extensionsHint'), placeholder: 'psd, ai, indd',
      onCommit: (text) => save(statuses.extensions, 'extensionAllowlist', parseExtensions(text), extensions.input,
        (p) => extensions.set((p.deltaExtensionAllowlist || []).join(', '))) });
    const fullEvery = numberField({ id: 'setting-delta-full-snapshot-every', label: t('settings.delta.fullEvery'),
      hint: t('settings.delta.fullEveryHint'), unit: t('settings.unit.everyN'),
      onCommit: (r) => {
        if (!r.ok) { statuses.fullEvery.invalid(r.error); return; }
        save(statuses.fullEvery, 'fullSnapshotEveryNVersions', r.value, fullEvery.input,
          (p) => fullEvery.set(p.deltaFullSnapshotEveryNVersions));
      } });
    const mode = selectField({ id: 'setting-delta-chunking-mode', label: t('settings.delta.mode'),
      options: CHUNKING_MODES.map((m) => ({ value: m, label: t(`settings.delta.mode.${m}`) })),
      onChange: (value) => save(statuses.mode, 'chunkingMode', value, mode.input, (p) => mode.set(p.deltaChunkingMode)) });

    statuses.local = rowStatus(local.row, 'status-delta-local-history');
    statuses.remote = rowStatus(remote.row, 'status-delta-remote-upload');
    statuses.minSize = rowStatus(minSize.row, 'status-delta-min-file-mib');
    statuses.extensions = rowStatus(extensions.row, 'status-delta-extensions');
    statuses.fullEvery = rowStatus(fullEvery.row, 'status-delta-full-snapshot-every');
    statuses.mode = rowStatus(mode.row, 'status-delta-chunking-mode');

    local.set(prefs.deltaLocalHistoryEnabled);
    remote.set(prefs.deltaRemoteUploadEnabled);
    minSize.set(mbText(prefs.deltaMinFileBytes));
    extensions.set((prefs.deltaExtensionAllowlist || []).join(', '));
    fullEvery.set(prefs.deltaFullSnapshotEveryNVersions);
    mode.set(prefs.deltaChunkingMode);

    return section({ id: 'delta', title: t('settings.delta'), lead: t('settings.deltaLead'), level: 3,
      rows: [local.row, remote.row, minSize.row, extensions.row, fullEvery.row, mode.row] });
  }

  // --- adaptive snapshots --------------------------------------------------------
  function adaptiveSection(prefs) {
    let stored = prefs.adaptiveSnapshot || {};
    const presetValues = () => PRESET_VALUES[String(stored.preset || '').trim().toLowerCase()] || PRESET_VALUES.balanced;
    // The whole record as stored, in the core's key order, with one member changed.
    const payloadWith = (key, value) => {
      const out = {};
      for (const k of ADAPTIVE_ORDER) out[k] = k === key ? value : stored[k];
      return out;
    };
    function save(status, key, value, control, show) {
      if (control) control.disabled = true;
      saveAndReread(status, () => invoke('set_adaptive_snapshot_preferences', { payload: payloadWith(key, value) }), (p) => {
        stored = p.adaptiveSnapshot || {};
        if (control) control.disabled = false;
        show(stored);
        for (const n of Object.values(numbers)) n.refreshNote();
        return sameValue(stored[key], value);
      });
    }

    const statuses = {};
    const enabled = toggleField({ id: 'setting-adaptive-enabled', label: t('settings.adaptive.enabled'),
      onChange: (on) => save(statuses.enabled, 'enabled', on, enabled.input, (a) => enabled.set(a.enabled)) });
    const preset = selectField({ id: 'setting-adaptive-preset', label: t('settings.adaptive.preset'),
      options: PRESETS.map((p) => ({ value: p, label: t(`settings.adaptive.preset.${p}`) })),
      onChange: (value) => save(statuses.preset, 'preset', value, preset.input, (a) => preset.set(a.preset)) });
    const tiered = toggleField({ id: 'setting-adaptive-tiered-gc-enabled', label: t('settings.adaptive.tieredGcEnabled'),
      onChange: (on) => save(statuses.tiered, 'tieredGcEnabled', on, tiered.input, (a) => tiered.set(a.tieredGcEnabled)) });
    statuses.enabled = rowStatus(enabled.row, 'status-adaptive-enabled');
    statuses.preset = rowStatus(preset.row, 'status-adaptive-preset');
    statuses.tiered = rowStatus(tiered.row, 'status-adaptive-tiered-gc-enabled');

    const numbers = {};
    for (const { key, unit, builtIn } of ADAPTIVE_NUMBERS) {
      const id = `setting-adaptive-${kebab(key)}`;
      const field = numberField({
        id, label: t(`settings.adaptive.${key}`), hint: t(`settings.adaptive.${key}Hint`),
        unit: t(`settings.unit.${unit}`), decimals: Boolean(TIME_UNITS[unit]),
        max: TIME_UNITS[unit] ? Math.floor(U32_MAX / TIME_UNITS[unit]) : U32_MAX,
        // The built-in value in a sentence, and whether it is the one in use.
        note: (v) => {
          const standard = unitValue(unit, builtIn(presetValues()));
          return t(v === 0 ? 'settings.builtInNow' : 'settings.builtIn', { value: standard });
        },
        onCommit: (r) => {
          if (!r.ok) { statuses[key].invalid(r.error); return; }
          save(statuses[key], key, storedNumber(unit, r.value), field.input, (a) => field.set(shownNumber(unit, a[key])));
        },
      });
      numbers[key] = field;
      statuses[key] = rowStatus(field.row, `status-adaptive-${kebab(key)}`);
    }

    enabled.set(stored.enabled);
    preset.set(stored.preset);
    tiered.set(stored.tieredGcEnabled);
    for (const { key, unit } of ADAPTIVE_NUMBERS) numbers[key].set(shownNumber(unit, stored[key]));

    const rows = [enabled.row, preset.row,
      numbers.minIntervalMsLocal.row, numbers.minIntervalMsWebdav.row,
      numbers.minSizeChangePercent.row, numbers.duplicateFingerprintWindowMs.row,
      tiered.row,
      numbers.tier1WindowMs.row, numbers.tier1MaxVersions.row,
      numbers.tier2WindowMs.row, numbers.tier2MaxVersions.row];
    return section({ id: 'adaptive', title: t('settings.adaptive'), lead: t('settings.adaptiveLead'), level: 3, rows });
  }

  // --- AI summaries --------------------------------------------------------------
  // The summaries are written by the KELVO account service: signed out, the switch
  // stays off and says so, and no monthly count is shown (there is no account behind it).
  function aiSection(prefs) {
    let status = null;
    let signedIn = false;
    let stored = prefs;
    const usage = h('p', { class: 'field-note', 'data-testid': 'ai-usage' });
    const fill = () => {
      toggle.set(signedIn && stored.aiVersionSummaryEnabled);
      toggle.input.disabled = !signedIn;
      usage.textContent = signedIn
        ? t('settings.ai.usage', {
          used: formatNumber(stored.aiVersionSummaryMonthlyUsed ?? 0),
          limit: formatNumber(stored.aiVersionSummaryMonthlyLimit ?? 0),
        })
        : t('settings.ai.needsSignIn');
      usage.dataset.signedIn = String(signedIn);
    };
    const toggle = toggleField({
      id: 'setting-ai-summary-enabled', label: t('settings.ai.enabled'), hint: t('settings.ai.hint'),
      onChange: (enabled) => {
        toggle.input.disabled = true;
        saveAndReread(status,
          () => invoke('set_ai_version_summary_enabled', { enabled }),
          (p) => {
            stored = p;
            fill();
            return p.aiVersionSummaryEnabled === enabled;
          });
      },
    });
    const readAccount = async () => {
      try {
        const panel = await invoke('get_kelvo_account_panel_state');
        signedIn = Boolean(panel && panel.hasToken);
      } catch {
        signedIn = false;
      }
      if (!alive) return;
      try {
        stored = await readPrefs();
      } catch { /* the values read with the page stand */ }
      if (alive) fill();
    };
    fill();
    toggle.input.disabled = true;  // until the account is known
    readAccount();
    window.addEventListener('kelvo-account-changed', readAccount);
    aiListeners.push(() => window.removeEventListener('kelvo-account-changed', readAccount));
    status = rowStatus(toggle.row, 'status-ai-summary');
    const usageRow = fieldRow({ id: 'ai-usage-row', label: '', controls: usage });
    usageRow.classList.add('field-row--sub');
    return section({ id: 'ai', title: t('settings.ai'), rows: [toggle.row, usageRow] });
  }

  async function load() {
    clear(body);
    body.append(h('div', { class: 'panel loading-panel', 'data-testid': 'settings-loading' },
      h('div', { class: 'spinner', role: 'status' }), h('span', null, t('common.loading'))));
    let prefs;
    try {
      prefs = await readPrefs();
    } catch (e) {
      if (!alive) return;
      clear(body);
      body.append(errorBox({ testid: 'settings-error', title: t('settings.loadError'), reason: e }),
        h('div', { class: 'error-actions' },
          button({ id: 'settings-retry', label: t('common.retry'), onClick: () => load() })));
      return;
    }
    if (!alive) return;
    if (typeof prefs.uiLocale === 'string') ctx.adoptLocale(prefs.uiLocale);
    if (!alive) return;
    clear(body);
    if (storage) storage.dispose();
    storage = storageSection();
    if (account) account.dispose();
    account = accountSection();
    if (figma) figma.dispose();
    figma = figmaSection();
    if (liveGuard) liveGuard.dispose();
    liveGuard = liveGuardSection();
    if (autorecover) autorecover.dispose();
    autorecover = autorecoverSection();
    if (plugins) plugins.dispose();
    plugins = pluginsSection();
    if (about) about.dispose();
    aiListeners.splice(0).forEach((stop) => stop());
    about = aboutSection({ checkNow: Boolean(ctx.takeTrayRequest && ctx.takeTrayRequest('settings')) });
    body.append(
      generalSection(prefs),
      account.el,
      storage.el,
      retentionSection(prefs),
      aiSection(prefs),
      figma.el,
      liveGuard.el,
      autorecover.el,
      plugins.el,
      about.el,
      h('div', { class: 'settings-group', 'data-testid': 'settings-advanced', role: 'group',
        'aria-labelledby': 'settings-advanced-title' },
      h('div', { class: 'settings-group-head' },
        h('h2', { class: 'settings-group-title', id: 'settings-advanced-title' }, t('settings.advanced')),
        h('p', { class: 'section-lead' }, t('settings.advancedLead'))),
      deltaSection(prefs),
      adaptiveSection(prefs)));
  }

  load();
  return () => {
    alive = false;
    aiListeners.splice(0).forEach((stop) => stop());
    if (storage) storage.dispose();
    if (account) account.dispose();
    if (about) about.dispose();
    if (figma) figma.dispose();
    if (liveGuard) liveGuard.dispose();
    if (autorecover) autorecover.dispose();
    if (plugins) plugins.dispose();
  };
}
