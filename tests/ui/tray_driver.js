// The tray menu's entries, chosen as a click in the tray chooses them: each leads to
// what it names on the page (or to the file manager), and the recent files follow a new
// version. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, until, byTestId } from './driver_kit.js';

const menu = () => invoke('e2e_tray_menu', {});
const flat = (items) => items.flatMap((i) => [i, ...flat(i.children || [])]);
const activeId = () => document.activeElement?.dataset?.testid || null;
const fileInView = () => document.querySelector('[data-testid="history-file-name"]')?.textContent || null;

// The page's route, without the place in it the page keeps there (the file in view).
const route = () => window.location.hash.split('?')[0];

// Leaves for the Activity page, so what an entry shows is its own doing.
async function elsewhere() {
  (await waitFor(byTestId('nav-activity'), 'the sidebar')).click();
  await waitFor(() => route() === '#/activity', 'the Activity page');
  if (document.activeElement && document.activeElement.blur) document.activeElement.blur();
}

async function run() {
  const seen = {};
  setLocale('en');  // the language this user chose at the first run
  const given = await invoke('e2e_given', {});
  const drive = await invoke('add_drive', { newDrive: { name: 'Posters', type: 'local', localMountPath: given.folder } });
  await invoke('mount_drive', { id: drive.id });
  await invoke('e2e_write_file', { path: `${given.folder}/poster.png`, kind: 'png', width: 64, height: 48 });

  // The recorded version reaches the tray's recent files without anything else changing.
  const recentLabel = async () => {
    const items = flat(await menu());
    return items.find((i) => i.id.startsWith('tray_recent_') && i.id !== 'tray_recent_more' && i.label.includes('poster.png'));
  };
  seen.recentLabel = (await until(recentLabel, 'poster.png among the tray\'s recent files')).label;
  await until(async () => flat(await menu()).some((i) => i.id === 'tray_action_restore' && i.enabled),
    'restore enabled');

  const entries = flat(await menu());
  seen.entries = entries.map((i) => ({ id: i.id, label: i.label, enabled: i.enabled }));

  // What each entry is seen to do.
  const checks = {
    tray_recent_0: async () => {
      await waitFor(() => route() === '#/safety' && fileInView() === 'poster.png', 'the recent file on the History page');
      return { page: route(), file: fileInView() };
    },
    tray_action_manual_backup: async () => {
      await waitFor(() => activeId() === 'history-checkpoint-now', 'the save-a-version-now button in focus');
      return { page: route(), file: fileInView(), focus: activeId(),
        focusLabel: document.activeElement.textContent };
    },
    tray_action_restore: async () => {
      await waitFor(() => activeId() === 'version-restore', 'the newest version\'s restore in focus');
      return { page: route(), file: fileInView(), focus: activeId(),
        focusLabel: document.activeElement.textContent };
    },
    tray_recent_more: async () => {
      await waitFor(() => route() === '#/safety', 'the History page');
      return { page: route() };
    },
    tray_nav_safety: async () => {
      await waitFor(() => route() === '#/safety', 'the History page');
      return { page: route() };
    },
    tray_nav_settings: async () => {
      await waitFor(() => route() === '#/settings', 'the Settings page');
      return { page: route() };
    },
    tray_check_update: async () => {
      await waitFor(() => route() === '#/settings', 'the Settings page');
      const status = await waitFor(() => {
        const s = byTestId('about-update-status')();
        return s && s.dataset.code ? s : null;
      }, 'the update check\'s outcome');
      return { page: route(), outcome: status.dataset.code };
    },
    tray_drive_add: async () => {
      const drives = await until(async () => {
        const d = await invoke('get_drives', {});
        return d.length === 2 ? d : null;
      }, 'the folder picked after "Add protected folder…"');
      return { page: route(), drives: drives.map((d) => d.name).sort() };
    },
    tray_weekly_digest: async () => {
      const body = await waitFor(() => {
        const b = byTestId('week-report-body')();
        return b && b.dataset.state === 'ready' ? b : null;
      }, 'the week report over the page');
      const report = {
        page: route(),
        summary: byTestId('week-report-summary')().textContent,
        topFiles: [...document.querySelectorAll('[data-testid="week-report-top-name"]')].map((n) => n.textContent),
        pictures: [...document.querySelectorAll('[data-testid="week-report-top-picture"]')].map((p) => p.dataset.versionId || ''),
        focus: activeId(),
        weekId: body.dataset.weekId,
      };
      byTestId('week-report-close')().click();
      await waitFor(() => !byTestId('week-report')(), 'the week report closed');
      return report;
    },
    [`tray_reveal_drive_${drive.id}`]: async () => {
      const calls = await until(async () => {
        const c = await invoke('e2e_opener_calls', {});
        return c.length ? c : null;
      }, 'the file manager asked to show the folder');
      return { opener: calls };
    },
  };
  // Shown and quitting are the shell's own (the shell's tests see them); the status
  // line is no action.
  const notHere = new Set(['tray_show', 'tray_quit', 'tray_status']);

  seen.led = {};
  for (const entry of entries) {
    if (!entry.id || notHere.has(entry.id)) continue;
    if (!entry.enabled) { seen.led[entry.id] = { disabled: true }; continue; }
    const check = checks[entry.id];
    if (!check) { seen.led[entry.id] = { unchecked: true }; continue; }
    await elsewhere();
    seen.led[entry.id] = { chosen: await invoke('e2e_tray_choose', { id: entry.id }), ...(await check()) };
  }
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
