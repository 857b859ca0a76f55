// The Settings page's Adobe plug-ins section: for Photoshop, Premiere Pro and
// Illustrator, whether the host application is found on this computer (said plainly
// when it is not), whether KELVO's plug-in is installed and current
// (get_<host>_plugin_install_status), and the buttons that install it
// (retry_<host>_plugin_install), show the carried installation file
// (reveal_bundled_*) and check again. Every answer is a sentence; a code stays in
// data-code.
import { invoke, errorText } from '../core.js';
import { t } from '../i18n.js';
import { h } from '../dom.js';
import { statusLine } from './parts.js';
import { section, button } from './form_fields.js';
import '../texts/settings_plugins.js';

const HOSTS = [
  { id: 'photoshop', status: 'get_photoshop_plugin_install_status', install: 'retry_photoshop_plugin_install',
    reveal: 'reveal_bundled_photoshop_ccx' },
  { id: 'premiere', status: 'get_premiere_plugin_install_status', install: 'retry_premiere_plugin_install',
    reveal: 'reveal_bundled_premiere_ccx' },
  { id: 'illustrator', status: 'get_illustrator_plugin_install_status', install: 'retry_illustrator_plugin_install',
    reveal: 'reveal_bundled_illustrator_cep' },
];

// The sentence for a status or install reply of the installers.
function stateSentence(reply, justInstalled) {
  const status = reply && typeof reply.status === 'string' ? reply.status : '';
  const version = reply && (reply.installedCcxVersion || reply.installedCepVersion);
  switch (status) {
    case 'installed': case 'upgraded':
      if (justInstalled) return t('plugins.state.justInstalled');
      return version ? t('plugins.state.installedVersion', { version }) : t('plugins.state.installed');
    case 'already_installed':
      return version ? t('plugins.state.installedVersion', { version }) : t('plugins.state.installed');
    case 'upgrade_available': return t('plugins.state.upgrade');
    case 'not_installed': return t('plugins.state.notInstalled');
    case 'skipped_no_ccx': case 'skipped_no_zip': return t('plugins.state.noPackage');
    case 'skipped_no_upia': return t('plugins.state.noTool');
    case 'skipped_env': return t('plugins.state.skipped');
    case 'skipped_photoshop_running': case 'skipped_premiere_running': return t('plugins.state.running');
    default: return t('plugins.state.unknown');
  }
}

// The sentence for a refused install: the installers' own refusals, else the general one.
function installFailure(reason) {
  const head = String(errorText(reason)).split('|')[0];
  if (head === 'no_bundled_ccx' || head === 'no_bundled_zip') return t('plugins.state.noPackage');
  if (head === 'no_upia') return t('plugins.state.noTool');
  return t('plugins.failed.install');
}

function hostRow(host, alive) {
  const absent = h('p', { class: 'field-note', 'data-testid': `plugin-${host.id}-absent`, hidden: true },
    t(`plugins.absent.${host.id}`));
  const state = statusLine(`plugin-${host.id}-state`);
  const install = button({ id: `plugin-${host.id}-install`, label: t('plugins.install'), onClick: () => runInstall() });
  const reveal = button({ id: `plugin-${host.id}-reveal`, label: t('plugins.reveal'), onClick: () => runReveal() });
  const recheck = button({ id: `plugin-${host.id}-recheck`, label: t('plugins.recheck'), onClick: () => check() });
  const row = h('div', { class: 'field-row plugin-row', 'data-field': `plugin-${host.id}`,
    'data-testid': `plugin-${host.id}`, role: 'group', 'aria-labelledby': `plugin-${host.id}-name` },
  h('div', { class: 'field-label' }, h('span', { class: 'plugin-name', id: `plugin-${host.id}-name` },
    t(`plugins.host.${host.id}`))),
  h('div', { class: 'field-control' }, absent, state.el,
    h('div', { class: 'plugin-actions' }, install, reveal, recheck)));

  // Installing needs the application: with none found the button stays off and the
  // sentence above it says why.
  let hostMissing = false;
  const busy = (on) => {
    install.disabled = on || hostMissing;
    reveal.disabled = on;
    recheck.disabled = on;
  };

  function showReply(reply, justInstalled) {
    hostMissing = Boolean(reply && reply.hostInstalled === false);
    absent.hidden = !hostMissing;
    row.dataset.host = hostMissing ? 'absent' : 'present';
    row.dataset.status = reply && typeof reply.status === 'string' ? reply.status : '';
    state.note(stateSentence(reply, justInstalled));
    busy(false);
    if (hostMissing) install.setAttribute('aria-describedby', `plugin-${host.id}-absent`);
    else install.removeAttribute('aria-describedby');
  }

  async function check() {
    busy(true);
    state.note(t('plugins.checking'));
    try {
      const reply = await invoke(host.status);
      if (!alive()) return;
      showReply(reply, false);
    } catch (e) {
      if (!alive()) return;
      busy(false);
      state.invalid(t('plugins.failed.status'));
      state.el.dataset.code = errorText(e);
    }
  }

  async function runInstall() {
    busy(true);
    state.note(t('plugins.installing'));
    let failure = null;
    let reply = null;
    try { reply = await invoke(host.install); } catch (e) { failure = e; }
    if (!alive()) return;
    busy(false);
    if (failure !== null) {
      state.invalid(installFailure(failure));
      state.el.dataset.code = errorText(failure);
    } else {
      state.note(stateSentence(reply, true));
    }
    install.focus();
  }

  async function runReveal() {
    busy(true);
    let failure = null;
    try { await invoke(host.reveal); } catch (e) { failure = e; }
    if (!alive()) return;
    busy(false);
    if (failure === null) state.note(t('plugins.revealed'));
    else {
      const head = String(errorText(failure)).split('|')[0];
      state.invalid(head.startsWith('no_bundled_') ? t('plugins.state.noPackage') : t('plugins.failed.reveal'));
      state.el.dataset.code = errorText(failure);
    }
    reveal.focus();
  }

  return { row, check };
}

export function pluginsSection() {
  let alive = true;
  const rows = HOSTS.map((host) => hostRow(host, () => alive));
  const el = section({ id: 'plugins', title: t('plugins.title'), lead: t('plugins.lead'), rows: rows.map((r) => r.row) });
  for (const r of rows) r.check();
  return { el, dispose() { alive = false; } };
}
