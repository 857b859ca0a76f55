// Activity: the latest entries of the activity log (activity_list {limit: 100}),
// newest first, one sentence each, with a refresh and a confirmed clear (activity_clear). A new version
// ("history:timeline-changed") refreshes the list while the page is open.

import { invoke, listen } from '../core.js';
import { t, has, getLocale, formatDateTime } from '../i18n.js';
import { h, clear, icon, visibleName } from '../dom.js';
import { pageHeader, emptyState, errorBox } from './parts.js';

const LIMIT = 100;
// The name an entry that is not about a drive goes by: the file it is about first (a
// save or a restore on a WebDAV drive also names its drive), else what it names.
const NAME_KEYS = ['fileName', 'name', 'label', 'title', 'driveName'];
const NAME_MAX = 120;
const DRIVE_STATUSES = ['online', 'offline', 'syncing', 'error'];

function cut(text, max) {
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

function textMember(meta, key) {
  const value = meta && typeof meta === 'object' ? meta[key] : undefined;
  // Names go into sentences with their bidirectional controls made visible.
  return typeof value === 'string' && value.trim() ? visibleName(cut(value.trim(), NAME_MAX)) : null;
}

function firstName(meta) {
  for (const key of NAME_KEYS) {
    const found = textMember(meta, key);
    if (found) return found;
  }
  return null;
}

function isLocalFolder(meta) {
  return String(meta && meta.driveType || '').toLowerCase() === 'local';
}

// ": the folder or address was not found" for an error code the page can put in words.
function whyText(code) {
  const key = `activity.reason.${code}`;
  return typeof code === 'string' && has(key) ? t('activity.why', { text: t(key) }) : '';
}

// One readable sentence for an activity entry, in the page's language. Drive entries
// name the drive; other known kinds give their label (with a name when the entry has
// one); anything else a plain fallback. The sentence is all a row says: no kind code
// and no raw field is shown.
export function describeActivity(kind, meta) {
  const name = textMember(meta, 'driveName') || t('activity.aDrive');
  switch (kind) {
    case 'drive.add':
    case 'drive.remove':
      return t(`activity.say.${kind}`, { name });
    case 'drive.mount':
    case 'drive.unmount':
      // A local folder is not mounted: its protection starts or pauses.
      return t(`activity.say.${kind}${isLocalFolder(meta) ? '.local' : ''}`, { name });
    case 'drive.update': {
      const before = textMember(meta, 'previousDriveName');
      const after = textMember(meta, 'driveName');
      if (before && after && before !== after) return t('activity.say.drive.rename', { from: before, to: after });
      return t('activity.say.drive.update', { name });
    }
    case 'drive.status': {
      const to = textMember(meta, 'toStatus') || textMember(meta, 'status');
      if (DRIVE_STATUSES.includes(to)) {
        // A local folder is never online or offline: it can be read or it cannot.
        const key = `activity.say.drive.status.${to}`;
        const said = isLocalFolder(meta) && has(`${key}.local`) ? `${key}.local` : key;
        return t(said, { name, why: whyText(meta && meta.errorCode) });
      }
      break;
    }
    case 'drive.test.ok':
    case 'drive.folder_changed':
      return t(`activity.say.${kind}`, { name });
    case 'drive.test.fail':
      return t('activity.say.drive.test.fail', { name, why: whyText(meta && meta.errorCode) });
    case 'history.catch_up': {
      const recorded = meta && Number.isInteger(meta.recorded) ? meta.recorded : 0;
      return t('activity.say.history.catch_up', { name, count: String(recorded), n: String(recorded) });
    }
    default:
      break;
  }
  const labelKey = `kind.${kind}`;
  if (!has(labelKey)) return t('activity.say.unknown');
  const named = firstName(meta);
  return named ? t('activity.say.withName', { label: t(labelKey), name: named }) : t(labelKey);
}

function kindTone(kind) {
  if (/(\.fail|_failed|_refused|folder_changed|conflict|_after_damage|registry_rebuilt)$/.test(kind) || kind.includes('verify_failed')) return 'warn';
  if (/(\.ok|auto_saved|\.sync|checkpoint|restore|catch_up)$/.test(kind)) return 'ok';
  return 'neutral';
}

// Newest first; entries of the same millisecond keep the order the core gave.
function newestFirst(items) {
  return items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => (Number(b.item.atMs) - Number(a.item.atMs)) || (a.index - b.index))
    .map(({ item }) => item);
}

function isoTime(ms) {
  const date = new Date(Number(ms));
  return Number.isNaN(date.getTime()) ? false : date.toISOString();
}

function row(item) {
  const kind = typeof item.kind === 'string' ? item.kind : String(item.kind);
  return h('tr', { class: 'activity-row', 'data-testid': 'activity-item', 'data-kind': kind,
    'data-id': item.id },
  h('td', { class: 'activity-time' },
    h('time', { datetime: isoTime(item.atMs) }, formatDateTime(item.atMs))),
  h('td', null, h('div', { class: 'activity-kind' },
    h('span', { class: `kind-dot kind-dot--${kindTone(kind)}`, 'aria-hidden': 'true' }),
    h('span', { class: 'kind-label', 'data-testid': 'activity-sentence' }, describeActivity(kind, item.meta)))));
}

export function mount(root) {
  let alive = true;
  let loading = false;
  let items = [];
  let loadError = null;
  let notice = null;  // { kind: 'ok' | 'error', title, reason }
  let confirming = false;

  const refreshBtn = h('button', { type: 'button', class: 'btn btn-secondary', id: 'activity-refresh',
    'data-testid': 'activity-refresh', onClick: () => load() },
  icon('refresh'), h('span', null, t('activity.refresh')));
  const clearBtn = h('button', { type: 'button', class: 'btn btn-danger-ghost', id: 'activity-clear',
    'data-testid': 'activity-clear', onClick: () => { confirming = true; notice = null; draw(); } },
  icon('trash'), h('span', null, t('activity.clear')));
  const body = h('div', { class: 'activity-body' });

  root.append(
    pageHeader({ title: t('activity.title'), subtitle: t('activity.subtitle'),
      actions: [refreshBtn, clearBtn] }),
    body);

  async function load() {
    if (loading) return;
    loading = true;
    refreshBtn.disabled = true;
    draw();
    try {
      const reply = await invoke('activity_list', { limit: LIMIT });
      items = newestFirst(Array.isArray(reply) ? reply : []);
      loadError = null;
    } catch (e) {
      loadError = e;
    } finally {
      loading = false;
      refreshBtn.disabled = false;
    }
    if (alive) draw();
  }

  async function clearLog(button) {
    button.disabled = true;
    try {
      await invoke('activity_clear', {});
      confirming = false;
      notice = { kind: 'ok', title: t('activity.cleared') };
      items = [];
    } catch (e) {
      confirming = false;
      notice = { kind: 'error', title: t('activity.clearError'), reason: e };
    }
    if (!alive) return;
    draw();
    load();
  }

  function confirmBar() {
    const yes = h('button', { type: 'button', class: 'btn btn-danger', id: 'activity-clear-confirm',
      'data-testid': 'activity-clear-confirm', onClick: () => clearLog(yes) }, t('activity.clearYes'));
    const no = h('button', { type: 'button', class: 'btn btn-ghost', id: 'activity-clear-cancel',
      'data-testid': 'activity-clear-cancel', onClick: () => { confirming = false; draw(); } },
    t('common.cancel'));
    return h('div', { class: 'confirm-bar', role: 'alertdialog', 'data-testid': 'activity-clear-bar' },
      icon('alert'), h('span', { class: 'confirm-text' }, t('activity.clearConfirm')),
      h('div', { class: 'confirm-actions' }, no, yes));
  }

  function draw() {
    clear(body);
    clearBtn.disabled = confirming || loading || items.length === 0;
    if (confirming) body.append(confirmBar());
    if (notice && notice.kind === 'ok') {
      body.append(h('p', { class: 'status-line', 'data-state': 'ok', 'data-testid': 'activity-status' },
        notice.title));
    }
    if (notice && notice.kind === 'error') {
      body.append(errorBox({ testid: 'activity-clear-error', title: notice.title, reason: notice.reason }));
    }
    if (loadError) {
      body.append(errorBox({ testid: 'activity-error', title: t('activity.loadError'), reason: loadError }));
      return;
    }
    if (loading && items.length === 0) {
      body.append(h('div', { class: 'panel loading-panel', 'data-testid': 'activity-loading' },
        h('div', { class: 'spinner', role: 'status' }), h('span', null, t('common.loading'))));
      return;
    }
    if (items.length === 0) {
      body.append(h('section', { class: 'panel panel--fill' }, emptyState({
        testid: 'activity-empty', iconName: 'inbox',
        title: t('activity.empty.title'), body: t('activity.empty.body'),
      })));
      return;
    }
    const count = items.length === 1 && getLocale() === 'en'
      ? t('activity.count.one') : t('activity.count', { n: items.length });
    body.append(
      h('p', { class: 'list-meta', 'data-testid': 'activity-count' }, count),
      h('section', { class: 'panel panel--table' },
        h('table', { class: 'activity-table', 'data-testid': 'activity-list' },
          h('thead', null, h('tr', null,
            h('th', { scope: 'col', class: 'col-time' }, t('activity.col.time')),
            h('th', { scope: 'col' }, t('activity.col.what')))),
          h('tbody', null, items.map(row)))));
  }

  let unlisten = null;
  listen('history:timeline-changed', () => { if (alive) load(); }).then((un) => {
    if (alive) unlisten = un; else un();
  });

  load();
  return () => {
    alive = false;
    if (unlisten) unlisten();
  };
}
