// The Settings page's "About and updates" section: the installed version
// (desktop_app_installed_version); Check for updates (check_desktop_app_update: the
// offered version, its notes and date, Install when one is offered, the outcome in
// words), also asked for by the tray's update item; Diagnostics: Export
// (export_diagnostics_bundle), which shows the bundle's zip in the file manager
// (reveal_in_finder); Usage reports: the switch beside the exact report it sends
// (get_usage_report_preview, set_usage_reports_enabled).

import { invoke, errorText } from '../core.js';
import { t } from '../i18n.js';
import { h, clear } from '../dom.js';
import { errorSentence } from '../errors.js';
import { section, fieldRow, toggleField, button } from './form_fields.js';
import '../texts/settings_about.js';

const INSTALLER_UNAVAILABLE = 'update_installer_unavailable|';

// A block of exact text that wraps within its pane instead of widening the page.
function wrapping(el) {
  el.style.whiteSpace = 'pre-wrap';
  el.style.overflowWrap = 'anywhere';
  el.style.maxWidth = '100%';
  el.style.margin = '0';
  return el;
}

function note(testid, kind, text, code) {
  return h('p', { class: `field-note${kind === 'error' ? ' field-note--error' : ''}`, 'data-testid': testid,
    'data-code': code || false, role: kind === 'error' ? 'alert' : 'status' }, text);
}

// Builds the section; `checkNow` runs the update check at once (the tray's item).
// Returns { el, dispose, check }.
export function aboutSection({ checkNow = false } = {}) {
  let alive = true;
  let update = null;        // the offered update, or null
  let updateState = 'idle'; // idle | checking | none | offered | installing | installed | error
  let updateError = null;
  let exportState = null;   // { kind, text, code }
  let preview = null;

  const version = h('span', { 'data-testid': 'about-version' }, '…');
  const updateBody = h('div', { class: 'storage-block', 'data-testid': 'about-update' });
  const exportBody = h('div', { class: 'storage-block', 'data-testid': 'about-diagnostics' });
  const reportToggle = toggleField({ id: 'about-usage-reports', label: t('about.reports.label'),
    hint: t('about.reports.hint'), onChange: (on) => setReports(on) });
  const payload = wrapping(h('pre', { class: 'code-block', 'data-testid': 'about-usage-payload' }, ''));
  const reportNote = h('div', { 'data-testid': 'about-usage-note' });
  const pending = h('div');

  const el = section({ id: 'about', title: t('about.title'), lead: t('about.lead'), rows: [
    fieldRow({ id: 'about-version-row', label: t('about.version.label'), controls: version }),
    fieldRow({ id: 'about-update-row', label: t('about.update.label'), controls: updateBody }),
    fieldRow({ id: 'about-diagnostics-row', label: t('about.diagnostics.label'), hint: t('about.diagnostics.hint'),
      controls: exportBody }),
    reportToggle.row,
    fieldRow({ id: 'about-usage-payload-row', label: t('about.reports.payload'), controls: h('div', null, payload,
      pending, reportNote) }),
  ] });

  function renderUpdate() {
    clear(updateBody);
    const busy = updateState === 'checking' || updateState === 'installing';
    updateBody.append(button({ id: 'about-check-update', label: t('about.update.check'),
      onClick: () => { if (!busy) check(); } }));
    if (updateState === 'checking') updateBody.append(note('about-update-status', 'ok', t('about.update.checking')));
    if (updateState === 'none') updateBody.append(note('about-update-status', 'ok', t('about.update.none')));
    if ((updateState === 'offered' || updateState === 'installing') && update) {
      updateBody.append(h('div', { 'data-testid': 'about-update-offer' },
        h('p', { 'data-testid': 'about-update-version' }, t('about.update.offered', { version: update.version })),
        update.date ? h('p', { class: 'field-note', 'data-testid': 'about-update-date' }, update.date) : null,
        update.body ? h('p', { class: 'field-note', 'data-testid': 'about-update-notes' }, update.body) : null,
        button({ id: 'about-install-update', label: t('about.update.install'), kind: 'primary',
          onClick: () => { if (!busy) install(); } })));
    }
    if (updateState === 'installing') updateBody.append(note('about-update-status', 'ok', t('about.update.installing')));
    if (updateState === 'installed') updateBody.append(note('about-update-status', 'ok', t('about.update.installed')));
    if (updateState === 'error') {
      const code = errorText(updateError);
      if (code.startsWith(INSTALLER_UNAVAILABLE)) {
        const file = code.slice(INSTALLER_UNAVAILABLE.length);
        updateBody.append(note('about-update-status', 'error', t('about.update.noInstaller'),
          'update_installer_unavailable'),
        wrapping(h('pre', { class: 'code-block', 'data-testid': 'about-update-apt' }, `sudo apt install ${file}`)));
      } else {
        updateBody.append(note('about-update-status', 'error', errorSentence(updateError), code));
      }
    }
  }

  async function check() {
    updateState = 'checking';
    updateError = null;
    renderUpdate();
    try {
      update = await invoke('check_desktop_app_update');
      updateState = update ? 'offered' : 'none';
    } catch (e) {
      updateState = 'error';
      updateError = e;
    }
    if (alive) renderUpdate();
  }

  async function install() {
    updateState = 'installing';
    renderUpdate();
    try {
      await invoke('install_desktop_app_update');
      updateState = 'installed';
    } catch (e) {
      updateState = 'error';
      updateError = e;
    }
    if (alive) renderUpdate();
  }

  function renderExport() {
    clear(exportBody);
    exportBody.append(button({ id: 'about-export-diagnostics', label: t('about.diagnostics.export'),
      onClick: () => exportBundle() }));
    if (exportState) exportBody.append(note('about-export-status', exportState.kind, exportState.text, exportState.code));
  }

  async function exportBundle() {
    exportState = { kind: 'ok', text: t('about.diagnostics.exporting') };
    renderExport();
    let zip = null;
    try {
      zip = `${await invoke('export_diagnostics_bundle', {})}.zip`;
    } catch (e) {
      exportState = { kind: 'error', text: errorSentence(e), code: errorText(e) };
    }
    if (zip) {
      // The zip is made; the file manager shows it when there is one, else the page says
      // where it is.
      const where = zip.slice(0, zip.lastIndexOf('/')) || '/';
      const name = zip.slice(zip.lastIndexOf('/') + 1);
      let shown = true;
      try {
        await invoke('reveal_in_finder', { path: zip });
      } catch {
        shown = false;
      }
      exportState = { kind: 'ok',
        text: t(shown ? 'about.diagnostics.done' : 'about.diagnostics.doneNoFileManager', { name, folder: where }) };
    }
    if (alive) renderExport();
  }

  function renderReports() {
    reportToggle.set(preview && preview.enabled);
    payload.textContent = preview ? preview.payload : '';
    clear(pending);
    if (preview && !preview.deviceIdMade) pending.append(note('about-usage-pending', 'ok', t('about.reports.pendingId')));
  }

  async function setReports(on) {
    clear(reportNote);
    try {
      const wasOn = Boolean(preview && preview.enabled);
      preview = await invoke('set_usage_reports_enabled', { enabled: on });
      // This launch decided as it started; the report goes with the next one.
      if (on && preview.enabled && !wasOn) reportNote.append(note('about-usage-next', 'ok', t('about.reports.nextLaunch')));
    } catch (e) {
      reportNote.append(note('about-usage-error', 'error', errorSentence(e), errorText(e)));
    }
    if (alive) renderReports();
  }

  async function load() {
    try {
      version.textContent = await invoke('desktop_app_installed_version');
    } catch (e) {
      version.textContent = '?';
    }
    try {
      preview = await invoke('get_usage_report_preview');
    } catch (e) {
      preview = null;
    }
    if (alive) renderReports();
  }

  renderUpdate();
  renderExport();
  load();
  if (checkNow) check();
  return { el, check, dispose() { alive = false; } };
}
