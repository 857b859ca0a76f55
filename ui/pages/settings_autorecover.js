// The Settings page's AutoRecover section: whether the AutoRecover files Adobe apps
// leave are kept as versions (set_adobe_autorecover_enabled), the folders watched as
// get_adobe_autorecover_status finds them (said plainly when there is none, as when no
// Adobe app is installed here), the folders the user added, and the button that asks
// for another folder (pick_adobe_autorecover_folder; where no folder window can be
// shown it answers nothing, and the section says so). Each change is read back.
import { invoke } from '../core.js';
import { t } from '../i18n.js';
import { h, clear } from '../dom.js';
import { statusLine } from './parts.js';
import { toggleField, fieldRow, section, button } from './form_fields.js';
import '../texts/settings_autorecover.js';

export function autorecoverSection() {
  let alive = true;
  const state = h('p', { class: 'section-lead', 'data-testid': 'autorecover-state' });
  const enabledStatus = statusLine('status-autorecover-enabled');
  const enabled = toggleField({ id: 'setting-autorecover', label: t('autorecover.enabled'),
    hint: t('autorecover.enabledHint'), onChange: (on) => switchTo(on) });
  enabled.row.querySelector('.field-control').append(enabledStatus.el);

  const list = h('ul', { class: 'folder-list', 'data-testid': 'autorecover-folders' });
  const none = h('p', { class: 'field-note', 'data-testid': 'autorecover-none', hidden: true }, t('autorecover.none'));
  const custom = h('p', { class: 'field-note', 'data-testid': 'autorecover-custom', hidden: true });
  const addStatus = statusLine('status-autorecover-add');
  const add = button({ id: 'autorecover-add', label: t('autorecover.add'), onClick: () => pick() });
  const folders = fieldRow({ id: 'autorecover-folders-row', label: t('autorecover.folders'),
    hint: t('autorecover.foldersHint'), controls: h('div', null, list, none, custom, add, addStatus.el) });

  const loadStatus = statusLine('autorecover-load');
  const el = section({ id: 'autorecover', title: t('autorecover.title'), lead: t('autorecover.lead'),
    rows: [state, enabled.row, folders, loadStatus.el] });

  function show(status) {
    enabled.set(status.enabled);
    state.textContent = t(status.enabled ? 'autorecover.on' : 'autorecover.off');
    clear(list);
    const roots = Array.isArray(status.discoveredRoots) ? status.discoveredRoots : [];
    for (const root of roots) list.append(h('li', { class: 'folder-path', 'data-testid': 'autorecover-folder' }, root));
    list.hidden = roots.length === 0;
    none.hidden = roots.length > 0;
    const count = Number(status.customBookmarkCount) || 0;
    custom.hidden = count === 0;
    custom.textContent = count ? t('autorecover.custom', { n: count }) : '';
  }

  async function reload() {
    const status = await invoke('get_adobe_autorecover_status');
    if (alive) show(status);
  }

  async function switchTo(on) {
    enabledStatus.busy();
    enabled.input.disabled = true;
    let failure = null;
    try { await invoke('set_adobe_autorecover_enabled', { enabled: on }); } catch (e) { failure = e; }
    try { await reload(); } catch (_) { /* the failure below says enough */ }
    if (!alive) return;
    enabled.input.disabled = false;
    if (failure !== null) enabledStatus.error(t('settings.status.error'), failure);
    else enabledStatus.ok();
  }

  async function pick() {
    addStatus.busy();
    add.disabled = true;
    let picked = null;
    let failure = null;
    try { picked = await invoke('pick_adobe_autorecover_folder'); } catch (e) { failure = e; }
    try { await reload(); } catch (_) { /* said below */ }
    if (!alive) return;
    add.disabled = false;
    if (failure !== null) addStatus.error(t('settings.status.error'), failure);
    else if (picked) addStatus.ok(t('autorecover.added'));
    else addStatus.note(t('autorecover.addNone'));
    add.focus();
  }

  reload().catch((e) => { if (alive) loadStatus.error(t('autorecover.loadError'), e); });
  return { el, dispose() { alive = false; } };
}
