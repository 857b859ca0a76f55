// Settings: reads get_settings_preferences and offers the language, launch at login,
// version keeping, delta storage, adaptive snapshots and AI summaries. Every save is
// followed by a fresh get_settings_preferences, and the saved section shows what the
// core stored (it clamps and normalises), with a note when that differs from the
// input. Failures stay inline, with the core's error code.

import { invoke } from '../core.js';
import { t, getLocale, formatDuration, formatNumber } from '../i18n.js';
import { h, clear } from '../dom.js';
import { pageHeader, errorBox, statusLine } from './parts.js';
import { toggleField, selectField, numberField, textField, section, button, fieldRow } from './form_fields.js';

const MIB = 1048576;

const CHUNKING_MODES = ['auto', 'fastcdc_v1', 'fixed_4m'];
const PRESETS = ['balanced', 'conservative', 'aggressive_skip'];

// The adaptive snapshot record, in the core's key order, with what each number means.
const ADAPTIVE_NUMBERS = [
  { key: 'minIntervalMsLocal', unit: 'ms' },
  { key: 'minIntervalMsWebdav', unit: 'ms' },
  { key: 'minSizeChangePercent', unit: 'percent' },
  { key: 'duplicateFingerprintWindowMs', unit: 'ms' },
  { key: 'tier1WindowMs', unit: 'ms' },
  { key: 'tier1MaxVersions', unit: 'versions' },
  { key: 'tier2WindowMs', unit: 'ms' },
  { key: 'tier2MaxVersions', unit: 'versions' },
];

function kebab(key) {
  return key.replace(/([a-z0-9])([A-Z])/g, '$1-$2').toLowerCase();
}

function mibText(bytes) {
  const mib = Number(bytes) / MIB;
  return String(Math.round(mib * 100) / 100);
}

// "psd, .TIF ai" → ["psd", ".TIF", "ai"]; the core does the normalising.
function parseExtensions(text) {
  return text.split(/[\s,;]+/).map((s) => s.trim()).filter(Boolean);
}

function sameList(a, b) {
  return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => v === b[i]);
}

export function mount(root, ctx) {
  let alive = true;
  const body = h('div', { class: 'settings-body', 'data-testid': 'settings-body' });
  root.append(pageHeader({ title: t('settings.title'), subtitle: t('settings.subtitle') }), body);

  async function readPrefs() {
    const prefs = await invoke('get_settings_preferences');
    if (!prefs || typeof prefs !== 'object') throw new Error('invalid_reply');
    return prefs;
  }

  // Runs a save, then re-reads the settings and lets the section show them.
  // `apply(prefs)` fills the section and returns true when the stored values match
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

  // --- general -------------------------------------------------------------------
  function generalSection(prefs) {
    const localeStatus = statusLine('status-ui-locale');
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
    language.row.querySelector('.field-control').append(localeStatus.el);

    const launchStatus = statusLine('status-launch-at-login');
    const launch = toggleField({
      id: 'setting-launch-at-login', label: t('settings.launchAtLogin'), hint: t('settings.launchAtLoginHint'),
      onChange: (enabled) => {
        launch.input.disabled = true;
        saveAndReread(launchStatus,
          () => invoke('set_launch_at_login', { enabled }),
          (p) => { launch.set(p.launchAtLogin); launch.input.disabled = false; return p.launchAtLogin === enabled; });
      },
    });
    launch.set(prefs.launchAtLogin);
    launch.row.querySelector('.field-control').append(launchStatus.el);

    return section({ id: 'general', title: t('settings.general'), rows: [language.row, launch.row] });
  }

  // --- version keeping -----------------------------------------------------------
  function singleNumber({ id, label, hint, unitKey, command, argKey, prefKey, max }) {
    const status = statusLine(`status-${id.replace(/^setting-/, '')}`);
    const save = button({ id: `save-${id.replace(/^setting-/, '')}`, label: t('common.save'),
      onClick: () => {
        const r = field.read();
        if (!r.ok) { status.invalid(r.error); return; }
        save.disabled = true;
        saveAndReread(status,
          () => invoke(command, { [argKey]: r.value }),
          (p) => { field.set(p[prefKey]); save.disabled = false; return p[prefKey] === r.value; });
      } });
    const field = numberField({ id, label, hint, unit: t(`settings.unit.${unitKey}`), max, saveButton: save });
    field.row.querySelector('.field-control').append(status.el);
    return field;
  }

  function retentionSection(prefs) {
    const maxVersions = singleNumber({
      id: 'setting-max-versions', label: t('settings.maxVersions'), hint: t('settings.maxVersionsHint'),
      unitKey: 'versions', command: 'set_max_versions_per_file', argKey: 'value', prefKey: 'maxVersionsPerFile',
    });
    maxVersions.set(prefs.maxVersionsPerFile);
    const hours = singleNumber({
      id: 'setting-retention-hours', label: t('settings.retentionHours'), hint: t('settings.retentionHoursHint'),
      unitKey: 'hours', command: 'set_local_retention_hours', argKey: 'hours', prefKey: 'localRetentionHours',
    });
    hours.set(prefs.localRetentionHours);
    return section({ id: 'retention', title: t('settings.retention'), rows: [maxVersions.row, hours.row] });
  }

  // --- delta storage -------------------------------------------------------------
  function deltaSection(prefs) {
    const status = statusLine('status-delta');
    const local = toggleField({ id: 'setting-delta-local-history', label: t('settings.delta.local') });
    const remote = toggleField({ id: 'setting-delta-remote-upload', label: t('settings.delta.remote') });
    const minSize = numberField({ id: 'setting-delta-min-file-mib', label: t('settings.delta.minSize'),
      hint: t('settings.delta.minSizeHint'), unit: t('settings.unit.mib'), decimals: true, max: 1e9 });
    const extensions = textField({ id: 'setting-delta-extensions', label: t('settings.delta.extensions'),
      hint: t('settings.delta.extensionsHint'), placeholder: 'psd, ai, indd' });
    const fullEvery = numberField({ id: 'setting-delta-full-snapshot-every', label: t('settings.delta.fullEvery'),
      hint: t('settings.delta.fullEveryHint'), unit: t('settings.unit.everyN') });
    const mode = selectField({ id: 'setting-delta-chunking-mode', label: t('settings.delta.mode'),
      options: CHUNKING_MODES.map((m) => ({ value: m, label: t(`settings.delta.mode.${m}`) })) });

    // The exact stored byte count, kept while the MiB text is left as shown.
    let storedBytes = null;
    function fill(p) {
      local.set(p.deltaLocalHistoryEnabled);
      remote.set(p.deltaRemoteUploadEnabled);
      storedBytes = p.deltaMinFileBytes;
      minSize.set(mibText(p.deltaMinFileBytes));
      extensions.set((p.deltaExtensionAllowlist || []).join(', '));
      fullEvery.set(p.deltaFullSnapshotEveryNVersions);
      mode.set(p.deltaChunkingMode);
    }
    fill(prefs);

    const save = button({ id: 'save-delta', label: t('settings.delta.save'), kind: 'primary', onClick: () => {
      const size = minSize.read();
      const every = fullEvery.read();
      const bad = [size, every].find((r) => !r.ok);
      if (bad) { status.invalid(bad.error); return; }
      const minFileBytes = minSize.input.value.trim() === mibText(storedBytes) && storedBytes !== null
        ? storedBytes : Math.round(size.value * MIB);
      const payload = {
        remoteUploadEnabled: remote.get(),
        localHistoryEnabled: local.get(),
        minFileBytes,
        extensionAllowlist: parseExtensions(extensions.get()),
        fullSnapshotEveryNVersions: every.value,
        chunkingMode: mode.get(),
      };
      save.disabled = true;
      saveAndReread(status, () => invoke('set_delta_preferences', { payload }), (p) => {
        fill(p);
        save.disabled = false;
        return p.deltaRemoteUploadEnabled === payload.remoteUploadEnabled
          && p.deltaLocalHistoryEnabled === payload.localHistoryEnabled
          && p.deltaMinFileBytes === payload.minFileBytes
          && sameList(p.deltaExtensionAllowlist, payload.extensionAllowlist)
          && p.deltaFullSnapshotEveryNVersions === payload.fullSnapshotEveryNVersions
          && p.deltaChunkingMode === payload.chunkingMode;
      });
    } });

    return section({ id: 'delta', title: t('settings.delta'), lead: t('settings.deltaLead'),
      rows: [local.row, remote.row, minSize.row, extensions.row, fullEvery.row, mode.row],
      footer: [status.el, save] });
  }

  // --- adaptive snapshots --------------------------------------------------------
  function adaptiveSection(prefs) {
    const status = statusLine('status-adaptive');
    const enabled = toggleField({ id: 'setting-adaptive-enabled', label: t('settings.adaptive.enabled') });
    const preset = selectField({ id: 'setting-adaptive-preset', label: t('settings.adaptive.preset'),
      options: PRESETS.map((p) => ({ value: p, label: t(`settings.adaptive.preset.${p}`) })) });
    const tiered = toggleField({ id: 'setting-adaptive-tiered-gc-enabled', label: t('settings.adaptive.tieredGcEnabled') });
    const numbers = {};
    for (const { key, unit } of ADAPTIVE_NUMBERS) {
      numbers[key] = numberField({
        id: `setting-adaptive-${kebab(key)}`, label: t(`settings.adaptive.${key}`),
        unit: t(`settings.unit.${unit}`),
        note: (v) => {
          if (v === 0) return t('duration.zero');
          return unit === 'ms' ? `= ${formatDuration(v)}` : '';
        },
      });
    }

    function fill(p) {
      const a = p.adaptiveSnapshot || {};
      enabled.set(a.enabled);
      preset.set(a.preset);
      tiered.set(a.tieredGcEnabled);
      for (const { key } of ADAPTIVE_NUMBERS) numbers[key].set(a[key]);
    }
    fill(prefs);

    const save = button({ id: 'save-adaptive', label: t('settings.adaptive.save'), kind: 'primary', onClick: () => {
      const payload = { enabled: enabled.get(), preset: preset.get() };
      for (const { key } of ADAPTIVE_NUMBERS) {
        const r = numbers[key].read();
        if (!r.ok) { status.invalid(r.error); return; }
        payload[key] = r.value;
      }
      payload.tieredGcEnabled = tiered.get();
      // The core expects the keys in its own order.
      const ordered = {
        enabled: payload.enabled, preset: payload.preset,
        minIntervalMsLocal: payload.minIntervalMsLocal, minIntervalMsWebdav: payload.minIntervalMsWebdav,
        minSizeChangePercent: payload.minSizeChangePercent,
        duplicateFingerprintWindowMs: payload.duplicateFingerprintWindowMs,
        tieredGcEnabled: payload.tieredGcEnabled,
        tier1WindowMs: payload.tier1WindowMs, tier1MaxVersions: payload.tier1MaxVersions,
        tier2WindowMs: payload.tier2WindowMs, tier2MaxVersions: payload.tier2MaxVersions,
      };
      save.disabled = true;
      saveAndReread(status, () => invoke('set_adaptive_snapshot_preferences', { payload: ordered }), (p) => {
        fill(p);
        save.disabled = false;
        const a = p.adaptiveSnapshot || {};
        return Object.keys(ordered).every((k) => a[k] === ordered[k]);
      });
    } });

    const rows = [enabled.row, preset.row,
      numbers.minIntervalMsLocal.row, numbers.minIntervalMsWebdav.row,
      numbers.minSizeChangePercent.row, numbers.duplicateFingerprintWindowMs.row,
      tiered.row,
      numbers.tier1WindowMs.row, numbers.tier1MaxVersions.row,
      numbers.tier2WindowMs.row, numbers.tier2MaxVersions.row];
    return section({ id: 'adaptive', title: t('settings.adaptive'), lead: t('settings.adaptiveLead'),
      rows, footer: [status.el, save] });
  }

  // --- AI summaries --------------------------------------------------------------
  function aiSection(prefs) {
    const status = statusLine('status-ai-summary');
    const usage = h('p', { class: 'field-note', 'data-testid': 'ai-usage' });
    const fillUsage = (p) => {
      usage.textContent = t('settings.ai.usage', {
        used: formatNumber(p.aiVersionSummaryMonthlyUsed ?? 0),
        limit: formatNumber(p.aiVersionSummaryMonthlyLimit ?? 0),
      });
    };
    const toggle = toggleField({
      id: 'setting-ai-summary-enabled', label: t('settings.ai.enabled'), hint: t('settings.ai.hint'),
      onChange: (enabled) => {
        toggle.input.disabled = true;
        saveAndReread(status,
          () => invoke('set_ai_version_summary_enabled', { enabled }),
          (p) => {
            toggle.set(p.aiVersionSummaryEnabled);
            fillUsage(p);
            toggle.input.disabled = false;
            return p.aiVersionSummaryEnabled === enabled;
          });
      },
    });
    toggle.set(prefs.aiVersionSummaryEnabled);
    fillUsage(prefs);
    toggle.row.querySelector('.field-control').append(status.el);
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
    body.append(
      generalSection(prefs),
      retentionSection(prefs),
      deltaSection(prefs),
      adaptiveSection(prefs),
      aiSection(prefs));
  }

  load();
  return () => { alive = false; };
}
