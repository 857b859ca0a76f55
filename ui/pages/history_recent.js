// The History page's list of recently saved files (history_list_recent_files) with the
// protection status card above it (protection_status.js). One line per file, its
// newest save first; the list follows the core ("history:timeline-changed") and the
// page's own changes without a reload, keeping the selection and the scroll position.
import { invoke, listen } from '../core.js';
import { h, clear, nameText } from '../dom.js';
import { t, formatShortDateTime, formatDateTime } from '../i18n.js';
import '../texts/history.js';
import { problemBox, refresher } from './parts.js';
import { sameFile, baseName, folderOf, shortFolder, savedTime } from './history_context.js';
import { versionPicture } from './history_thumbs.js';
import { mountSafetyCard } from './protection_status.js';
import { versionLabel } from './history_version_details.js';

// Saves asked for per refresh: enough for a long day of work on several files.
const RECENT_LIMIT = 200;
// Bursts of changes (a capture announces each of its pictures) refresh once.
const REFRESH_DELAY_MS = 250;

// The newest save of each file, newest first, by the time each line shows.
function newestPerFile(items) {
  const seen = new Set();
  const files = [];
  for (const item of items) {
    if (!item || typeof item !== 'object' || !item.driveId || !item.fileName) continue;
    const key = `${item.driveId}\u0000${item.fileName}`;
    if (seen.has(key)) continue;
    seen.add(key);
    files.push(item);
  }
  return files.sort((a, b) => Number(savedTime(b) || 0) - Number(savedTime(a) || 0));
}

// Shows the recent files in `el`; picking one calls hctx.selectFile. Returns a cleanup.
export function mountRecent(el, hctx) {
  let alive = true;
  let items = [];
  const safetySlot = h('div', { class: 'history-safety-slot' });
  const problem = h('div', { class: 'history-recent-problem-slot' });
  const list = h('ul', {
    class: 'history-recent', 'data-testid': 'history-recent', role: 'listbox',
    'aria-label': t('history.recent.label'), onKeydown: onKey,
  });
  el.append(safetySlot, problem, list);
  const safety = mountSafetyCard(safetySlot, { testid: 'history-safety',
    openProtection: () => hctx.app?.navigate?.('protection') });

  function fileOf(item) {
    return { driveId: item.driveId, fileName: item.fileName, driveName: item.driveName || undefined };
  }

  function row(item) {
    const file = fileOf(item);
    const selected = sameFile(file, hctx.file);
    const drive = item.driveName || t('history.recent.unknownDrive');
    const folder = folderOf(item.fileName);
    // Under the name, where the file is: its folder first (two files of one name in two
    // folders tell apart at a glance), then the drive; the tooltip has the whole path.
    return h('li', {
      class: `history-recent-item${selected ? ' is-selected' : ''}`, role: 'option',
      'data-testid': 'history-recent-item', 'data-drive-id': item.driveId, 'data-file-name': item.fileName,
      'aria-selected': selected ? 'true' : 'false', tabindex: '-1',
      'data-tip': `${[drive, folder].filter(Boolean).join(' / ')}\n${formatDateTime(savedTime(item))}`,
      onClick: () => open(item),
    },
    versionPicture({ file, versionId: item.id, maxPx: 128, className: 'history-recent-thumb',
      testid: 'history-recent-thumb', alt: '' }),
    h('div', { class: 'history-recent-text' },
      h('div', { class: 'history-recent-name', 'data-testid': 'history-recent-name' }, nameText(baseName(item.fileName))),
      h('div', { class: 'history-recent-where' },
        folder ? h('span', { class: 'history-recent-folder', 'data-testid': 'history-recent-folder' },
          nameText(shortFolder(item.fileName))) : null,
        folder ? ' · ' : null,
        h('span', { class: 'history-recent-drive' }, nameText(drive))),
      h('div', { class: 'history-recent-meta' },
        h('span', { class: 'history-recent-reason', 'data-testid': 'history-recent-reason' },
          versionLabel(item)),
        h('span', { class: 'history-recent-sep', 'aria-hidden': 'true' }, ' · '),
        h('time', { class: 'history-recent-time', 'data-testid': 'history-recent-time' },
          formatShortDateTime(savedTime(item))))));
  }

  function open(item) {
    hctx.selectFile(fileOf(item));
  }

  function rows() {
    return [...list.querySelectorAll('[data-testid="history-recent-item"]')];
  }

  // Only one line is in the tab order: the selected one, else the first.
  function settleTabStop(focusIndex = null) {
    const all = rows();
    if (!all.length) return;
    let stop = all.findIndex((r) => r.getAttribute('aria-selected') === 'true');
    if (focusIndex !== null) stop = focusIndex;
    if (stop < 0) stop = 0;
    all.forEach((r, i) => r.setAttribute('tabindex', i === stop ? '0' : '-1'));
  }

  function onKey(event) {
    const all = rows();
    const at = all.indexOf(document.activeElement);
    if (at < 0) return;
    let to = null;
    if (event.key === 'ArrowDown') to = Math.min(all.length - 1, at + 1);
    else if (event.key === 'ArrowUp') to = Math.max(0, at - 1);
    else if (event.key === 'Home') to = 0;
    else if (event.key === 'End') to = all.length - 1;
    else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      open(items[at]);
      return;
    }
    if (to === null) return;
    event.preventDefault();
    settleTabStop(to);
    all[to].focus();
    all[to].scrollIntoView({ block: 'nearest' });
  }

  // The line of each item shown, by what it shows: a refresh keeps the lines whose item
  // is unchanged (with their pictures, which are not decoded again) and makes only the
  // others. A walk or a capture refreshes the list every few hundred ms; made anew each
  // time, 200 lines and their pictures would wait for the collector by the thousand.
  let shown = new Map();

  // A line shows nothing but its item (the page's language is fixed while it is mounted).
  function itemKey(item) {
    return JSON.stringify(item);
  }

  function markSelected(r) {
    const on = sameFile({ driveId: r.dataset.driveId, fileName: r.dataset.fileName }, hctx.file);
    r.classList.toggle('is-selected', on);
    r.setAttribute('aria-selected', on ? 'true' : 'false');
  }

  function render() {
    const focusedKey = list.contains(document.activeElement)
      ? `${document.activeElement.dataset.driveId}\u0000${document.activeElement.dataset.fileName}` : null;
    const scroller = list.closest('.history-side-body') || list;
    const top = scroller.scrollTop;
    const listTop = list.scrollTop;
    const before = shown;
    shown = new Map();
    if (!items.length) {
      clear(list);
      list.append(h('li', { class: 'history-recent-empty', 'data-testid': 'history-recent-empty' },
        h('strong', null, t('history.recent.empty.title')), h('p', null, t('history.recent.empty.body'))));
      return;
    }
    const lines = items.map((item) => {
      const key = itemKey(item);
      const kept = before.get(key);
      const line = kept && !shown.has(key) ? kept : row(item);
      if (line === kept) markSelected(line);
      shown.set(key, line);
      return line;
    });
    // Lines no longer listed leave; the others are put in order (a kept line moves).
    const listed = new Set(lines);
    for (const child of [...list.children]) if (!listed.has(child)) child.remove();
    lines.forEach((line, i) => { if (list.children[i] !== line) list.insertBefore(line, list.children[i] || null); });
    settleTabStop();
    scroller.scrollTop = top;
    list.scrollTop = listTop;
    if (focusedKey) {
      const again = rows().find((r) => `${r.dataset.driveId}\u0000${r.dataset.fileName}` === focusedKey);
      if (again) { settleTabStop(rows().indexOf(again)); again.focus({ preventScroll: true }); }
    }
  }

  const refresh = refresher(async () => {
    try {
      const recent = await invoke('history_list_recent_files', { limit: RECENT_LIMIT });
      if (!alive) return;
      clear(problem);
      items = newestPerFile(Array.isArray(recent) ? recent : []);
      render();
      // With no file in view, the newest one is shown: when the page opens, and when
      // the first save of an empty history arrives.
      if (!hctx.file && items.length) open(items[0]);
    } catch (e) {
      if (!alive) return;
      clear(problem).append(problemBox({ testid: 'history-recent-problem', title: t('history.recent.problem'), reason: e }));
    }
  }, REFRESH_DELAY_MS);
  const later = refresh.later;

  const offs = [
    hctx.on('changed', later),
    hctx.on('changed', safety.refresh),
    hctx.on('file', () => {
      for (const r of rows()) markSelected(r);
      if (!list.contains(document.activeElement)) settleTabStop();
    }),
  ];
  let unlisten = null;
  listen('history:timeline-changed', later).then((un) => { if (alive) unlisten = un; else un(); });
  refresh.now();

  return () => {
    alive = false;
    refresh.stop();
    offs.forEach((off) => off());
    if (unlisten) unlisten();
    safety.stop();
  };
}
