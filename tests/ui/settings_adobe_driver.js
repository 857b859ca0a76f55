// The Settings page's AutoRecover and Adobe plug-ins sections: the AutoRecover switch
// as stored and changed, the folder found listed, the folder button's answer; each
// host's plug-in state as a sentence, an application that is not installed said as
// such with its install button off, and the buttons of an installed one answering.
// Korean, then English. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, text } from './driver_kit.js';
import { reportRun } from './history_kit.js';

const settled = (id) => waitFor(() => {
  const s = byTestId(id)();
  return s && (s.dataset.state === 'ok' || s.dataset.state === 'error' || s.dataset.state === 'note') ? s : null;
}, `the outcome of ${id}`);

// A plug-in row once its status has come: what it says and what it offers.
async function pluginRow(host) {
  const row = await waitFor(() => {
    const r = byTestId(`plugin-${host}`)();
    return r && r.dataset.host ? r : null;
  }, `the ${host} status`);
  const absent = row.querySelector(`[data-testid="plugin-${host}-absent"]`);
  return {
    host: row.dataset.host,
    absent: absent.hidden ? null : absent.textContent,
    state: text(row, `plugin-${host}-state`),
    installDisabled: row.querySelector(`[data-testid="plugin-${host}-install"]`).disabled,
  };
}

async function sections() {
  const auto = await waitFor(() => {
    const s = byTestId('settings-section-autorecover')();
    return s && text(s, 'autorecover-state') ? s : null;
  }, 'the AutoRecover section');
  return {
    title: auto.querySelector('.section-title').textContent,
    state: text(auto, 'autorecover-state'),
    folders: [...auto.querySelectorAll('[data-testid="autorecover-folder"]')].map((li) => li.textContent),
    pluginsTitle: byTestId('settings-section-plugins')().querySelector('.section-title').textContent,
    photoshop: await pluginRow('photoshop'),
    illustrator: await pluginRow('illustrator'),
  };
}

reportRun(async (seen) => {
  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  seen.ko = await sections();
  seen.switchBefore = byTestId('setting-autorecover')().checked;

  // The switch: turned over, stored, read back.
  const toggle = byTestId('setting-autorecover')();
  toggle.click();
  await settled('status-autorecover-enabled');
  seen.stored = (await invoke('get_adobe_autorecover_status', {})).enabled;
  seen.switchAfter = byTestId('setting-autorecover')().checked;
  seen.stateAfter = text(document, 'autorecover-state');

  // The folder button answers with a sentence, the focus back on it.
  byTestId('autorecover-add')().click();
  const added = await settled('status-autorecover-add');
  seen.add = { state: added.dataset.state, text: added.textContent,
    focused: document.activeElement === byTestId('autorecover-add')() };

  // The installed application's buttons answer: install (nothing carried here) and check again.
  const install = byTestId('plugin-illustrator-install')();
  install.click();
  const installed = await waitFor(() => {
    const s = byTestId('plugin-illustrator-state')();
    return s.dataset.state === 'error' ? s : null;
  }, 'the install outcome');
  seen.install = { text: installed.textContent, code: installed.dataset.code,
    focused: document.activeElement === install };
  byTestId('plugin-illustrator-recheck')().click();
  await waitFor(() => {
    const s = byTestId('plugin-illustrator-state')();
    return s.dataset.state === 'note' && s.textContent === seen.ko.illustrator.state ? s : null;
  }, 'the status checked again');
  seen.recheck = await pluginRow('illustrator');

  setLocale('en');
  seen.en = await sections();
});
