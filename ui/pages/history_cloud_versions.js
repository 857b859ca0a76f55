// The file's versions as the cloud history holds them, a page at a time: each row says
// when it was saved, from which device and how large it is; "Show more" asks for the
// next page by the cursor the last one gave. A page that is loading shows its progress,
// a page that failed says why and can be asked for again.
import { invoke } from '../core.js';
import { h, clear } from '../dom.js';
import { t, formatDateTime, formatBytes } from '../i18n.js';
import '../texts/history_share.js';
import { button } from './history_version_dialog.js';
import { serviceProblem } from './history_service_problem.js';
import { errorCode } from '../errors.js';

const PAGE_SIZE = 20;
const SHORT_DEVICE = 8;

// Which device a row came from, as far as it is known: this computer when the file's
// own history holds the version, else the device the cloud history names.
function deviceText(row, localVersions) {
  const local = localVersions.some((v) => v && (v.id === row.id
    || (row.cloudVersionId && (v.cloudVersionId === row.cloudVersionId || v.id === row.cloudVersionId))));
  if (local) return t('cloudVersions.device.here');
  const device = String(row.storage?.deviceId || '').trim();
  if (device) return t('cloudVersions.device.named', { device: device.slice(0, SHORT_DEVICE) });
  return t('cloudVersions.device.unknown');
}

// The row as one sentence: when, from which device, and its size.
export function cloudVersionSentence(row, localVersions = []) {
  const ms = Number(row.savedAtMs) > 0 ? Number(row.savedAtMs) : Number(row.timestampMs);
  const time = ms > 0 ? formatDateTime(ms) : '';
  const size = Number.isFinite(Number(row.byteLength)) && row.byteLength !== null && row.byteLength !== undefined
    ? formatBytes(row.byteLength) : '';
  return t(`cloudVersions.row${time ? '' : '.noTime'}${size ? '' : '.noSize'}`,
    { time, device: deviceText(row, localVersions), size });
}

// The part of the version panel. section(file) gives its one element, drawn for that
// file; the versions load when asked for (a request per page, nothing cached).
export function createCloudVersions({ hctx }) {
  const el = h('section', { class: 'hv-section hv-cloud-versions', 'data-testid': 'cloud-versions',
    'aria-label': t('cloudVersions.heading') });
  let alive = true;
  let file = null;
  let rows = null;        // the rows shown, null before the first page
  let cursor = null;      // the next page's cursor, null at the end
  let loading = false;
  let problem = null;
  let unsent = false;     // the file has no stable id: it was never sent
  let serial = 0;

  function fileKey(f) { return f ? `${f.driveId}\n${f.fileName}` : ''; }

  async function loadPage(more) {
    const f = file;
    if (!f || loading) return;
    const mine = ++serial;
    loading = true;
    problem = null;
    unsent = false;
    draw();
    const args = { driveId: f.driveId, fileName: f.fileName, limit: PAGE_SIZE };
    if (hctx.page?.stableFileId) args.stableFileId = hctx.page.stableFileId;
    if (more && cursor) args.cursor = cursor;
    try {
      const page = await invoke('cloud_history_fetch_file_versions_page', args);
      if (!alive || mine !== serial) return;
      const items = Array.isArray(page?.items) ? page.items : [];
      rows = more && rows ? rows.concat(items) : items;
      cursor = typeof page?.nextCursor === 'string' && page.nextCursor ? page.nextCursor : null;
    } catch (e) {
      if (!alive || mine !== serial) return;
      // Without a stable id the file was never given one: nothing of it is in the cloud.
      if (!args.stableFileId && errorCode(e) === 'invalid_data') {
        rows = [];
        cursor = null;
        unsent = true;
      } else {
        problem = { reason: e, more };
      }
    } finally {
      if (mine === serial) loading = false;
    }
    if (!alive || mine !== serial) return;
    draw();
    // The keyboard goes on where it was: the first new row after "Show more".
    if (more && !problem) el.querySelector('[data-testid="cloud-version"][data-first-new]')?.focus();
  }

  function draw() {
    if (!alive) return;
    const had = el.contains(document.activeElement) ? document.activeElement.dataset.testid : null;
    const before = el.querySelectorAll('[data-testid="cloud-version"]').length;
    clear(el);
    el.dataset.loading = loading ? 'true' : 'false';
    el.append(h('h3', { class: 'hv-heading' }, t('cloudVersions.heading')));
    if (rows === null && !loading && !problem) {
      el.append(h('p', { class: 'hv-hint' }, t('cloudVersions.intro')),
        h('div', { class: 'hv-row' },
          button({ testid: 'cloud-versions-show', label: t('cloudVersions.show'), onClick: () => loadPage(false) })));
      return;
    }
    if (rows && rows.length) {
      el.append(h('ol', { class: 'hv-cloud-list', 'data-testid': 'cloud-version-list' },
        rows.map((row, i) => h('li', {
          class: 'hv-cloud-row', 'data-testid': 'cloud-version', 'data-version-id': row.id, tabindex: '-1',
          'data-first-new': i === before && before > 0 ? 'true' : null,
        }, cloudVersionSentence(row, hctx.versions || [])))));
    } else if (rows) {
      el.append(h('p', { class: 'hv-hint', 'data-testid': 'cloud-versions-empty' },
        t(unsent ? 'cloudVersions.unsent' : (cursor ? 'cloudVersions.emptyPage' : 'cloudVersions.none'))));
    }
    if (loading) {
      el.append(h('div', { class: 'hv-progress', 'data-testid': 'cloud-versions-progress', role: 'status' },
        h('span', { class: 'hv-progress-text' }, t(rows ? 'cloudVersions.loadingMore' : 'cloudVersions.loading')),
        h('progress', { class: 'hv-progress-bar' })));
    }
    if (problem) {
      el.append(serviceProblem({ testid: 'cloud-versions-problem', title: t('cloudVersions.failed'), reason: problem.reason }),
        h('div', { class: 'hv-row' },
          button({ testid: 'cloud-versions-retry', label: t('cloudVersions.retry'), onClick: () => loadPage(problem.more) })));
    } else if (!loading && cursor) {
      el.append(h('div', { class: 'hv-row' },
        button({ testid: 'cloud-versions-more', label: t('cloudVersions.more'), onClick: () => loadPage(true) })));
    } else if (!loading && rows && rows.length) {
      el.append(h('p', { class: 'hv-hint', 'data-testid': 'cloud-versions-end' }, t('cloudVersions.end')));
    }
    const again = had && el.querySelector(`[data-testid="${had}"]`);
    if (again && !again.disabled) again.focus();
  }

  return {
    el,
    section(f) {
      if (fileKey(f) !== fileKey(file)) {
        file = f;
        rows = null;
        cursor = null;
        loading = false;
        problem = null;
        unsent = false;
        serial += 1;
        draw();
      }
      return el;
    },
    dispose() { alive = false; },
  };
}
