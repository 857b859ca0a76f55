// The Settings page's Figma section: the connection as the account hub reports it
// (get_figma_integration_status), its connect link opened in the browser
// (open_in_default_app with the address), the tracked files, tracking one more by its
// file key (track_figma_file), disconnecting after a confirmation
// (disconnect_figma_integration), a file's snapshots with their previews
// (list_figma_file_snapshots, get_figma_version_preview_png_base64), comparing two of
// them (compare_figma_versions: the changes and the render) and opening the file in the
// Figma application (open_figma_file_in_desktop_app). Failures are sentences; the code
// stays in data-code.

import { invoke, errorText } from '../core.js';
import { t } from '../i18n.js';
import { h, clear, visibleName } from '../dom.js';
import { errorSentence } from '../errors.js';
import { section, fieldRow, textField, button } from './form_fields.js';
import '../texts/settings_figma.js';

// Previews asked for at once when a file's snapshots arrive; the rest on request.
const PREVIEWS_AT_ONCE = 6;

function problem(testid, reason) {
  return h('p', { class: 'field-note field-note--error', 'data-testid': testid, 'data-code': errorText(reason),
    role: 'alert' }, errorSentence(reason));
}

function okNote(testid, text) {
  return h('p', { class: 'field-note', 'data-testid': testid, role: 'status' }, text);
}

function pngImage(testid, base64, alt) {
  return h('img', { class: 'figma-preview', 'data-testid': testid, alt, src: `data:image/png;base64,${base64}` });
}

// A snapshot as the user knows it: its file's name and when Figma last saved it.
function snapshotLabel(row, index) {
  const when = row.lastModified || '';
  return t('figma.snapshot.label', { n: index + 1, when: when.replace('T', ' ').replace(/\.\d+Z$|Z$/, '') });
}

// Builds the section; returns { el, dispose }.
export function figmaSection() {
  let alive = true;
  let status = null;       // the FigmaIntegrationStatus, or null
  let statusError = null;  // why it could not be read
  let busy = false;
  let confirmingDisconnect = false;
  let notice = null;       // { kind: 'ok' | 'error', text | reason }
  let openFile = null;     // the file key whose snapshots are shown
  let snapshots = null;    // { fileKey, rows, error }
  let comparison = null;   // { result, render, renderError, error, busy }
  let chosen = null;       // { left, right }: the two versions picked for comparing
  const previews = new Map();  // versionId → { base64 } | { reason } | 'loading'

  const statusBody = h('div', { class: 'storage-block', 'data-testid': 'figma-status' });
  const filesBody = h('div', { class: 'storage-block', 'data-testid': 'figma-files' });
  const snapshotsBody = h('div', { class: 'storage-block', 'data-testid': 'figma-snapshots' });
  const track = textField({ id: 'figma-track-key', label: t('figma.track.label'), hint: t('figma.track.hint'),
    placeholder: t('figma.track.placeholder') });
  const trackButton = button({ id: 'figma-track', label: t('figma.track.send'), onClick: () => trackFile() });
  track.input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); trackFile(); } });
  // What tracking answered, beside the field it answers.
  const trackNote = h('div', { class: 'figma-track-note', 'aria-live': 'polite' });
  track.row.querySelector('.field-control').append(trackButton, trackNote);

  const el = section({ id: 'figma', title: t('figma.title'), lead: t('figma.lead'), rows: [
    fieldRow({ id: 'figma-status-row', label: t('figma.status.label'), controls: statusBody }),
    fieldRow({ id: 'figma-files-row', label: t('figma.files.label'), controls: filesBody }),
    track.row,
    fieldRow({ id: 'figma-snapshots-row', label: t('figma.snapshots.label'), controls: snapshotsBody }),
  ] });

  async function reload() {
    try {
      status = await invoke('get_figma_integration_status');
      statusError = null;
    } catch (e) {
      status = null;
      statusError = e;
    }
    if (alive) render();
  }

  // Runs a change of the integration; its answer is the status after it.
  async function act(fn, okText) {
    if (busy) return;
    busy = true;
    notice = null;
    render();
    try {
      const after = await fn();
      if (after && typeof after === 'object' && 'connected' in after) { status = after; statusError = null; }
      if (okText) notice = { kind: 'ok', text: okText };
    } catch (e) {
      notice = { kind: 'error', reason: e };
    }
    busy = false;
    confirmingDisconnect = false;
    if (alive) render();
  }

  function trackFile() {
    const fileKey = track.get().trim();
    if (!fileKey) {
      notice = { kind: 'error', reason: 'fileKey_required', where: 'track' };
      render();
      return;
    }
    act(() => invoke('track_figma_file', { fileKey }), t('figma.track.done')).then(() => {
      if (!alive || !notice) return;
      notice.where = 'track';
      if (notice.kind === 'ok') track.set('');
      render();
    });
  }

  function connectLink() {
    const url = status && status.oauthStartUrl;
    if (!url) return null;
    return button({ id: 'figma-connect', label: status.connected ? t('figma.reconnect') : t('figma.connect'),
      kind: status.connected ? 'secondary' : 'primary',
      onClick: () => act(async () => {
        await invoke('open_in_default_app', { path: url });
        return null;
      }, t('figma.connect.opened')) });
  }

  function renderStatus() {
    clear(statusBody);
    if (!status) {
      if (statusError) statusBody.append(problem('figma-status-error', statusError));
      else statusBody.append(okNote('figma-status-loading', t('common.loading')));
      statusBody.append(h('div', { class: 'storage-actions' },
        button({ id: 'figma-refresh', label: t('figma.refresh'), onClick: () => reload() })));
      return;
    }
    const state = status.connected ? 'connected' : (status.oauthReady ? 'disconnected' : 'unavailable');
    statusBody.append(h('p', { class: 'account-state', 'data-testid': 'figma-state', 'data-state': state },
      t(`figma.state.${state}`)));
    if (status.setupHint) statusBody.append(okNote('figma-setup-hint', visibleName(status.setupHint)));
    const actions = h('div', { class: 'storage-actions' });
    const connect = connectLink();
    if (connect) { connect.disabled = busy; actions.append(connect); }
    const refresh = button({ id: 'figma-refresh', label: t('figma.refresh'), onClick: () => reload() });
    refresh.disabled = busy;
    actions.append(refresh);
    if (status.connected && !confirmingDisconnect) {
      const off = button({ id: 'figma-disconnect', label: t('figma.disconnect'),
        onClick: () => { confirmingDisconnect = true; render(); } });
      off.disabled = busy;
      actions.append(off);
    }
    statusBody.append(actions);
    if (confirmingDisconnect) {
      const yes = button({ id: 'figma-disconnect-confirm', label: t('figma.disconnect.yes'), kind: 'danger',
        onClick: () => act(() => invoke('disconnect_figma_integration'), t('figma.disconnect.done')) });
      const no = button({ id: 'figma-disconnect-cancel', label: t('common.cancel'),
        onClick: () => { confirmingDisconnect = false; render(); } });
      statusBody.append(h('div', { class: 'confirm-bar', role: 'alertdialog', 'data-testid': 'figma-disconnect-bar' },
        h('span', { class: 'confirm-text' }, t('figma.disconnect.ask')), h('div', { class: 'confirm-actions' }, no, yes)));
      queueMicrotask(() => { if (no.isConnected) no.focus(); });
    }
    if (notice?.where !== 'track') statusBody.append(...noticeLines());
  }

  // The last change's answer as a line: what was done, or why not.
  function noticeLines() {
    if (notice?.kind === 'ok') return [okNote('figma-notice', notice.text)];
    if (notice?.kind === 'error') return [problem('figma-error', notice.reason)];
    return [];
  }

  function renderFiles() {
    clear(filesBody);
    const files = (status && status.trackedFiles) || [];
    if (files.length === 0) {
      filesBody.append(h('p', { class: 'list-meta', 'data-testid': 'figma-files-empty' },
        status ? t('figma.files.none') : '—'));
      return;
    }
    filesBody.append(h('ul', { class: 'figma-list' }, files.map((file) => {
      const name = file.fileName ? visibleName(file.fileName) : file.fileKey;
      const show = button({ id: `figma-file-snapshots-${file.fileKey}`, label: t('figma.files.snapshots'),
        onClick: () => showSnapshots(file.fileKey) });
      show.dataset.testid = 'figma-file-snapshots';
      const open = button({ id: `figma-file-open-${file.fileKey}`, label: t('figma.open'),
        onClick: () => openInFigma(file.fileKey, file.webUrl, null) });
      open.dataset.testid = 'figma-file-open';
      return h('li', { class: 'figma-row', 'data-testid': 'figma-file', 'data-file-key': file.fileKey,
        'aria-current': openFile === file.fileKey ? 'true' : false },
      h('span', { class: 'figma-name', 'data-testid': 'figma-file-name' }, name),
      h('span', { class: 'figma-meta' }, file.fileKey), show, open);
    })));
  }

  async function openInFigma(fileKey, webUrl, versionId) {
    notice = null;
    try {
      await invoke('open_figma_file_in_desktop_app', { fileKey, webUrl: webUrl || null, versionId: versionId || null });
      notice = { kind: 'ok', text: t('figma.opened') };
    } catch (e) {
      notice = { kind: 'error', reason: e };
    }
    if (alive) render();
  }

  async function showSnapshots(fileKey) {
    openFile = fileKey;
    snapshots = { fileKey, rows: null, error: null };
    comparison = null;
    chosen = null;
    previews.clear();
    render();
    try {
      const list = await invoke('list_figma_file_snapshots', { fileKey });
      if (openFile !== fileKey) return;
      snapshots = { fileKey, rows: list.snapshots || [], error: null };
    } catch (e) {
      if (openFile !== fileKey) return;
      snapshots = { fileKey, rows: null, error: e };
    }
    if (!alive) return;
    render();
    (snapshots.rows || []).slice(0, PREVIEWS_AT_ONCE).forEach((row) => loadPreview(fileKey, row));
  }

  async function loadPreview(fileKey, row) {
    if (previews.get(row.versionId) === 'loading') return;
    previews.set(row.versionId, 'loading');
    render();
    let shown;
    try {
      const base64 = await invoke('get_figma_version_preview_png_base64', { fileKey, versionId: row.versionId,
        previewUrl: row.previewUrl || null,
        versionIdCandidates: [row.previewCloudVersionId, row.cloudVersionId].filter(Boolean) });
      shown = { base64 };
    } catch (e) {
      shown = { reason: e };
    }
    if (!alive || openFile !== fileKey) return;
    previews.set(row.versionId, shown);
    render();
  }

  function previewOf(row, index) {
    const p = previews.get(row.versionId);
    if (p === 'loading') return okNote('figma-preview-loading', t('figma.preview.loading'));
    if (p && p.base64) return pngImage('figma-preview', p.base64, snapshotLabel(row, index));
    if (p && p.reason) return problem('figma-preview-error', p.reason);
    const ask = button({ id: `figma-preview-${index}`, label: t('figma.preview.show'),
      onClick: () => loadPreview(snapshots.fileKey, row) });
    ask.dataset.testid = 'figma-preview-show';
    return ask;
  }

  // A picker of one of the two versions; the pick survives the section being drawn anew.
  function versionChoice(id, label, rows, side) {
    const select = h('select', { class: 'input', id, 'data-testid': id,
      onChange: () => { chosen[side] = select.value; } },
    rows.map((row, i) => h('option', { value: row.versionId, selected: row.versionId === chosen[side] },
      snapshotLabel(row, i))));
    return h('label', { class: 'figma-choice', for: id }, h('span', { class: 'field-label' }, label), select);
  }

  function renderSnapshots() {
    clear(snapshotsBody);
    if (!snapshots) {
      snapshotsBody.append(h('p', { class: 'list-meta', 'data-testid': 'figma-snapshots-hint' },
        t('figma.snapshots.choose')));
      return;
    }
    const { fileKey, rows, error } = snapshots;
    snapshotsBody.append(h('p', { class: 'list-meta', 'data-testid': 'figma-snapshots-file' },
      t('figma.snapshots.of', { file: fileKey })));
    if (error) { snapshotsBody.append(problem('figma-snapshots-error', error)); return; }
    if (!rows) { snapshotsBody.append(okNote('figma-snapshots-loading', t('common.loading'))); return; }
    if (rows.length === 0) {
      snapshotsBody.append(h('p', { class: 'list-meta', 'data-testid': 'figma-snapshots-empty' },
        t('figma.snapshots.none')));
      return;
    }
    snapshotsBody.append(h('ul', { class: 'figma-list figma-snapshot-list' }, rows.map((row, i) => {
      const open = button({ id: `figma-snapshot-open-${i}`, label: t('figma.open.version'),
        onClick: () => openInFigma(fileKey, null, row.versionId) });
      open.dataset.testid = 'figma-snapshot-open';
      return h('li', { class: 'figma-row figma-snapshot', 'data-testid': 'figma-snapshot', 'data-version-id': row.versionId },
        h('div', { class: 'figma-snapshot-text' },
          h('span', { class: 'figma-name', 'data-testid': 'figma-snapshot-label' }, snapshotLabel(row, i)),
          h('span', { class: 'figma-meta' }, t('figma.snapshot.nodes', { n: row.nodeCount ?? 0 }))),
        h('div', { class: 'figma-preview-box' }, previewOf(row, i)), open);
    })));
    if (rows.length < 2) {
      snapshotsBody.append(h('p', { class: 'list-meta', 'data-testid': 'figma-compare-needs-two' },
        t('figma.compare.needsTwo')));
      return;
    }
    // The earliest and the latest capture, unless the user picked others.
    if (!chosen) {
      const byTime = [...rows].sort((a, b) => (a.capturedAtMs ?? 0) - (b.capturedAtMs ?? 0));
      chosen = { left: byTime[0].versionId, right: byTime[byTime.length - 1].versionId };
      if (chosen.left === chosen.right) chosen.right = rows.find((r) => r.versionId !== chosen.left)?.versionId ?? chosen.right;
    }
    const left = versionChoice('figma-compare-left', t('figma.compare.left'), rows, 'left');
    const right = versionChoice('figma-compare-right', t('figma.compare.right'), rows, 'right');
    const go = button({ id: 'figma-compare', label: t('figma.compare.send'), kind: 'primary',
      onClick: () => compare(fileKey, chosen.left, chosen.right) });
    go.disabled = Boolean(comparison?.busy);
    snapshotsBody.append(h('div', { class: 'figma-compare-form' }, left, right, go));
    if (comparison) snapshotsBody.append(renderComparison());
  }

  async function compare(fileKey, leftVersionId, rightVersionId) {
    if (leftVersionId === rightVersionId) {
      comparison = { left: leftVersionId, right: rightVersionId, error: 'figma_compare_same' };
      render();
      return;
    }
    comparison = { left: leftVersionId, right: rightVersionId, busy: true };
    render();
    let next;
    try {
      const result = await invoke('compare_figma_versions', { fileKey, leftVersionId, rightVersionId });
      next = { left: leftVersionId, right: rightVersionId, result };
    } catch (e) {
      next = { left: leftVersionId, right: rightVersionId, error: e };
    }
    if (!alive || openFile !== fileKey) return;
    comparison = next;
    render();
    const url = next.result && next.result.renderPngUrl;
    if (!url) return;
    try {
      // The render's address first; the newer version's own preview when it cannot be had.
      comparison.render = await invoke('get_figma_version_preview_png_base64', { fileKey, versionId: rightVersionId,
        previewUrl: url });
    } catch (e) {
      comparison.renderError = e;
    }
    if (alive && comparison === next) render();
  }

  function renderComparison() {
    const box = h('div', { class: 'figma-comparison', 'data-testid': 'figma-comparison', 'aria-live': 'polite' });
    if (comparison.busy) { box.append(okNote('figma-compare-busy', t('figma.compare.busy'))); return box; }
    if (comparison.error === 'figma_compare_same') {
      box.append(h('p', { class: 'field-note field-note--error', 'data-testid': 'figma-compare-error', role: 'alert' },
        t('figma.compare.same')));
      return box;
    }
    if (comparison.error) { box.append(problem('figma-compare-error', comparison.error)); return box; }
    const ops = comparison.result.semanticOps || [];
    box.append(h('p', { class: 'list-meta', 'data-testid': 'figma-compare-count' },
      ops.length === 0 ? t('figma.compare.noChanges') : t('figma.compare.count', { n: ops.length })));
    if (ops.length > 0) {
      box.append(h('ul', { class: 'figma-list', 'data-testid': 'figma-changes' }, ops.map((op) => {
        const kind = ['added', 'removed', 'changed', 'moved', 'renamed', 'text', 'style', 'layout']
          .includes(op.changeKind) ? t(`figma.change.${op.changeKind}`) : t('figma.change.other');
        return h('li', { class: 'figma-row', 'data-testid': 'figma-change' },
          h('span', { class: 'figma-name', 'data-testid': 'figma-change-label' }, visibleName(op.label || op.nodeId)),
          h('span', { class: 'figma-meta', 'data-testid': 'figma-change-kind' }, kind));
      })));
    }
    if (comparison.render) {
      box.append(h('figure', { class: 'figma-render' },
        pngImage('figma-render', comparison.render, t('figma.compare.render')),
        h('figcaption', { class: 'list-meta' }, t('figma.compare.render'))));
    } else if (comparison.renderError) {
      box.append(problem('figma-render-error', comparison.renderError));
    } else if (comparison.result.renderPngUrl) {
      box.append(okNote('figma-render-loading', t('figma.preview.loading')));
    }
    return box;
  }

  function render() {
    if (!alive) return;
    // Keeps the focus on the control the user was on across a re-render.
    const focused = document.activeElement && el.contains(document.activeElement) ? document.activeElement.id : null;
    trackButton.disabled = busy;
    clear(trackNote);
    if (notice?.where === 'track') trackNote.append(...noticeLines());
    renderStatus();
    renderFiles();
    renderSnapshots();
    if (focused && !confirmingDisconnect) {
      const again = document.getElementById(focused);
      if (again && again !== document.activeElement) again.focus();
    }
  }

  render();
  reload();
  return { el, dispose() { alive = false; } };
}
