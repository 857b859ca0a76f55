// The selected version's marks: the first run pins the older of two versions and gives it
// a note and tags on the panel; the run after a restart of the program (given.again)
// only looks at what the panel shows for that version. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';
import { createHistoryContext } from './pages/history_context.js';
import { mountVersionPanel } from './pages/history_version_panel.js';

const q = (id, root = document) => root.querySelector(`[data-testid="${id}"]`);

async function twoVersions(given) {
  const drive = await invoke('add_drive', { newDrive: { name: 'Posters', type: 'local', localMountPath: given.folder } });
  const file = { driveId: drive.id, fileName: given.fileName };
  for (const step of [0, 1]) {
    // Versions recorded within 2 s of each other show as one save.
    if (step) await new Promise((resolve) => setTimeout(resolve, 2100));
    await invoke('e2e_save', { step });
    await invoke('history_create_user_checkpoint', file);
  }
  return file;
}

async function panelFor(file) {
  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  const host = document.createElement('div');
  document.body.append(host);
  const hctx = createHistoryContext({ navigate() {}, rerender() {} });
  mountVersionPanel(host, hctx);
  const reload = async () => {
    const page = await invoke('list_local_history_versions_page', { ...file, offset: 0, limit: 50 });
    hctx.setVersions(page.versions, page);
  };
  hctx.on('changed', reload);
  hctx.selectFile(file);
  await reload();
  const oldest = hctx.versions[hctx.versions.length - 1].id;
  hctx.selectVersion(oldest);
  await waitFor(() => host.querySelector(`[data-testid="history-version-panel"][data-version-id="${oldest}"] [data-testid="version-pin"]`),
    'the version in the panel');
  return { host, hctx, versionId: oldest };
}

function shown(host) {
  return {
    pinPressed: q('version-pin', host).getAttribute('aria-pressed'),
    pinnedBadge: Boolean(q('version-pinned-badge', host)),
    note: q('version-note', host).value,
    tags: q('version-tags', host).value,
    milestone: q('version-milestone', host).checked,
    annotations: [...host.querySelectorAll('[data-testid="version-annotation"]')]
      .map((a) => a.querySelector('.hv-annotation-note')?.textContent ?? ''),
  };
}

async function run() {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  let file;
  if (given.again) {
    const drives = await invoke('get_drives', {});
    file = { driveId: drives[0].id, fileName: given.fileName };
  } else {
    file = await twoVersions(given);
  }
  const { host, hctx, versionId } = await panelFor(file);
  const seen = { versionId, before: shown(host) };
  if (given.again) return seen;

  q('version-pin', host).click();
  await waitFor(() => q('version-pin', host)?.getAttribute('aria-pressed') === 'true', 'the pin');
  seen.pinStatus = q('version-marks-status', host)?.textContent ?? null;
  q('version-note', host).value = 'First draft for the client';
  q('version-tags', host).value = 'draft, client ,';
  q('version-note-save', host).click();
  await waitFor(() => q('version-marks-status', host)?.textContent === 'Saved.', 'the saved marks');
  seen.after = shown(host);
  // What the timeline reads from the context is the saved record too.
  const record = hctx.versionById(versionId);
  seen.contextRecord = { pinned: record.pinned, note: record.note, tags: record.tags };
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(-4000) } }));
