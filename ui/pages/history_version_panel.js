// The selected version: its large picture, what it is, and what can be done with it
// (restore, open, compare with the one before, summarise with AI, annotate, delete).
import { invoke, listen } from '../core.js';
import { h, clear, nameText } from '../dom.js';
import { t, formatDateTime, formatBytes } from '../i18n.js';
import '../texts/history_version.js';
import { problemBox } from './parts.js';
import { versionPicture, askPictureAhead } from './history_thumbs.js';
import { baseName, savedTime } from './history_context.js';
import { button } from './history_version_dialog.js';
import { storageKind, branchName, previousVersionId, mergeVersionReply, pathBaseName, cloudStateText }
  from './history_version_facts.js';
import { versionSentence, versionDetailText, supportLine } from './history_version_details.js';
import { restoreVersion, restoreResult } from './history_version_restore.js';
import { annotateSection } from './history_version_annotate.js';
import { deleteVersion } from './history_version_delete.js';
import { createVersionShare } from './history_version_share.js';
import { createCloudVersions } from './history_cloud_versions.js';
import { milestoneTitleText } from './history_share_mark.js';
import { createAiSummary } from './history_version_ai.js';

const OPEN_PROGRESS = 'open-history-version-progress';
const PICTURE_PX = 800;

// Asks for the panel's picture of a version about to be shown (a view brought back).
export function askPanelPictureAhead(file, versionId) {
  askPictureAhead(file, versionId, PICTURE_PX);
}

// The percent an open-progress event carries ({percent} or {current, total}), or null.
function progressPercent(p) {
  if (!p || typeof p !== 'object') return null;
  if (Number.isFinite(Number(p.percent))) return Math.max(0, Math.min(100, Number(p.percent)));
  if (Number(p.total) > 0) return Math.max(0, Math.min(100, Math.round((Number(p.current) / Number(p.total)) * 100)));
  return null;
}

// Shows hctx.versionId's details in `el` and follows the 'version' event. Returns a cleanup.
export function mountVersionPanel(el, hctx) {
  const root = h('section', { class: 'history-version-panel', 'data-testid': 'history-version-panel',
    'aria-label': t('version.panel.label') });
  // Redrawn as a whole; the dialogs sit beside it in `root`, so a redraw keeps them open.
  const content = h('div', { class: 'hv-content' });
  root.append(content);
  // The control the keyboard was on, found again after a redraw replaced it.
  let lastFocus = null;
  content.addEventListener('focusin', (e) => { lastFocus = e.target?.dataset?.testid || null; });
  el.append(root);
  const share = createVersionShare({ host: root, hctx });
  const cloudVersions = createCloudVersions({ hctx });
  let alive = true;
  let version = null;       // the record shown
  let shownKey = '';        // what was drawn, to redraw only on a change
  let notice = null;        // { kind: 'restore'|'open'|'deleted', ... }
  let problem = null;       // { title, reason }
  let marks = { status: '', problem: null };
  let opening = null;       // null, or the open's progress percent (or -1 before the first)
  let loadSerial = 0;
  const ai = createAiSummary({ redraw: () => draw(null, true), saved: (reply) => edited(reply, ''),
    navigate: (pageId) => hctx.app?.navigate?.(pageId) });

  function file() { return hctx.file; }

  function resetFor() {
    notice = null;
    problem = null;
    marks = { status: '', problem: null };
  }

  // The record of the selected version: the timeline's, or the file's history read
  // here when the timeline has not loaded it (a version picked from the search).
  async function resolve() {
    const id = hctx.versionId;
    const f = file();
    if (!id || !f) { version = null; draw(); return; }
    const known = hctx.versionById(id);
    // The timeline's record wins over a read still on its way (it is dropped).
    if (known) { loadSerial += 1; version = known; draw(); return; }
    if (version && version.id === id) { draw(); return; }
    const serial = ++loadSerial;
    version = null;
    draw('loading');
    try {
      const reply = await invoke('get_local_history_quick', { driveId: f.driveId, fileName: f.fileName });
      if (!alive || serial !== loadSerial || hctx.versionId !== id) return;
      const list = reply?.history?.versions;
      version = (Array.isArray(list) ? list : []).find((v) => v && v.id === id) || null;
      draw(version ? null : 'missing');
    } catch (e) {
      if (!alive || serial !== loadSerial) return;
      problem = { title: t('version.loadError'), reason: e };
      draw('failed');
    }
  }

  function showVersion(id) { hctx.selectVersion(id); }

  // An edit's answer: shown here at once, written into the timeline's record, told to
  // the other parts.
  function edited(reply, message) {
    // An answer for a version no longer shown goes only to the other parts.
    if (!version || (reply && typeof reply.id === 'string' && reply.id !== version.id)) {
      if (reply) hctx.changed('annotate');
      return;
    }
    if (reply) {
      const merged = mergeVersionReply(version, reply);
      const kept = hctx.versionById(version.id);
      if (kept) {
        for (const key of Object.keys(kept)) if (!(key in merged)) delete kept[key];
        Object.assign(kept, merged);
        version = kept;
      } else {
        version = merged;
      }
    }
    marks = { status: message || '', problem: null };
    draw(null, true);
    if (reply) hctx.changed('annotate');
  }

  function editFailed(reason) {
    marks = { status: '', problem: reason };
    draw(null, true);
  }

  async function openInApp() {
    const f = file();
    const v = version;
    if (!f || !v || opening !== null) return;
    opening = -1;
    problem = null;
    notice = null;
    draw(null, true);
    const stop = await listen(OPEN_PROGRESS, (p) => {
      const percent = progressPercent(p);
      if (percent === null || opening === null) return;
      opening = Math.max(opening, percent);
      const bar = root.querySelector('[data-testid="history-progress"]');
      if (bar) updateProgress(bar);
    });
    // The same version still shown: its record may have been read again meanwhile (a
    // save recorded while it opened refreshes the timeline's records).
    const stillShown = () => alive && version !== null && version.id === v.id;
    try {
      // A copy beside the file: the file itself is never replaced by opening.
      const opened = await invoke('open_history_version_in_default_app',
        { driveId: f.driveId, fileName: f.fileName, versionId: v.id, forceIsolated: true });
      if (stillShown()) {
        notice = { kind: 'open', name: pathBaseName(opened && opened.openedPath), file: baseName(f.fileName),
          unverified: Boolean(opened && opened.contentUnverified) };
      }
    } catch (e) {
      if (stillShown()) problem = { title: t('version.open.failed'), reason: e };
    } finally {
      stop();
      opening = null;
    }
    if (stillShown()) draw(null, true);
  }

  function progressBox() {
    const box = h('div', { class: 'hv-progress', 'data-testid': 'history-progress', role: 'status' },
      h('span', { class: 'hv-progress-text' }),
      h('progress', { class: 'hv-progress-bar', max: '100' }));
    updateProgress(box);
    return box;
  }

  function updateProgress(box) {
    const bar = box.querySelector('progress');
    const label = box.querySelector('.hv-progress-text');
    if (opening >= 0) {
      bar.value = opening;
      label.textContent = t('version.open.progress', { n: Math.round(opening) });
    } else {
      bar.removeAttribute('value');
      label.textContent = t('version.open.preparing');
    }
    box.dataset.percent = String(opening >= 0 ? Math.round(opening) : '');
  }

  function askRestore() {
    const f = file();
    const v = version;
    restoreVersion({
      host: root, file: f, version: v,
      done: (result) => {
        notice = { kind: 'restore', ...result };
        problem = null;
        draw(null, true);
        hctx.changed('restore', f);
      },
    });
  }

  function askDelete() {
    const f = file();
    const v = version;
    deleteVersion({
      host: root, file: f, version: v,
      unpin: () => invoke('history_update_version_meta', { driveId: f.driveId, fileName: f.fileName, versionId: v.id,
        pinned: false, isMilestone: Boolean(v.isMilestone) }),
      done: () => {
        const list = hctx.versions;
        const at = list.findIndex((x) => x && x.id === v.id);
        const next = at >= 0 ? (list[at + 1] || list[at - 1] || null) : null;
        hctx.changed('delete', f);
        if (hctx.versionId === v.id) hctx.selectVersion(next ? next.id : null);
        // Said over whichever version shows next.
        notice = { kind: 'deleted', time: formatDateTime(savedTime(v)) };
        draw(null, true);
      },
    });
  }

  function detailLine(v) {
    const text = versionDetailText(v);
    return text ? h('p', { class: 'hv-hint', 'data-testid': 'version-detail' }, text) : null;
  }

  function facts(v) {
    const kind = storageKind(v);
    const rows = [
      [t('version.fact.size'), formatBytes(v.sizeBytes) || t('common.none'), 'version-size'],
      [t('version.fact.branch'), branchName(v.branchId, hctx.page), 'version-branch'],
      [t('version.fact.stored'), t(`version.stored.${kind}`), 'version-stored'],
    ];
    if (v.commitKind === 'merge' || v.commitKind === 'inject') {
      rows.push([t('version.fact.made'), t(`version.made.${v.commitKind}`), 'version-made']);
    }
    const cloud = cloudStateText(v);
    if (cloud) rows.push([t('version.fact.cloud'), cloud, 'version-cloud']);
    const summary = ai.fact(v);
    if (summary) rows.push(summary);
    return h('dl', { class: 'hv-facts' }, rows.map(([label, value, testid]) => [
      h('dt', null, label), h('dd', { 'data-testid': testid }, value)]));
  }

  function noticeLine() {
    if (!notice) return null;
    if (notice.kind === 'restore') return restoreResult(notice, showVersion);
    if (notice.kind === 'open') {
      // Content whose hash was lost is said to be unchecked, never a plain success.
      const done = t('version.open.done', { name: notice.name, file: notice.file });
      return h('div', { class: 'hv-notice', 'data-testid': 'version-open-result', role: 'status',
        'data-unverified': notice.unverified ? 'true' : null },
      notice.unverified ? `${done} ${t('version.content.unverified')}` : done);
    }
    if (notice.kind === 'deleted') {
      return h('div', { class: 'hv-notice', 'data-testid': 'version-delete-result', role: 'status' },
        t('version.delete.done', { time: notice.time }));
    }
    return null;
  }

  // The large picture, kept across redraws of the same version so it loads once.
  let picture = null;
  function pictureOf(v, f) {
    const key = `${f.driveId}\n${f.fileName}\n${v.id}`;
    if (!picture || picture.key !== key) {
      picture = { key, el: versionPicture({ file: f, versionId: v.id, maxPx: PICTURE_PX, className: 'hv-picture',
        alt: t('version.picture.alt', { name: baseName(f.fileName), time: formatDateTime(savedTime(v)) }),
        testid: 'version-large-picture', first: true }) };
    }
    return picture.el;
  }

  function details(v, f) {
    const prev = previousVersionId(v, hctx.versions);
    const busyOpen = opening !== null;
    return [
      pictureOf(v, f),
      h('header', { class: 'hv-head' },
        h('h2', { class: 'hv-time', 'data-testid': 'version-time' }, formatDateTime(savedTime(v))),
        h('p', { class: 'hv-file' }, nameText(baseName(f.fileName)))),
      v.pinned || v.isMilestone ? h('div', { class: 'hv-badges' },
        v.pinned ? h('span', { class: 'hv-badge', 'data-testid': 'version-pinned-badge' }, t('version.badge.pinned')) : null,
        v.isMilestone ? h('span', { class: 'hv-badge hv-badge--milestone', 'data-testid': 'version-milestone-badge' },
          v.milestoneTitle ? t('version.badge.milestoneNamed', { title: milestoneTitleText(v.milestoneTitle) }) : t('version.badge.milestone')) : null)
        : null,
      h('p', { class: 'hv-reason', 'data-testid': 'version-reason' }, versionSentence(v, hctx.versions)),
      detailLine(v),
      facts(v),
      h('div', { class: 'hv-actions' },
        button({ testid: 'version-restore', kind: 'primary', label: t('version.restore.button'), onClick: askRestore }),
        button({ testid: 'version-open', label: t('version.open.button'), disabled: busyOpen,
          tip: t('version.open.hint'), onClick: openInApp }),
        button({ testid: 'version-compare-previous', label: t('version.compare.previous'), disabled: !prev,
          tip: prev ? null : t('version.compare.none'), onClick: () => hctx.compare(prev, v.id) })),
      busyOpen ? progressBox() : null,
      noticeLine(),
      problem ? problemBox({ testid: 'version-problem', title: problem.title, reason: problem.reason }) : null,
      ai.section(v, f),
      annotateSection({ file: f, version: v, state: marks, saved: edited, failed: editFailed }),
      share.section(f, v),
      cloudVersions.section(f),
      h('section', { class: 'hv-section hv-danger' },
        button({ testid: 'version-delete', kind: 'danger-ghost', label: t('version.delete.button'), onClick: askDelete })),
      supportLine(v),
    ];
  }

  // Draws the panel; a redraw of the same record is skipped unless `force`.
  function draw(state = null, force = false) {
    if (!alive) return;
    const f = file();
    const key = JSON.stringify([f?.driveId, f?.fileName, version, state, hctx.page?.branches || null]);
    if (!force && key === shownKey) return;
    // An edit in progress in the note stays: a reload of the same version waits for it.
    if (!force && version && root.dataset.versionId === version.id && editing()) return;
    shownKey = key;
    const active = document.activeElement;
    const refocus = lastFocus && (!active || active === document.body || content.contains(active)) ? lastFocus : null;
    clear(content);
    root.dataset.versionId = version?.id || '';
    if (version && f) content.append(...details(version, f).filter(Boolean));
    else if (state === 'loading') content.append(h('p', { class: 'hv-empty' }, t('common.loading')));
    else if (state === 'failed' && problem) content.append(problemBox({ testid: 'version-problem', title: problem.title, reason: problem.reason }));
    else if (state === 'missing') content.append(h('p', { class: 'hv-empty', 'data-testid': 'version-missing' }, t('version.missing')));
    else {
      content.append(h('p', { class: 'hv-empty', 'data-testid': 'version-none' }, t(f ? 'version.none' : 'version.noFile')));
      const line = noticeLine();
      if (line) content.append(line);
    }
    const again = refocus && content.querySelector(`[data-testid="${refocus}"]`);
    if (again && !again.disabled) again.focus();
  }

  // True while the user has typed into the marks and not saved.
  function editing() {
    const note = root.querySelector('[data-testid="version-note"]');
    const tags = root.querySelector('[data-testid="version-tags"]');
    return Boolean(version && ((note && note.value !== (version.note || ''))
      || (tags && tags.value !== (version.tags || []).join(', '))));
  }

  const offs = [
    hctx.on('file', () => { resetFor(); version = null; resolve(); }),
    hctx.on('version', () => { resetFor(); resolve(); }),
    hctx.on('versions', () => {
      if (!version && hctx.versionId) { resolve(); return; }
      const fresh = version ? hctx.versionById(version.id) : null;
      if (fresh) { version = fresh; draw(); }
    }),
  ];
  resolve();

  return () => {
    alive = false;
    share.dispose();
    cloudVersions.dispose();
    ai.stop();
    for (const off of offs) off();
    for (const d of root.querySelectorAll('dialog')) d.remove();
  };
}
