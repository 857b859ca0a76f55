// Protection: the folders and drives that KELVO watches (get_drives). A local folder
// is added through the system folder picker and add_drive, then mounted (mount_drive);
// a folder already protected is said so. Each local drive's protection can be paused
// and resumed (unmount_drive, mount_drive: a local folder is never "connected" or
// "mounted" in the user's words) and shows whether it is protected; a folder that is
// missing or unreadable says why in words. A drive is renamed in place (update_drive,
// every other field sent back as stored), removed after an inline confirmation
// (remove_drive) and browsed folder by folder (list_directory_contents, with each
// file's size and modification time). Failures stay inline, with the core's error code.
//
// A WebDAV drive is added through an inline form (server address, user name, password):
// add_drive hands the password to the credential store, and the page keeps it no longer
// than the form is open; the new drive is then tested (test_connection), and every
// WebDAV drive can be tested again from its row. A test's result reads as a sentence.
// Its password is changed from its row (change_drive_password): the core tries the new
// one on the server and keeps it only when the server accepts it; a refusal is said
// beside the field, and the page drops the password once answered.
// A WebDAV drive is mounted, unmounted and browsed with the same controls and the same
// folder view as a local one; what the mount or a listing answers reads as a sentence.
//
// Above the list, the protection status card the History page shows too
// (protection_status.js); a drive whose files the watcher has still to record says how
// many on its row.

import { invoke, errorText } from '../core.js';
import { t, has, getLocale, formatDateTime, formatShortDateTime, formatBytes, stageText } from '../i18n.js';
import { h, clear, icon, nameText } from '../dom.js';
import { pageHeader, emptyState, errorBox } from './parts.js';
import { errorSentence } from '../errors.js';
import { mountSafetyCard, driveWaitingText } from './protection_status.js';

// The fields of a drive that an update sends back unchanged besides the name.
const PATCH_FIELDS = ['serverUrl', 'username', 'mountPoint', 'localMountPath', 'localBookmark', 'webdavUsage'];

// Codes of a WebDAV listing whose connection-test sentence would not fit a folder view:
// they show as the code alone.
const BROWSE_PLAIN_CODES = new Set(['not_supported', 'drive_not_found', 'invalid_input']);

// "/home/me/Design/" → "Design"; "D:\Work\Clients" → "Clients".
export function lastSegment(path) {
  const pieces = String(path).split(/[/\\]+/).filter(Boolean);
  return pieces.length ? pieces[pieces.length - 1] : String(path);
}

// The patch that renames a drive and keeps everything else as it is.
export function renamePatch(drive, name) {
  const patch = { name, type: drive.type };
  for (const key of PATCH_FIELDS) patch[key] = drive[key] ?? null;
  return patch;
}

function label(prefix, value) {
  const key = `${prefix}.${value}`;
  return has(key) ? t(key) : String(value ?? '');
}

function statusTone(status) {
  if (status === 'online' || status === 'protecting') return 'ok';
  if (status === 'syncing') return 'busy';
  if (status === 'error') return 'warn';
  return 'neutral';
}

function isLocal(drive) {
  return String(drive.type || '').toLowerCase() === 'local';
}

// Where a drive lives, as the user knows it.
function driveLocation(drive) {
  if (isLocal(drive)) return drive.localMountPath || '';
  return drive.serverUrl || drive.mountPoint || '';
}

// "{n} drives" / "1 drive": English has a singular; Korean does not.
function countText(key, n) {
  return n === 1 && getLocale() === 'en' && has(`${key}.one`) ? t(`${key}.one`) : t(key, { n });
}

function isWebdav(drive) {
  return String(drive.type || '').toLowerCase() === 'webdav';
}

// The text key of the sentence for a connection test's (or a WebDAV registration's)
// error code; codes without a sentence of their own share the "other" one.
export function testFailureKey(code) {
  const key = `protection.test.fail.${String(code ?? '')}`;
  return has(key) ? key : 'protection.test.fail.other';
}

// The sentence of a new password that was not kept: its own, else the connection test's.
function passwordFailureKey(code) {
  const own = `protection.password.fail.${String(code ?? '')}`;
  if (has(own)) return own;
  const key = testFailureKey(code);
  return key === 'protection.test.fail.other' ? 'protection.password.fail.other' : key;
}

// The name a new WebDAV drive gets: the last folder of its address, else its host.
// "https://dav.example.com/files/Studio/" → "Studio".
export function webdavDriveName(address) {
  const text = String(address ?? '').trim();
  try {
    const url = new URL(text);
    const pieces = url.pathname.split('/').filter(Boolean);
    if (pieces.length) {
      const last = pieces[pieces.length - 1];
      try { return decodeURIComponent(last); } catch (_) { return last; }
    }
    return url.host || text;
  } catch (_) {
    return lastSegment(text) || text;
  }
}

// A sheet of paper with a folded corner, drawn like the shared line icons.
function fileIcon() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'icon dir-icon');
  for (const d of ['M6 3h8l4 4v14H6z', 'M14 3v4h4']) {
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

// The same folder as the user wrote it: white space around it and trailing separators
// do not count.
function samePath(a, b) {
  const norm = (p) => String(p ?? '').trim().replace(/[/\\]+$/, '');
  return norm(a) !== '' && norm(a) === norm(b);
}

// What keeps a local drive's folder from being read, as a text key, from the code or
// message of a failed listing (the core passes the system's message for disk errors).
export function folderProblem(reason) {
  const code = String(reason ?? '');
  if (/path_not_found|invalid_local_path|os error 2\b|No such file/i.test(code)) return 'missing';
  if (/permission_denied|os error 13\b|Permission denied/i.test(code)) return 'unreadable';
  if (/os error 20\b|Not a directory/i.test(code)) return 'notFolder';
  return 'other';
}

function splitPath(relativePath) {
  return relativePath.split('/').filter(Boolean);
}

export function mount(root, ctx) {
  let alive = true;
  let loading = false;
  let drives = [];
  let loadError = null;
  let notice = null;        // { kind: 'ok' | 'error', title, reason }
  let renaming = null;      // { id, value, busy, invalid }
  let removing = null;      // { id, busy }
  let adding = false;
  let mounting = null;      // id of the drive being mounted or unmounted
  let problems = {};        // drive id → { key, code }: why its folder cannot be read
  let browse = null;        // { drive, path, loading, entries, error }
  let webdavForm = null;    // { url, user, password, busy, need, error }: the open add form
  let tests = {};           // drive id → { busy } or { ok, code }: the last connection test
  let passwordForm = null;  // { id, value, busy, code }: a WebDAV drive's new password, tried before it is kept
  let waiting = {};         // drive id → what the watcher has still to record of it

  const refreshBtn = h('button', { type: 'button', class: 'btn btn-secondary', id: 'drives-refresh',
    'data-testid': 'drives-refresh', onClick: () => load() },
  icon('refresh'), h('span', null, t('protection.refresh')));
  const addBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'add-local-drive',
    'data-testid': 'add-local-drive', onClick: () => addLocal() },
  icon('folder'), h('span', null, t('protection.addLocal')));
  const addWebdavBtn = h('button', { type: 'button', class: 'btn btn-secondary', id: 'add-webdav-drive',
    'data-testid': 'add-webdav-drive', onClick: () => openWebdavForm() },
  icon('globe'), h('span', null, t('protection.addWebdav')));
  const body = h('div', { class: 'protection-body', 'data-testid': 'protection-body' });
  const safetySlot = h('div', { class: 'protection-safety' });

  root.append(
    pageHeader({ title: t('protection.title'), subtitle: t('protection.subtitle'),
      actions: [refreshBtn, addWebdavBtn, addBtn] }),
    safetySlot,
    body);
  const safety = mountSafetyCard(safetySlot, { testid: 'protection-safety', onStatus: (status) => {
    const found = {};
    for (const drive of Array.isArray(status?.capture?.drives) ? status.capture.drives : []) {
      const text = drive && driveWaitingText(drive);
      if (text) found[drive.driveId] = { text, failed: Number(drive.failed) > 0 };
    }
    if (JSON.stringify(found) === JSON.stringify(waiting)) return;
    waiting = found;
    if (!browse) draw();
  } });

  async function load() {
    if (loading) return;
    loading = true;
    refreshBtn.disabled = true;
    draw();
    try {
      const reply = await invoke('get_drives', {});
      drives = Array.isArray(reply) ? reply.filter((d) => d && typeof d === 'object') : [];
      loadError = null;
    } catch (e) {
      loadError = e;
    } finally {
      loading = false;
      refreshBtn.disabled = false;
    }
    if (!alive) return;
    if (browse) {
      const fresh = drives.find((d) => d.id === browse.drive.id);
      if (fresh) browse.drive = fresh; else browse = null;
    }
    draw();
    checkFolders();
  }

  // Reads the top of each local drive's folder to tell a missing or unreadable one;
  // statuses are left as the core stored them.
  async function checkFolders() {
    const found = {};
    await Promise.all(drives.filter(isLocal).map(async (drive) => {
      try {
        await invoke('list_directory_contents', { driveId: drive.id, relativePath: '' });
      } catch (e) {
        found[drive.id] = { key: folderProblem(e.code), code: e.code };
      }
    }));
    if (!alive) return;
    problems = found;
    if (!browse) draw();
  }

  async function setMounted(drive, mount) {
    if (mounting) return;
    mounting = drive.id;
    notice = null;
    draw();
    const name = drive.name || drive.id;
    const webdav = isWebdav(drive);
    try {
      await invoke(mount ? 'mount_drive' : 'unmount_drive', { id: drive.id });
      const key = !webdav ? (mount ? 'protection.local.resumed' : 'protection.local.paused')
        : (mount ? 'protection.webdav.mounted' : 'protection.unmounted');
      notice = { kind: 'ok', title: t(key, { name }) };
    } catch (e) {
      const title = !webdav ? t(mount ? 'protection.local.resumeError' : 'protection.local.pauseError')
        : t(mount ? 'protection.mountError' : 'protection.unmountError');
      // A WebDAV drive's refusal says why in the words of its connection test.
      const why = webdav ? testFailureKey(e.code) : null;
      notice = { kind: 'error', reason: e, explained: Boolean(why && why !== 'protection.test.fail.other'),
        title: webdav ? `${title}: ${t(why)}` : title };
    }
    mounting = null;
    if (alive) load();
  }

  async function addLocal() {
    if (adding) return;
    adding = true;
    notice = null;
    draw();
    try {
      let picked = await invoke('plugin:dialog|open',
        { directory: true, multiple: false, title: t('protection.add.dialogTitle') });
      if (Array.isArray(picked)) picked = picked[0] ?? null;
      if (typeof picked === 'string' && picked.trim()) {
        const path = picked;
        let added;
        try {
          added = await invoke('add_drive',
            { newDrive: { name: lastSegment(path), type: 'local', localMountPath: path } });
        } catch (e) {
          if (e.code !== 'drive_already_added') throw e;
          const known = drives.find((d) => isLocal(d) && samePath(d.localMountPath, path));
          notice = { kind: 'note', title: t('protection.already', { name: known ? known.name : lastSegment(path) }) };
          adding = false;
          if (alive) load();
          return;
        }
        const name = (added && added.name) || lastSegment(path);
        try {
          await invoke('mount_drive', { id: added.id });
          notice = { kind: 'ok', title: t('protection.added', { name }) };
        } catch (e) {
          notice = { kind: 'error', title: t('protection.addedNotMounted', { name }), reason: e };
        }
        adding = false;
        if (alive) load();
        return;
      }
    } catch (e) {
      notice = { kind: 'error', title: t('protection.addError'), reason: e };
    }
    adding = false;
    if (alive) draw();
  }

  function openWebdavForm() {
    if (webdavForm) { focusWebdavField('webdav-url'); return; }
    webdavForm = { url: '', user: '', password: '', busy: false, need: null, error: null };
    browse = null;
    notice = null;
    draw();
    focusWebdavField('webdav-url');
  }

  function closeWebdavForm() {
    if (!webdavForm || webdavForm.busy) return;
    webdavForm = null;
    draw();
    addWebdavBtn.focus();
  }

  function focusWebdavField(id) {
    queueMicrotask(() => { const el = document.getElementById(id); if (el && el.isConnected) el.focus(); });
  }

  // Registers the form's drive with its password (kept by the core in the credential
  // store), drops the password from the page, then tests the new drive.
  async function submitWebdav() {
    const form = webdavForm;
    if (!form || form.busy) return;
    const url = form.url.trim();
    const user = form.user.trim();
    form.error = null;
    form.need = !url ? 'url' : !user ? 'user' : !form.password.trim() ? 'password' : null;
    if (form.need) { draw(); focusWebdavField(`webdav-${form.need}`); return; }
    form.busy = true;
    notice = null;
    draw();
    const name = webdavDriveName(url);
    let added;
    try {
      added = await invoke('add_drive', { newDrive: { name, type: 'webdav', serverUrl: url, username: user,
        password: form.password } });
    } catch (e) {
      form.busy = false;
      form.error = e;
      if (alive && webdavForm === form) { draw(); focusWebdavField('webdav-url'); }
      return;
    }
    form.password = '';
    webdavForm = null;
    if (!alive) return;
    notice = { kind: 'ok', title: t('protection.webdav.added', { name: (added && added.name) || name }) };
    if (added && added.id) tests[added.id] = { busy: true };
    await load();
    if (added && added.id) testDrive(added);
  }

  async function testDrive(drive) {
    const current = tests[drive.id];
    if (current && current.busy && current.started) return;
    const mine = { busy: true, started: true };
    tests[drive.id] = mine;
    if (alive && !browse) draw();
    let result;
    let status = null;
    try {
      const reply = await invoke('test_connection', { id: drive.id });
      result = reply && reply.ok === true ? { ok: true } : { ok: false, code: String((reply && reply.errorCode) || '') };
      if (reply && typeof reply.status === 'string') status = reply.status;
    } catch (e) {
      result = { ok: false, code: String(e.code || '') };
    }
    if (tests[drive.id] !== mine || !alive) return;
    tests[drive.id] = result;
    // The test stored the drive's new status: it shows with the result, and the list
    // is read again behind it.
    if (status) drives = drives.map((d) => (d.id === drive.id ? { ...d, status } : d));
    if (!browse) draw();
    load();
  }

  // Tries the new password against the server; the core keeps it (in the keyring) only
  // when the server accepts it. The page drops it as soon as the answer is in.
  async function savePassword() {
    const form = passwordForm;
    const drive = drives.find((d) => d.id === form.id);
    if (!drive) { passwordForm = null; draw(); return; }
    if (!form.value.trim()) { form.code = 'missing_password'; draw(); return; }
    form.busy = true;
    form.code = null;
    draw();
    let reply = null;
    let code = null;
    try {
      reply = await invoke('change_drive_password', { id: drive.id, password: form.value });
      if (!reply || reply.ok !== true) code = String((reply && reply.errorCode) || 'other');
    } catch (e) {
      code = errorText(e) || 'other';
    }
    if (!alive || passwordForm !== form) return;
    if (code) {
      form.busy = false;
      form.code = code;
      draw();
      return;
    }
    form.value = '';
    passwordForm = null;
    tests[drive.id] = { ok: true, changed: true };
    if (reply && typeof reply.status === 'string') {
      drives = drives.map((d) => (d.id === drive.id ? { ...d, status: reply.status } : d));
    }
    if (!browse) draw();
    load();
  }

  async function saveRename() {
    const drive = drives.find((d) => d.id === renaming.id);
    const name = renaming.value.trim();
    if (!drive) { renaming = null; draw(); return; }
    if (!name) { renaming.invalid = true; draw(); return; }
    if (name === drive.name) { renaming = null; draw(); return; }
    renaming.busy = true;
    renaming.invalid = false;
    notice = null;
    draw();
    try {
      await invoke('update_drive', { id: drive.id, patch: renamePatch(drive, name) });
      renaming = null;
      notice = { kind: 'ok', title: t('protection.renamed') };
    } catch (e) {
      renaming.busy = false;
      notice = { kind: 'error', title: t('protection.renameError'), reason: e };
    }
    if (!alive) return;
    draw();
    load();
  }

  async function confirmRemove() {
    const drive = drives.find((d) => d.id === removing.id);
    removing.busy = true;
    notice = null;
    draw();
    try {
      await invoke('remove_drive', { id: removing.id });
      removing = null;
      notice = { kind: 'ok', title: t('protection.removed', { name: drive ? drive.name : '' }) };
    } catch (e) {
      removing = null;
      notice = { kind: 'error', title: t('protection.removeError'), reason: e };
    }
    if (!alive) return;
    draw();
    load();
  }

  async function openFolder(drive, path) {
    browse = { drive, path, loading: true, entries: [], error: null };
    notice = null;
    renaming = null;
    removing = null;
    draw();
    const mine = browse;
    try {
      const reply = await invoke('list_directory_contents', { driveId: drive.id, relativePath: path });
      mine.entries = Array.isArray(reply) ? reply.filter((e) => e && typeof e === 'object') : [];
    } catch (e) {
      mine.error = e;
    }
    mine.loading = false;
    if (alive && browse === mine) draw();
  }

  // ---------- drawing ----------

  function noticeLine() {
    if (!notice) return null;
    if (notice.kind === 'error') {
      return errorBox({ testid: 'protection-error', title: notice.title, reason: notice.reason,
        explained: notice.explained });
    }
    return h('p', { class: 'status-line', 'data-state': notice.kind, 'data-testid': 'protection-status' }, notice.title);
  }

  function renameForm(drive) {
    const input = h('input', { type: 'text', class: 'input drive-rename-input', id: `drive-rename-input-${drive.id}`,
      'data-testid': 'drive-rename-input', value: renaming.value, maxlength: '255',
      'aria-label': t('protection.rename.label'), disabled: renaming.busy,
      onInput: (e) => { renaming.value = e.target.value; },
      onKeydown: (e) => {
        if (e.key === 'Enter') { e.preventDefault(); saveRename(); }
        if (e.key === 'Escape') { renaming = null; draw(); }
      } });
    const form = h('div', { class: 'drive-rename', 'data-testid': 'drive-rename-form' },
      input,
      h('button', { type: 'button', class: 'btn btn-ghost', 'data-testid': 'drive-rename-cancel',
        disabled: renaming.busy, onClick: () => { renaming = null; draw(); } }, t('common.cancel')),
      h('button', { type: 'button', class: 'btn btn-primary', 'data-testid': 'drive-rename-save',
        disabled: renaming.busy, onClick: () => saveRename() }, renaming.busy ? t('common.saving') : t('common.save')));
    queueMicrotask(() => { if (input.isConnected && !renaming?.busy) { input.focus(); input.select(); } });
    return h('div', null, form,
      renaming.invalid ? h('p', { class: 'status-line', 'data-state': 'error', 'data-testid': 'drive-rename-invalid' },
        t('protection.rename.empty')) : null);
  }

  function passwordBar(drive) {
    const form = passwordForm;
    const failed = form.code ? `drive-password-error-${drive.id}` : null;
    const input = h('input', { type: 'password', class: 'input drive-password-input', id: `drive-password-input-${drive.id}`,
      'data-testid': 'drive-password-input', value: form.value, autocomplete: 'new-password', maxlength: '512',
      disabled: form.busy, 'aria-invalid': failed ? 'true' : null, 'aria-describedby': failed,
      onInput: (e) => { form.value = e.target.value; },
      onKeydown: (e) => {
        if (e.key === 'Enter') { e.preventDefault(); savePassword(); }
        if (e.key === 'Escape') { passwordForm = null; draw(); }
      } });
    queueMicrotask(() => { if (input.isConnected && !passwordForm?.busy) input.focus(); });
    return h('div', { class: 'drive-password', 'data-testid': 'drive-password-form' },
      h('label', { for: input.id }, t('protection.password.label', { name: drive.name })),
      h('div', { class: 'drive-rename' },
        input,
        h('button', { type: 'button', class: 'btn btn-ghost', 'data-testid': 'drive-password-cancel',
          disabled: form.busy, onClick: () => { passwordForm = null; draw(); } }, t('common.cancel')),
        h('button', { type: 'button', class: 'btn btn-primary', 'data-testid': 'drive-password-save',
          disabled: form.busy, onClick: () => savePassword() },
        form.busy ? t('protection.password.trying') : t('protection.password.save'))),
      h('p', { class: 'field-hint' }, t('protection.password.hint')),
      failed ? h('p', { class: 'status-line', 'data-state': 'error', id: failed, 'data-testid': 'drive-password-error',
        'data-code': form.code, role: 'alert' },
      t(passwordFailureKey(form.code)), ' ', t('protection.password.kept')) : null);
  }

  function removeBar(drive) {
    return h('div', { class: 'confirm-bar drive-confirm', role: 'alertdialog', 'data-testid': 'drive-remove-bar' },
      icon('alert'),
      h('span', { class: 'confirm-text' }, t('protection.remove.confirm', { name: drive.name })),
      h('div', { class: 'confirm-actions' },
        h('button', { type: 'button', class: 'btn btn-ghost', id: 'drive-remove-cancel',
          'data-testid': 'drive-remove-cancel', disabled: removing.busy,
          onClick: () => { removing = null; draw(); } }, t('common.cancel')),
        h('button', { type: 'button', class: 'btn btn-danger', id: 'drive-remove-confirm',
          'data-testid': 'drive-remove-confirm', disabled: removing.busy,
          onClick: () => confirmRemove() }, t('protection.remove.yes'))));
  }

  function problemLine(drive) {
    const problem = isLocal(drive) ? problems[drive.id] : null;
    if (!problem) return null;
    return h('p', { class: 'status-line', 'data-state': 'error', 'data-testid': 'drive-problem',
      'data-problem': problem.key },
    t(`protection.problem.${problem.key}`),
    problem.key === 'other' && problem.code ? [' ', errorSentence(problem.code)] : null);
  }

  // What the watcher has still to record of the drive.
  function waitingLine(drive) {
    const line = waiting[drive.id];
    if (!line) return null;
    return h('p', { class: 'status-line', 'data-state': line.failed ? 'error' : 'busy', 'data-testid': 'drive-waiting' },
      line.text);
  }

  function mountButton(drive, id, busy) {
    if (!isLocal(drive) && !isWebdav(drive)) return null;
    const mounted = drive.mounted === true;
    const testid = mounted ? `drive-unmount-${id}` : `drive-mount-${id}`;
    return h('button', { type: 'button', class: 'btn btn-secondary', id: testid, 'data-testid': testid,
      disabled: busy || Boolean(mounting), onClick: () => setMounted(drive, !mounted) },
    isLocal(drive) ? t(mounted ? 'protection.local.pause' : 'protection.local.resume')
      : t(mounted ? 'protection.unmount' : 'protection.mount'));
  }

  function testButton(drive, id, busy) {
    if (!isWebdav(drive)) return null;
    const running = Boolean(tests[drive.id] && tests[drive.id].busy);
    return h('button', { type: 'button', class: 'btn btn-secondary', id: `drive-test-${id}`,
      'data-testid': `drive-test-${id}`, disabled: busy || running, onClick: () => testDrive(drive) },
    icon('plug'), h('span', null, t('protection.test')));
  }

  // The last connection test of a WebDAV drive, as a sentence.
  function testLine(drive) {
    const test = tests[drive.id];
    if (!test) return null;
    if (test.busy) {
      return h('p', { class: 'status-line', 'data-state': 'busy', 'data-testid': 'drive-test-result',
        'aria-live': 'polite' }, t('protection.test.running'));
    }
    const key = test.ok ? (test.changed ? 'protection.password.changed' : 'protection.test.ok') : testFailureKey(test.code);
    return h('p', { class: 'status-line', 'data-state': test.ok ? 'ok' : 'error', 'data-testid': 'drive-test-result',
      'data-code': test.ok ? '' : test.code, 'aria-live': 'polite' },
    t(key),
    key === 'protection.test.fail.other' && test.code ? [' ', errorSentence(test.code)] : null);
  }

  function driveItem(drive) {
    const id = String(drive.id);
    const status = String(drive.status || 'offline');
    // A local folder is protected or paused (or has a problem); a WebDAV drive shows the
    // status the core stored.
    let shown = status;
    if (isLocal(drive)) shown = drive.mounted !== true ? 'paused' : (status === 'error' ? 'error' : 'protecting');
    const location = driveLocation(drive);
    const isRenaming = renaming && renaming.id === drive.id;
    const isRemoving = removing && removing.id === drive.id;
    const busy = Boolean((renaming && renaming.busy) || (removing && removing.busy));
    return h('li', { class: 'drive-item', 'data-testid': 'drive-item', 'data-id': id, 'data-type': drive.type,
      'data-status': status, 'data-mounted': drive.mounted === true ? 'true' : 'false' },
    h('div', { class: 'drive-main' },
      h('div', { class: 'drive-icon' }, icon(isLocal(drive) ? 'folder' : 'globe')),
      h('div', { class: 'drive-text' },
        isRenaming ? renameForm(drive) : h('div', { class: 'drive-name', 'data-testid': 'drive-name' }, nameText(drive.name || id)),
        h('div', { class: 'drive-meta' },
          h('span', { class: 'drive-type' }, label('protection.type', drive.type)),
          location ? h('span', { class: 'drive-location', 'data-testid': 'drive-location' }, nameText(location)) : null,
          drive.updatedAtMs ? h('span', { class: 'drive-updated' },
            t('protection.updatedAt', { time: formatDateTime(drive.updatedAtMs) })) : null),
        problemLine(drive),
        waitingLine(drive),
        testLine(drive)),
      h('span', { class: `drive-status drive-status--${statusTone(shown)}`, 'data-testid': 'drive-status' },
        h('span', { class: 'status-dot', 'aria-hidden': 'true' }), label('protection.status', shown)),
      h('div', { class: 'drive-actions' },
        mountButton(drive, id, busy),
        testButton(drive, id, busy),
        isWebdav(drive) ? h('button', { type: 'button', class: 'btn btn-secondary', id: `drive-password-${id}`,
          'data-testid': `drive-password-${id}`, disabled: busy || Boolean(passwordForm && passwordForm.busy),
          onClick: () => { passwordForm = { id: drive.id, value: '', busy: false, code: null };
            renaming = null; removing = null; notice = null; delete tests[drive.id]; draw(); } },
        icon('key'), h('span', null, t('protection.password.change'))) : null,
        h('button', { type: 'button', class: 'btn btn-secondary', id: `drive-browse-${id}`,
          'data-testid': `drive-browse-${id}`, disabled: busy, onClick: () => openFolder(drive, '') },
        icon('folder'), h('span', null, t('protection.browse'))),
        h('button', { type: 'button', class: 'btn btn-ghost', id: `drive-rename-${id}`,
          'data-testid': `drive-rename-${id}`, disabled: busy || isRenaming,
          onClick: () => { renaming = { id: drive.id, value: drive.name || '', busy: false, invalid: false };
            removing = null; notice = null; draw(); } },
        t('protection.rename')),
        h('button', { type: 'button', class: 'btn btn-danger-ghost', id: `drive-remove-${id}`,
          'data-testid': `drive-remove-${id}`, disabled: busy || isRemoving,
          onClick: () => { removing = { id: drive.id, busy: false }; renaming = null; notice = null; draw(); } },
        icon('trash'), h('span', null, t('protection.remove'))))),
    isRemoving ? removeBar(drive) : null,
    passwordForm && passwordForm.id === drive.id ? passwordBar(drive) : null);
  }

  function webdavField(key, type, autocomplete, hint) {
    const form = webdavForm;
    const id = `webdav-${key}`;
    const hintId = hint ? `${id}-hint` : null;
    const needId = form.need === key ? `${id}-need` : null;
    const input = h('input', { type, class: 'input input--wide', id, name: id, 'data-testid': id,
      value: form[key], autocomplete, spellcheck: 'false', autocapitalize: 'off', maxlength: key === 'url' ? '2048' : '512',
      disabled: form.busy, 'aria-invalid': needId ? 'true' : null,
      'aria-describedby': [hintId, needId].filter(Boolean).join(' ') || null,
      onInput: (e) => { form[key] = e.target.value; } });
    return h('div', { class: 'webdav-field' },
      h('label', { for: id, 'data-testid': `${id}-label` }, t(`protection.webdav.${key}`)),
      input,
      hint ? h('p', { class: 'field-hint', id: hintId }, hint) : null,
      needId ? h('p', { class: 'status-line', 'data-state': 'error', id: needId, 'data-testid': 'webdav-need' },
        t(`protection.webdav.need.${key}`)) : null);
  }

  // The add form: Enter in any field submits, Esc cancels.
  function webdavFormPanel() {
    const form = webdavForm;
    return h('form', { class: 'panel webdav-form', 'data-testid': 'webdav-form', novalidate: true,
      'aria-labelledby': 'webdav-form-title',
      onSubmit: (e) => { e.preventDefault(); submitWebdav(); },
      onKeydown: (e) => {
        if (e.key === 'Escape') { e.preventDefault(); closeWebdavForm(); }
        if (e.key === 'Enter' && e.target instanceof HTMLInputElement) { e.preventDefault(); submitWebdav(); }
      } },
    h('h2', { class: 'webdav-form-title', id: 'webdav-form-title' }, t('protection.webdav.title')),
    webdavField('url', 'text', 'url', t('protection.webdav.urlHint')),
    webdavField('user', 'text', 'username', null),
    webdavField('password', 'password', 'new-password', t('protection.webdav.passwordHint')),
    form.error ? h('p', { class: 'status-line', 'data-state': 'error', 'data-testid': 'webdav-error',
      'data-code': errorText(form.error), role: 'alert' },
    t('protection.webdav.addError'), ': ', t(testFailureKey(errorText(form.error))),
    testFailureKey(errorText(form.error)) === 'protection.test.fail.other'
      ? [' ', errorSentence(form.error)] : null) : null,
    h('div', { class: 'webdav-form-actions' },
      h('button', { type: 'button', class: 'btn btn-ghost', 'data-testid': 'webdav-cancel', disabled: form.busy,
        onClick: () => closeWebdavForm() }, t('common.cancel')),
      h('button', { type: 'submit', class: 'btn btn-primary', 'data-testid': 'webdav-submit', disabled: form.busy },
        form.busy ? t('protection.webdav.adding') : t('protection.webdav.submit'))));
  }

  function drawList() {
    if (loadError) {
      body.append(errorBox({ testid: 'drive-load-error', title: t('protection.loadError'), reason: loadError }));
      return;
    }
    if (loading && drives.length === 0) {
      body.append(h('div', { class: 'panel loading-panel', 'data-testid': 'protection-loading' },
        h('div', { class: 'spinner', role: 'status' }), h('span', null, t('common.loading'))));
      return;
    }
    if (drives.length === 0) {
      body.append(h('section', { class: 'panel panel--fill', 'data-testid': 'protection-panel' },
        emptyState({
          testid: 'protection-empty',
          iconName: 'shield',
          title: t('protection.empty.title'),
          body: stageText('protection.empty.body'),
          action: h('button', { type: 'button', class: 'btn btn-primary', 'data-testid': 'add-local-drive-empty',
            disabled: adding, onClick: () => addLocal() }, icon('folder'), h('span', null, t('protection.addLocal'))),
        })));
      return;
    }
    body.append(
      h('p', { class: 'list-meta', 'data-testid': 'drive-count' }, countText('protection.count', drives.length)),
      h('ul', { class: 'panel drive-list', 'data-testid': 'drive-list' }, drives.map(driveItem)));
  }

  function crumbs() {
    const parts = splitPath(browse.path);
    const items = [h('button', { type: 'button', class: 'crumb', 'data-testid': 'dir-crumb', 'data-path': '',
      disabled: parts.length === 0, onClick: () => openFolder(browse.drive, '') }, nameText(browse.drive.name || browse.drive.id))];
    parts.forEach((part, i) => {
      const path = parts.slice(0, i + 1).join('/');
      items.push(h('span', { class: 'crumb-sep', 'aria-hidden': 'true' }, '/'),
        h('button', { type: 'button', class: 'crumb', 'data-testid': 'dir-crumb', 'data-path': path,
          disabled: i === parts.length - 1, onClick: () => openFolder(browse.drive, path) }, nameText(part)));
    });
    return h('nav', { class: 'dir-crumbs', 'aria-label': t('protection.dir.location'), 'data-testid': 'dir-crumbs' }, items);
  }

  // "1.5 MB · Modified 2 Jan 2026, 03:04" for a file whose listing carries them.
  function fileDetails(entry) {
    const size = Number.isFinite(entry.sizeBytes) ? formatBytes(entry.sizeBytes) : null;
    const time = Number.isFinite(entry.modifiedAtMs)
      ? t('protection.dir.modified', { time: formatShortDateTime(entry.modifiedAtMs) }) : null;
    return [
      size ? h('span', { class: 'dir-kind', 'data-testid': 'dir-size' }, size) : null,
      time ? h('span', { class: 'dir-kind', 'data-testid': 'dir-modified' }, time) : null,
    ];
  }

  function dirEntry(entry) {
    const folder = entry.type === 'folder';
    const name = String(entry.name ?? '');
    const path = String(entry.relativePath ?? name);
    const inner = [folder ? icon('folder', 'dir-icon dir-icon--folder') : fileIcon(),
      h('span', { class: 'dir-name' }, nameText(name)),
      folder ? null : fileDetails(entry),
      h('span', { class: 'dir-kind' }, folder ? t('protection.dir.folder') : t('protection.dir.file'))];
    // No title tooltips here: the list is rebuilt on every step, and a tooltip of a
    // row that is gone would stay on screen.
    return h('li', { class: 'dir-entry', 'data-testid': 'dir-entry', 'data-type': folder ? 'folder' : 'file',
      'data-path': path },
    folder
      ? h('button', { type: 'button', class: 'dir-open', onClick: () => openFolder(browse.drive, path) }, inner)
      : h('button', { type: 'button', class: 'dir-open dir-file', 'data-testid': 'dir-file-open',
        onClick: () => ctx.openFileHistory?.({ driveId: browse.drive.id, fileName: path }) }, inner));
  }

  function drawBrowse() {
    const parts = splitPath(browse.path);
    const parent = parts.slice(0, -1).join('/');
    body.append(h('div', { class: 'dir-bar' },
      h('button', { type: 'button', class: 'btn btn-ghost', id: 'dir-back', 'data-testid': 'dir-back',
        onClick: () => { browse = null; draw(); } }, t('protection.dir.back')),
      crumbs(),
      h('button', { type: 'button', class: 'btn btn-secondary', id: 'dir-up', 'data-testid': 'dir-up',
        disabled: parts.length === 0 || browse.loading, onClick: () => openFolder(browse.drive, parent) },
      t('protection.dir.up'))));
    if (browse.error) {
      // A WebDAV drive is listed only once mounted; its server's answers read as the
      // connection test's sentences.
      if (isWebdav(browse.drive) && browse.error.code === 'drive_not_mounted') {
        body.append(h('p', { class: 'status-line', 'data-state': 'note', 'data-testid': 'dir-not-listed',
          'data-code': browse.error.code }, t('protection.dir.notMounted')));
        return;
      }
      const key = isLocal(browse.drive) ? folderProblem(browse.error.code) : 'other';
      const sentence = testFailureKey(browse.error.code);
      const webdavWhy = isWebdav(browse.drive) && !BROWSE_PLAIN_CODES.has(browse.error.code)
        && sentence !== 'protection.test.fail.other' ? `: ${t(sentence)}` : '';
      body.append(errorBox({ testid: 'dir-error',
        title: key === 'other' ? `${t('protection.dir.error')}${webdavWhy}` : t(`protection.problem.${key}`),
        reason: browse.error }));
      return;
    }
    if (browse.loading) {
      body.append(h('div', { class: 'panel loading-panel', 'data-testid': 'dir-loading' },
        h('div', { class: 'spinner', role: 'status' }), h('span', null, t('common.loading'))));
      return;
    }
    if (browse.entries.length === 0) {
      body.append(h('section', { class: 'panel dir-empty-panel' }, emptyState({
        testid: 'dir-empty', iconName: 'folder', title: t('protection.dir.empty') })));
      return;
    }
    body.append(
      h('p', { class: 'list-meta', 'data-testid': 'dir-count' }, countText('protection.dir.count', browse.entries.length)),
      h('ul', { class: 'panel dir-list', 'data-testid': 'dir-list' }, browse.entries.map(dirEntry)));
  }

  function draw() {
    // Redrawing replaces the form's fields: the one being typed in keeps the focus.
    const focused = document.activeElement && body.contains(document.activeElement) ? document.activeElement.id : null;
    clear(body);
    addBtn.disabled = adding;
    const line = noticeLine();
    if (line) body.append(line);
    if (webdavForm && !browse) body.append(webdavFormPanel());
    if (browse) drawBrowse(); else drawList();
    if (focused && focused.startsWith('webdav-')) {
      const again = document.getElementById(focused);
      if (again && again !== document.activeElement) again.focus();
    }
  }

  load();
  // The tray's "Add protected folder…": the folder is asked for at once.
  if (ctx && ctx.takeTrayRequest && ctx.takeTrayRequest('protection')) {
    addBtn.focus();
    addLocal();
  }
  return () => { alive = false; safety.stop(); };
}
