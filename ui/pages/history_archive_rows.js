// What the archive browser and the search share: lists that the arrow keys walk, the
// row of one version (its picture, file, time and what to say under it), and the
// names of calendar periods in the page's language.

import { h, nameText } from '../dom.js';
import { t, dateTimeFormat, formatNumber } from '../i18n.js';
import { baseName, folderOf, shortFolder, savedTime } from './history_context.js';
import { versionPicture } from './history_thumbs.js';

// A list whose items (buttons) are one tab stop: Up/Down, Home/End move between them,
// Enter/Space (the button's own) or Right opens one, Left or Backspace calls `onBack`.
// `items` are buttons; the first is the tab stop until another gets the focus.
export function keyList({ className, testid, label, items, onBack }) {
  const list = h('div', { class: `archive-list ${className || ''}`.trim(), role: 'list',
    'data-testid': testid, 'aria-label': label });
  items.forEach((item, i) => {
    item.tabIndex = i === 0 ? 0 : -1;
    list.append(h('div', { role: 'listitem', class: 'archive-list-item' }, item));
  });
  list.addEventListener('focusin', (e) => {
    if (!items.includes(e.target)) return;
    for (const item of items) item.tabIndex = item === e.target ? 0 : -1;
  });
  list.addEventListener('keydown', (e) => {
    const at = items.indexOf(document.activeElement);
    if (at < 0) return;
    const go = (i) => { e.preventDefault(); items[Math.max(0, Math.min(items.length - 1, i))].focus(); };
    if (e.key === 'ArrowDown') go(at + 1);
    else if (e.key === 'ArrowUp') go(at - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(items.length - 1);
    else if (e.key === 'ArrowRight') { e.preventDefault(); items[at].click(); }
    else if ((e.key === 'ArrowLeft' || e.key === 'Backspace') && onBack) { e.preventDefault(); onBack(); }
  });
  return list;
}

export function focusInside(el) {
  return el.contains(document.activeElement);
}

function localDate(key) {
  const m = /^(\d{4})(?:-(\d{2}))?(?:-(\d{2}))?(?:T(\d{2}))?$/.exec(String(key));
  if (!m) return null;
  return new Date(Number(m[1]), m[2] ? Number(m[2]) - 1 : 0, m[3] ? Number(m[3]) : 1, m[4] ? Number(m[4]) : 0);
}

const PERIOD_FORMATS = {
  year: { year: 'numeric' },
  month: { month: 'long' },
  monthLong: { year: 'numeric', month: 'long' },
  day: { month: 'long', day: 'numeric', weekday: 'short' },
  dayLong: { year: 'numeric', month: 'long', day: 'numeric', weekday: 'short' },
};

// The name of the period `key` of `scope` ("year", "month", "day", "hour") as the
// page's language writes it; `long` adds the coarser parts (the year of a month).
export function periodName(scope, key, long = false) {
  const date = localDate(key);
  if (!date) return String(key);
  if (scope === 'hour') {
    const hh = String(date.getHours()).padStart(2, '0');
    const range = t('archive.hourRange', { from: `${hh}:00`, to: `${hh}:59` });
    return long ? `${dateTimeFormat(PERIOD_FORMATS.dayLong).format(date)} ${range}` : range;
  }
  const format = PERIOD_FORMATS[long && PERIOD_FORMATS[`${scope}Long`] ? `${scope}Long` : scope];
  if (!format) return String(key);
  return dateTimeFormat(format).format(date);
}

export function versionCount(n) {
  return Number(n) === 1 ? t('archive.count.one') : t('archive.count', { n: formatNumber(Number(n) || 0) });
}

// The time of a version: the clock time alone, or with its date when `withDate`.
export function versionTime(ms, withDate) {
  const date = new Date(Number(ms));
  if (Number.isNaN(date.getTime())) return '';
  const format = withDate
    ? { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }
    : { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' };
  return dateTimeFormat(format).format(date);
}

// The file a version row names, as hctx.selectFile takes it.
export function rowFile(row) {
  const file = { driveId: row.driveId, fileName: row.fileName };
  if (row.driveName) file.driveName = row.driveName;
  return file;
}

// One version as a button: picture (none without a version id), file name, folder and
// drive, time and `detail` (an element or text under it). `testid` names the row; picking it calls `onPick`.
// The folder comes before the drive, so that two files of one name tell apart even
// when the line is cut; the tooltip has the whole path.
export function versionRow({ row, testid, withDate, detail, onPick }) {
  const file = rowFile(row);
  const folder = folderOf(row.fileName);
  const where = folder || row.driveName
    ? h('span', { class: 'archive-row-where' },
      folder ? h('span', { class: 'archive-row-folder', 'data-testid': `${testid}-folder` }, nameText(shortFolder(row.fileName))) : null,
      folder && row.driveName ? ' · ' : null,
      row.driveName ? nameText(row.driveName) : null)
    : null;
  const button = h('button', {
    type: 'button', class: 'archive-row', 'data-testid': testid,
    'data-drive-id': row.driveId, 'data-file-name': row.fileName, 'data-version-id': row.versionId,
    'data-tip': folder || row.driveName ? [row.driveName, folder].filter(Boolean).join(' / ') : null,
    onClick: () => onPick(file, row.versionId),
  },
  row.versionId
    ? versionPicture({ file, versionId: row.versionId, maxPx: 96, className: 'archive-thumb',
      testid: `${testid}-thumb`, alt: '' })
    : h('span', { class: 'thumb archive-thumb' }),
  h('span', { class: 'archive-row-text' },
    h('span', { class: 'archive-row-name', 'data-testid': `${testid}-name` }, nameText(baseName(row.fileName))),
    where,
    h('span', { class: 'archive-row-time', 'data-testid': `${testid}-time` }, versionTime(savedTime(row), withDate)),
    detail || null));
  return button;
}

// The first line of a note, cut to `max` characters.
export function noteLine(note, max = 90) {
  const line = String(note || '').split(/\r?\n/).find((l) => l.trim()) || '';
  return line.length > max ? `${line.slice(0, max - 1)}…` : line;
}
