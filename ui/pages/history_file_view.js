// The file in view: its header (name, folder, drive, the file's everyday actions), its
// branches, the timeline of its versions and, under it, the deletion of its history.
// Without a file, a sentence says what to do.
import { invoke } from '../core.js';
import { h, clear, nameText } from '../dom.js';
import { t } from '../i18n.js';
import '../texts/history.js';
import { baseName, folderOf } from './history_context.js';
import { fileActions } from './history_file_actions.js';
import { replayAction } from './history_replay.js';
import { mountBranches } from './history_branches.js';
import { mountTimeline } from './history_timeline.js';

// Drive id → name of a get_drives answer.
function namesOf(drives) {
  return new Map((Array.isArray(drives) ? drives : []).filter((d) => d && d.id).map((d) => [d.id, d.name]));
}

// Shows the file hctx.file in `el` and follows the 'file' event. Returns a cleanup.
export function mountFileView(el, hctx) {
  let alive = true;
  let stops = [];
  let driveNames = namesOf(hctx.drives);
  const view = h('div', { class: 'history-file', 'data-testid': 'history-file' });
  el.append(view);

  function stopParts() {
    for (const stop of stops) {
      try { if (typeof stop === 'function') stop(); } catch (_) { /* a part that fails to stop must not block */ }
    }
    stops = [];
  }

  function header(file, actions) {
    const folder = folderOf(file.fileName);
    const drive = file.driveName || driveNames.get(file.driveId) || t('history.file.drive');
    return h('header', { class: 'history-file-head' },
      h('div', { class: 'history-file-title' },
        h('h2', { class: 'history-file-name', 'data-testid': 'history-file-name' }, nameText(baseName(file.fileName))),
        h('p', { class: 'history-file-where', 'data-testid': 'history-file-where' },
          h('span', { class: 'history-file-drive' }, nameText(drive)),
          ' · ',
          h('span', { class: 'history-file-folder' }, folder ? nameText(folder) : t('history.file.topFolder')))),
      actions.length ? h('div', { class: 'history-file-actions', 'data-testid': 'history-file-actions' }, actions) : null);
  }

  function show() {
    stopParts();
    clear(view);
    const file = hctx.file;
    if (!file) {
      view.append(h('div', { class: 'history-file-none', 'data-testid': 'history-file-none' },
        h('h2', { class: 'empty-title' }, t('history.file.none.title')),
        h('p', { class: 'empty-body' }, t('history.file.none.body'))));
      return;
    }
    const branches = h('div', { class: 'history-file-branches' });
    const timeline = h('div', { class: 'history-file-timeline' });
    const { head, foot } = fileActions(hctx, file);
    const actions = [head[0], replayAction(hctx, file), ...head.slice(1)].filter(Boolean);
    view.append(header(file, actions), branches, timeline,
      h('div', { class: 'history-file-foot', 'data-testid': 'history-file-foot' }, foot));
    stops.push(mountBranches(branches, hctx), mountTimeline(timeline, hctx, file));
  }

  const off = hctx.on('file', show);
  show();
  // Without the page's drives, asked after the file's own parts asked for what they show.
  if (!Array.isArray(hctx.drives)) {
    invoke('get_drives', {}).then((drives) => {
      if (!alive || !Array.isArray(drives)) return;
      driveNames = namesOf(drives);
      const where = view.querySelector('.history-file-drive');
      if (where && hctx.file && !hctx.file.driveName && driveNames.has(hctx.file.driveId)) {
        clear(where).append(nameText(driveNames.get(hctx.file.driveId)));
      }
    }).catch(() => {});
  }
  return () => {
    alive = false;
    off();
    stopParts();
  };
}
