// The week report (get_weekly_digest): what the history kept in the last seven days,
// in sentences, with the most active files and their pictures. It opens as a panel
// over whichever page is shown, from the sidebar, the tray's report entry and the
// menu bar's View menu ("tray:action" {kind: "weekly_digest"}).
//
// Once a week the core asks the page to offer it ("weekly-digest:prompt"): a small
// offer in the window's corner, which never takes the focus from the page. Showing it
// records that the page brought the report forward by itself this week
// (mark_weekly_digest_ui_state autoShown); "Not this week" records the week as
// dismissed (dismissed), so the core does not offer it again this week.
import { invoke, listen, errorText } from '../core.js';
import { t, formatBytes, formatNumber, formatShortDateTime } from '../i18n.js';
import { h, clear, icon, nameText, visibleName } from '../dom.js';
import { versionPicture } from './history_thumbs.js';
import '../texts/week_report.js';

// How many recent files are looked through for a top file's newest version (its picture).
const RECENT_FOR_PICTURES = 100;

let panel = null;     // the open report's overlay, or null
let offer = null;     // the shown offer, or null
let returnFocus = null;

function baseName(name) {
  const parts = String(name || '').split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(name || '');
}

function count(n) {
  return formatNumber(Number(n) || 0);
}

function highlightText(hl) {
  const file = visibleName(baseName(hl.fileName));
  const detail = typeof hl.detail === 'string' && hl.detail.trim() ? hl.detail.trim() : '';
  switch (hl.kind) {
    case 'risk': return t(detail ? 'week.hl.riskDetail' : 'week.hl.risk', { file, detail });
    case 'conflict': return t('week.hl.conflict', { file });
    case 'network': return t('week.hl.network', { file });
    case 'milestone': return t(detail ? 'week.hl.milestoneDetail' : 'week.hl.milestone', { file, detail });
    case 'note': return t('week.hl.note', { file, detail });
    case 'manual': return t('week.hl.manual', { file });
    case 'active_file': return t('week.hl.active', { file, detail: count(detail) });
    default: return null;  // a kind this page does not know says nothing rather than a code
  }
}

// The sentences of the report's figures; a figure of 0 gets no line.
function factLines(d) {
  const lines = [];
  const add = (n, key, params) => { if (Number(n) > 0) lines.push(t(key, { n: count(n), ...params })); };
  add(d.riskCheckpoint, 'week.risk.checkpoint');
  add(d.conflictSaved, 'week.risk.conflict');
  add(d.networkErrorSaved, 'week.risk.network');
  add(d.autoSavedCount, 'week.fact.auto');
  add(d.manualBackups, 'week.fact.manual');
  add(d.milestonesAdded, 'week.fact.milestones');
  add(d.notesAdded, 'week.fact.notes');
  add(d.tagsAdded, 'week.fact.tags');
  if (Number(d.bytesAddedApprox) > 0) lines.push(t('week.fact.bytes', { size: formatBytes(d.bytesAddedApprox) }));
  return lines;
}

// The newest recent version of each top file (by its shown name), for its picture.
async function newestVersionsByName(names) {
  const found = new Map();
  let recent = [];
  try {
    recent = await invoke('history_list_recent_files', { limit: RECENT_FOR_PICTURES });
  } catch (_) {
    return found;  // no pictures: the names still show
  }
  for (const item of Array.isArray(recent) ? recent : []) {
    if (!item || !item.driveId || !item.fileName || !item.id) continue;
    const name = baseName(item.fileName);
    if (names.includes(name) && !found.has(name)) found.set(name, item);
  }
  return found;
}

function topFileRow(name, item, versions) {
  const picture = item
    ? versionPicture({ file: { driveId: item.driveId, fileName: item.fileName }, versionId: item.id, maxPx: 128,
      className: 'week-report-thumb', testid: 'week-report-top-picture', alt: '' })
    : h('div', { class: 'thumb week-report-thumb', 'data-testid': 'week-report-top-picture', 'data-state': 'none' },
      h('div', { class: 'thumb-placeholder' }, icon('history')));
  return h('li', { class: 'week-report-top-item', 'data-testid': 'week-report-top-file' },
    picture,
    h('div', { class: 'week-report-top-text' },
      h('div', { class: 'week-report-top-name', 'data-testid': 'week-report-top-name' }, nameText(name)),
      versions > 0 ? h('div', { class: 'week-report-top-count' },
        versions === 1 ? t('week.top.version') : t('week.top.versions', { n: count(versions) })) : null));
}

async function fillReport(body) {
  let d;
  try {
    d = await invoke('get_weekly_digest');
  } catch (e) {
    clear(body);
    body.append(h('p', { class: 'week-report-error', role: 'alert', 'data-testid': 'week-report-error' },
      t('week.loadError'), ' ', errorText(e)));
    return;
  }
  if (!panel || !body.isConnected) return;
  clear(body);
  body.dataset.weekId = d.weekId || '';
  const versions = Number(d.versionsAdded) || 0;
  body.append(
    h('p', { class: 'week-report-window', 'data-testid': 'week-report-window' },
      t('week.window', { start: formatShortDateTime(d.windowStartMs), end: formatShortDateTime(d.windowEndMs) })),
    h('p', { class: 'week-report-summary', 'data-testid': 'week-report-summary' },
      versions === 1 ? t('week.summary.one')
        : versions > 0 ? t('week.summary', { versions: count(versions) }) : t('week.summary.none'),
      ' ', Number(d.protectedFileCount) === 1 ? t('week.protected.one')
        : t('week.protected', { files: count(d.protectedFileCount) })));
  if (Number(d.riskEvents) > 0) {
    body.append(h('p', { class: 'week-report-risk', 'data-testid': 'week-report-risk' },
      Number(d.riskEvents) === 1 ? t('week.risk.one') : t('week.risk', { n: count(d.riskEvents) })));
  }
  const facts = factLines(d);
  if (facts.length) {
    body.append(h('ul', { class: 'week-report-facts', 'data-testid': 'week-report-facts' },
      facts.map((line) => h('li', null, line))));
  }
  const names = (Array.isArray(d.topFileNames) ? d.topFileNames : []).map(String);
  if (names.length) {
    const counts = new Map();
    for (const hl of d.highlights || []) {
      if (hl.kind === 'active_file') counts.set(baseName(hl.fileName), Number(hl.detail) || 0);
    }
    const list = h('ul', { class: 'week-report-top', 'data-testid': 'week-report-top' });
    body.append(h('h3', { class: 'week-report-heading' }, t('week.top.heading')), list);
    const newest = await newestVersionsByName(names);
    if (!panel || !body.isConnected) return;
    for (const name of names) {
      list.append(topFileRow(name, newest.get(name), counts.get(name) || 0));
    }
  }
  const lines = (Array.isArray(d.highlights) ? d.highlights : [])
    .filter((hl) => hl && hl.kind !== 'active_file')
    .map((hl) => ({ text: highlightText(hl), at: hl.atMs }))
    .filter((x) => x.text);
  if (lines.length) {
    body.append(h('h3', { class: 'week-report-heading' }, t('week.highlights.heading')),
      h('ul', { class: 'week-report-highlights', 'data-testid': 'week-report-highlights' },
        lines.map((x) => h('li', { 'data-testid': 'week-report-highlight' },
          h('span', null, x.text), ' ',
          h('time', { class: 'week-report-time' }, formatShortDateTime(x.at))))));
  }
  body.dataset.state = 'ready';
}

export function closeWeekReport() {
  if (!panel) return;
  panel.remove();
  panel = null;
  document.removeEventListener('keydown', onPanelKey, true);
  const back = returnFocus;
  returnFocus = null;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

function onPanelKey(event) {
  if (event.key === 'Escape' && panel) {
    event.preventDefault();
    event.stopPropagation();
    closeWeekReport();
  }
}

// Opens the report over the page (or brings the open one forward, fetched anew).
export function openWeekReport() {
  closeOffer();
  if (panel) closeWeekReport();
  returnFocus = document.activeElement;
  const body = h('div', { class: 'week-report-body', 'data-testid': 'week-report-body', 'data-state': 'loading' },
    h('p', { class: 'week-report-loading', role: 'status' }, t('week.loading')));
  const close = h('button', { type: 'button', class: 'btn', 'data-testid': 'week-report-close',
    onClick: () => closeWeekReport() }, t('week.close'));
  const dialog = h('div', { class: 'week-report', role: 'dialog', 'aria-modal': 'true',
    'aria-labelledby': 'week-report-title', 'data-testid': 'week-report', tabindex: '-1' },
    h('header', { class: 'week-report-head' },
      h('h2', { id: 'week-report-title', class: 'week-report-title' }, t('week.title')), close),
    body);
  panel = h('div', { class: 'week-report-overlay', 'data-testid': 'week-report-overlay',
    onClick: (event) => { if (event.target === panel) closeWeekReport(); } }, dialog);
  document.body.append(panel);
  document.addEventListener('keydown', onPanelKey, true);
  close.focus();
  fillReport(body);
}

function closeOffer() {
  if (!offer) return;
  offer.remove();
  offer = null;
}

async function mark(flags) {
  return invoke('mark_weekly_digest_ui_state', { notified: false, autoShown: false, dismissed: false, ...flags });
}

// The offer of the week's report, in the window's corner; the focus stays where it is.
export function showWeekOffer({ record = true } = {}) {
  if (offer || panel) return;
  const status = h('p', { class: 'week-offer-status', 'data-testid': 'week-offer-status', role: 'alert' });
  const dismiss = h('button', { type: 'button', class: 'btn', 'data-testid': 'week-offer-dismiss',
    onClick: async () => {
      dismiss.disabled = true;
      try {
        await mark({ dismissed: true });
        closeOffer();
      } catch (e) {
        dismiss.disabled = false;
        status.textContent = `${t('week.offer.failed')} ${errorText(e)}`;
      }
    } }, t('week.offer.dismiss'));
  offer = h('aside', { class: 'week-offer', 'data-testid': 'week-offer', role: 'region',
    'aria-label': t('week.offer.title') },
    h('div', { class: 'week-offer-icon' }, icon('shield')),
    h('div', { class: 'week-offer-text' },
      h('strong', { class: 'week-offer-title' }, t('week.offer.title')),
      h('p', { class: 'week-offer-body' }, t('week.offer.body')), status),
    h('div', { class: 'week-offer-actions' },
      h('button', { type: 'button', class: 'btn btn-primary', 'data-testid': 'week-offer-view',
        onClick: () => openWeekReport() }, t('week.offer.view')),
      dismiss));
  document.body.append(offer);
  // The page brought the report forward by itself this week; a failure to record it
  // only means the core may ask again.
  if (record) mark({ autoShown: true }).catch(() => {});
}

let installed = false;

// Listens for the core's weekly prompt; `ready()` tells whether the shell is shown
// (before that, a prompt waits for it: `shellShown()`).
let promptWaiting = false;
let isReady = () => true;
export function installWeekReport({ ready } = {}) {
  if (typeof ready === 'function') isReady = ready;
  if (installed) return;
  installed = true;
  listen('weekly-digest:prompt', () => {
    if (isReady()) showWeekOffer();
    else promptWaiting = true;
  });
}

// The shell came up: a prompt that arrived before is offered now.
export function shellShown() {
  if (!promptWaiting) return;
  promptWaiting = false;
  showWeekOffer();
}

// Language changes re-render the pages; the open report and the offer follow.
export function relabelWeekReport() {
  if (panel) openWeekReport();
  if (offer) { closeOffer(); showWeekOffer({ record: false }); }
}
