// The Settings page's "About and updates" section: the tray's update event shows the
// feed's offer, Export makes the bundle and shows its zip in the file manager, and the
// usage-report switch shows the exact report once on. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, until, byTestId, text } from './driver_kit.js';

async function run() {
  const seen = {};
  setLocale('en');
  await waitFor(byTestId('nav-settings'), 'the sidebar');
  // The tray's update item, chosen as a click in the tray chooses it.
  seen.trayEntry = await until(async () => (await invoke('e2e_tray_menu', {})).some((i) => i.id === 'tray_check_update'),
    'the tray\'s update entry');
  await invoke('e2e_tray_choose', { id: 'tray_check_update' });
  seen.offer = await waitFor(() => text(document, 'about-update-version'), 'the offer');
  seen.date = text(document, 'about-update-date');
  seen.notes = text(document, 'about-update-notes');
  seen.version = await waitFor(() => {
    const v = text(document, 'about-version');
    return v && v !== '…' ? v : null;
  }, 'the installed version');

  byTestId('about-export-diagnostics')().click();
  seen.exported = await waitFor(() => {
    const s = text(document, 'about-export-status');
    return s && s.includes('.zip') ? s : null;
  }, 'the export');
  seen.opener = await invoke('e2e_opener_calls', {});
  seen.exportState = (byTestId('about-export-status')().classList.contains('field-note--error') ? 'error' : 'ok');

  // With no file manager to show it (both ways of the opener refused), the Korean page
  // says the bundle is made and where it is.
  await invoke('e2e_opener_fail', {});
  setLocale('ko');
  await waitFor(() => byTestId('about-export-diagnostics')()?.textContent === '내보내기', 'the Korean section');
  byTestId('about-export-diagnostics')().click();
  seen.exportedNoFileManager = await waitFor(() => {
    const s = text(document, 'about-export-status');
    return s && s.includes('.zip') ? s : null;
  }, 'the export without a file manager');
  seen.exportStateNoFileManager = (byTestId('about-export-status')().classList.contains('field-note--error') ? 'error' : 'ok');
  setLocale('en');
  await waitFor(() => byTestId('about-export-diagnostics')()?.textContent === 'Export', 'the English section');
  await waitFor(() => text(document, 'about-usage-payload') && text(document, 'about-usage-pending'),
    'the usage report read again');

  seen.payloadOff = text(document, 'about-usage-payload');
  seen.pendingNote = text(document, 'about-usage-pending');
  byTestId('about-usage-reports')().click();
  seen.payloadOn = await waitFor(() => {
    const p = text(document, 'about-usage-payload');
    return p && !p.includes('<device-id>') ? p : null;
  }, 'the payload with the device id');
  seen.switchedOn = byTestId('about-usage-reports')().checked;
  seen.nextNote = await waitFor(() => text(document, 'about-usage-next'), 'the note on the next launch');
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e),
    html: (document.querySelector('[data-testid="settings-section-about"]') || document.body).innerHTML.slice(0, 3000) } }));
