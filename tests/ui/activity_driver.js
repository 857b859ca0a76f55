// The Activity page after a folder was added, renamed, its protection started and
// paused, beside a WebDAV drive's mount and changes of status: one sentence per entry
// and nothing else; and every drive entry of the folder and of the server in both
// languages. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale, t } from './i18n.js';
import './texts/history_compare.js';
import './texts/history_version.js';
import './texts/team.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';
import { describeActivity } from './pages/activity.js';

async function run() {
  const seen = {};
  setLocale('en');  // the language this user chose at the first run
  const given = await invoke('e2e_given', {});
  const added = await invoke('add_drive',
    { newDrive: { name: 'Design Projects', type: 'local', localMountPath: given.folder } });
  await invoke('update_drive', { id: added.id, patch: { name: 'Client Work 2026', type: 'local', localMountPath: given.folder } });
  await invoke('mount_drive', { id: added.id });
  await invoke('unmount_drive', { id: added.id });
  await invoke('activity_append', { kind: 'something.new', meta: { driveId: 'x', driveType: 'local' } });
  // What the watcher records when the folder at the drive's path is another folder.
  await invoke('activity_append', { kind: 'drive.folder_changed',
    meta: { driveId: added.id, driveName: 'Client Work 2026', path: given.folder } });
  // What the watcher records when it recorded saves made while the program was off.
  await invoke('activity_append', { kind: 'history.catch_up',
    meta: { driveId: added.id, driveName: 'Client Work 2026', recorded: 2 } });
  // What a WebDAV drive's mount and unmount record.
  const server = { driveId: 'drive_webdav_1', driveName: 'Studio Server', driveType: 'webdav' };
  await invoke('activity_append', { kind: 'drive.mount', meta: server });
  await invoke('activity_append', { kind: 'drive.unmount', meta: server });
  // What a change of status records: the server's connection comes and goes; the
  // folder cannot be read.
  const status = (meta, to, errorCode) => ({ ...meta, fromStatus: null, toStatus: to, status: to, errorCode });
  const folder = { driveId: added.id, driveName: 'Client Work 2026', driveType: 'local' };
  await invoke('activity_append', { kind: 'drive.status', meta: status(server, 'online', null) });
  await invoke('activity_append', { kind: 'drive.status', meta: status(server, 'offline', 'timeout') });
  await invoke('activity_append', { kind: 'drive.status', meta: status(folder, 'offline', 'permission_denied') });
  (await waitFor(byTestId('nav-activity'), 'the sidebar')).click();
  await waitFor(() => all('activity-item').length >= 13, 'the entries');
  seen.entries = all('activity-item').map((row) => ({
    kind: row.dataset.kind, sentence: text(row, 'activity-sentence'), rowText: row.textContent,
    warns: Boolean(row.querySelector('.kind-dot--warn')) }));
  seen.pageText = document.querySelector('[data-testid="activity-list"]').textContent;
  // Each drive entry in both languages, for the folder and for the server.
  const cases = [];
  for (const [drive, meta] of [['folder', folder], ['server', server]]) {
    cases.push(['drive.mount', drive, meta], ['drive.unmount', drive, meta]);
    for (const to of ['online', 'offline', 'error']) {
      cases.push([`drive.status ${to}`, drive, status(meta, to, to === 'online' ? null : 'path_not_found')]);
    }
  }
  seen.said = { en: {}, ko: {} };
  // A save the WebDAV watcher recorded and a restore on the server name the file; a
  // branch is named with the History page's word.
  const onServer = { ...server, fileName: 'Posters/cover.psd' };
  const fileCases = [['history.auto_saved', { ...onServer, note: 'webdav_watcher', reason: 'auto_saved' }],
    ['history.restore', { ...onServer, mode: 'overwrite' }],
    ['history.branch_create', { driveId: added.id, driveName: 'Client Work 2026', fileName: 'cover.psd' }]];
  seen.named = { en: {}, ko: {} };
  // One of a thing is one, not "1 versions", wherever a count is said.
  setLocale('en');
  seen.ones = {
    catchUp: describeActivity('history.catch_up', { driveName: 'Client Work 2026', recorded: 1 }),
    places: t('compare.summary.places', { n: '1' }),
    deleted: t('version.deleteFile.done', { name: 'cover.psd', n: 1 }),
    explain: t('version.deleteFile.explainCount', { name: 'cover.psd', n: '1' }),
    review: t('team.review.versions', { n: 1 }),
  };
  for (const locale of ['en', 'ko']) {
    setLocale(locale);
    for (const [kind, meta] of fileCases) seen.named[locale][kind] = describeActivity(kind, meta);
    for (const [what, drive, meta] of cases) {
      seen.said[locale][`${drive} ${what}`] = describeActivity(what.split(' ')[0], meta);
    }
  }
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
