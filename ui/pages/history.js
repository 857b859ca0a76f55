// History: the main page. Left, the recently saved files and, on the second tab, the
// archive of every version with the search; centre, the file in view with its branches
// and the timeline of its versions; right, the selected version. Two versions can be
// compared over the page. The parts share one context (history_context.js); each part
// lives in its own module and owns its texts (ui/texts/history*.js) and styles
// (ui/styles/history*.css). The archive and the comparison, which no opening of the
// window shows, are loaded with their styles when first asked for. With nothing
// protected yet, the empty state leads to the Protection page.

import { invoke, markOpening } from '../core.js';
import { h, clear, icon, loadWithStyles } from '../dom.js';
import { t, stageText } from '../i18n.js';
import '../texts/history.js';
import { pageHeader, emptyState, problemBox, whenShown } from './parts.js';
import { createHistoryContext } from './history_context.js';
import { mountRecent } from './history_recent.js';
import { mountAutoRecover } from './history_autorecover.js';
import { mountFileView } from './history_file_view.js';
import { mountVersionPanel, askPanelPictureAhead } from './history_version_panel.js';
import { askRowPictureAhead, askVersionsAhead, forgetVersionsAhead } from './history_timeline.js';

// How long the side column waits for the view brought back before it is drawn anyway.
const SIDE_WAIT_MS = 1500;

const loadArchive = () => loadWithStyles(() => import('./history_archive.js'), 'styles/history_archive.css');
const loadCompare = () => loadWithStyles(() => import('./history_compare.js'), 'styles/history_compare.css');

// A part whose module could not be loaded. The page keeps a failed load for its life,
// so asking again does not help: a new page does (the window closed and opened again).
function partFailed() {
  return problemBox({
    testid: 'history-part-failed', title: t('history.partFailed'), reason: 'internal_error',
    text: t('history.partFailedHelp'),
  });
}

// The archive and its search in `el`, once their module is in (not when the tab was left
// before). Returns the cleanup.
function mountArchiveWhenLoaded(el, hctx) {
  let stop = null;
  let left = false;
  loadArchive().then((module) => {
    if (!left) stop = module.mountArchive(el, hctx);
  }, () => {
    if (!left) el.append(partFailed());
  });
  return () => {
    left = true;
    if (stop) stop();
  };
}

// The comparison of two versions over the page, its module loaded when one is first
// asked for; the request made while it loads is opened once it is in (unless closed, or
// another file shown, meanwhile). Returns the cleanup.
function mountCompareWhenAsked(el, hctx) {
  let stop = null;
  let left = false;
  let loading = false;
  let waiting = null;
  const stops = [
    hctx.on('compare', (request) => {
      waiting = request;
      if (!request || loading) return;
      loading = true;
      el.querySelector('[data-testid="history-part-failed"]')?.remove();
      loadCompare().then((module) => {
        if (left) return;
        stops.forEach((s) => s());
        stop = module.mountCompare(el, hctx, waiting);
      }, () => {
        loading = false;
        if (!left) el.append(partFailed());
      });
    }),
    hctx.on('file', () => {
      waiting = null;
      el.querySelector('[data-testid="history-part-failed"]')?.remove();
    }),
  ];
  return () => {
    left = true;
    stops.forEach((s) => s());
    if (stop) stop();
  };
}

function goProtect(ctx, label) {
  return h('button', {
    type: 'button', class: 'btn btn-primary', id: 'history-go-protection',
    'data-testid': 'history-go-protection', onClick: () => ctx.navigate('protection'),
  }, icon('folder'), h('span', null, label));
}

function emptyPanel(ctx) {
  return h('section', { class: 'panel panel--fill', 'data-testid': 'history-panel' },
    emptyState({
      testid: 'history-empty',
      iconName: 'clock',
      title: t('history.empty.title'),
      body: stageText('history.empty.body'),
      action: goProtect(ctx, t('history.empty.action')),
    }));
}

// The left column: recent files, or the archive and search; with the AutoRecover
// check too, open, when the tray asked for it.
function sideColumn(hctx, cleanups, autorecover) {
  const holder = h('div', { class: 'history-side-body' });
  let stop = null;
  const tabs = [
    { id: 'recent', label: t('history.tab.recent'), mount: mountRecent },
    { id: 'archive', label: t('history.tab.archive'), mount: mountArchiveWhenLoaded },
  ];
  if (autorecover) tabs.push({ id: 'autorecover', label: t('history.tab.autorecover'), mount: mountAutoRecover });
  const buttons = tabs.map((tab) => h('button', {
    type: 'button', role: 'tab', class: 'history-tab', id: `history-tab-${tab.id}`,
    'data-testid': `history-tab-${tab.id}`, onClick: () => show(tab),
  }, tab.label));
  function show(tab) {
    if (stop) stop();
    clear(holder);
    buttons.forEach((b, i) => {
      const on = tabs[i] === tab;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    stop = tab.mount(holder, hctx);
  }
  show(autorecover ? tabs[tabs.length - 1] : tabs[0]);
  cleanups.push(() => stop && stop());
  const tablist = h('div', { class: 'history-tabs', role: 'tablist' }, buttons);
  const notice = h('div', { class: 'history-autorecover-notice-slot' });
  // Recovery copies tied to their documents by name alone are never in the timeline
  // or the search: whenever there are some, the page says so and lists them (a desktop
  // without a tray has no other way to them).
  if (!autorecover) {
    invoke('list_adobe_autorecover_orphan_versions', { limit: 1 }).then((rows) => {
      if (!Array.isArray(rows) || !rows.length || !notice.isConnected) return;
      const tab = { id: 'autorecover', label: t('history.tab.autorecover'), mount: mountAutoRecover };
      tabs.push(tab);
      const button = h('button', {
        type: 'button', role: 'tab', class: 'history-tab', id: 'history-tab-autorecover',
        'data-testid': 'history-tab-autorecover', onClick: () => show(tab),
      }, tab.label);
      buttons.push(button);
      tablist.append(button);
      notice.append(h('p', { class: 'history-autorecover-notice', 'data-testid': 'history-autorecover-notice',
        role: 'status' }, t('history.autorecover.notice'), ' ',
      h('button', { type: 'button', class: 'btn btn-secondary history-safety-action',
        'data-testid': 'history-autorecover-notice-open', onClick: () => show(tab) },
      t('history.autorecover.noticeOpen'))));
    }, () => {});
  }
  return h('aside', { class: 'history-side', 'data-testid': 'history-side' }, notice, tablist, holder);
}

// A tray entry's file shown, and the control of its action brought into view and
// focused once it is there: "save a version now" for a manual backup, the newest
// version's restore for a restore.
function followTrayRequest(request, hctx, root, cleanups) {
  hctx.selectFile(request.file);
  const focus = (el) => { el.scrollIntoView({ block: 'nearest' }); el.focus(); };
  if (request.kind === 'manual_backup') {
    cleanups.push(whenShown(root, 'history-checkpoint-now', focus));
  } else if (request.kind === 'restore') {
    const pickNewest = (versions) => {
      if (!versions.length) return;
      stop();
      hctx.selectVersion(versions[0].id);
      cleanups.push(whenShown(root, 'version-restore', focus));
    };
    const stop = hctx.on('versions', pickNewest);
    cleanups.push(stop);
    pickNewest(hctx.versions);
  }
}

// The file and version in view are written into the window's address, so that the
// page, ended while the window is closed, comes back showing them.
function keepViewInAddress(hctx, ctx, cleanups) {
  if (!ctx.setRouteParams) return;
  const write = () => {
    const params = {};
    if (hctx.file) {
      params.drive = hctx.file.driveId;
      params.file = hctx.file.fileName;
      if (hctx.versionId) params.version = hctx.versionId;
    }
    ctx.setRouteParams(params);
  };
  cleanups.push(hctx.on('file', write), hctx.on('version', write));
}

// The file and version the address names (see keepViewInAddress), or null.
function viewFromAddress(ctx) {
  return viewFromParams(ctx.routeParams ? ctx.routeParams() : null);
}

function viewFromParams(params) {
  const driveId = params ? params.get('drive') : null;
  const fileName = params ? params.get('file') : null;
  if (!driveId || !fileName) return null;
  return { file: { driveId, fileName }, versionId: params.get('version') || null };
}

// The versions and pictures of the view brought back, asked for before the page knows
// its drives (a view of a drive gone is asked for in vain, and dropped). Asked twice
// (as the application starts, then as the page mounts), they are asked once.
function askViewAhead(view) {
  askVersionsAhead(view.file);
  askRowPictureAhead(view.file, view.versionId);
  askPanelPictureAhead(view.file, view.versionId);
}

// The application's start, before it knows whether the page will be shown: the view
// the window's address names (`params`) is asked for at once, beside the first calls,
// so that its answers are on their way while the shell starts. forgetViewAhead() drops
// it when another view is shown instead.
export function askViewOfAddress(params) {
  const view = viewFromParams(params);
  if (view) askViewAhead(view);
}

export function forgetViewAhead() {
  forgetVersionsAhead();
}

export function mount(root, ctx) {
  let alive = true;
  const hctx = createHistoryContext(ctx);
  const trayRequest = ctx.takeTrayRequest ? ctx.takeTrayRequest('history') : null;
  const cleanups = [];
  const body = h('div', { class: 'history-body' });
  root.append(pageHeader({ title: t('history.title'), subtitle: t('history.subtitle') }), body);

  // The parts of the page. With a view to bring back (`keptView`), the file and version
  // in view ask the core first and are drawn first; the side column (the recent files,
  // the safety card), whose list of 200 lines takes the page's thread for a while,
  // follows once the timeline has shown its first versions and that has been painted.
  function layout(keptView) {
    const main = h('section', { class: 'history-main', 'data-testid': 'history-main' });
    const detail = h('aside', { class: 'history-detail', 'data-testid': 'history-detail' });
    const overlay = h('div', { class: 'history-overlay-host' });
    cleanups.push(mountFileView(main, hctx), mountVersionPanel(detail, hctx), mountCompareWhenAsked(overlay, hctx));
    const side = () => sideColumn(hctx, cleanups, Boolean(trayRequest && trayRequest.kind === 'autorecover'));
    const slot = keptView ? h('aside', { class: 'history-side', 'data-testid': 'history-side' }) : side();
    if (keptView) afterViewShown(() => slot.replaceWith(side()));
    const grid = h('div', { class: 'history-layout', 'data-testid': 'history-layout' }, slot, main, detail);
    return [grid, overlay];
  }

  // Runs `fn` once the timeline reported the versions of the file in view and the page
  // painted them, or after SIDE_WAIT_MS when no answer came (a failed read).
  function afterViewShown(fn) {
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      stop();
      clearTimeout(timer);
      markOpening('history:versions');
      // After the next paint: a frame, then a task.
      requestAnimationFrame(() => {
        markOpening('history:view-frame');
        setTimeout(() => {
          markOpening('history:view-painted');
          if (alive) fn();
        }, 0);
      });
    };
    const stop = hctx.on('versions', run);
    const timer = setTimeout(run, SIDE_WAIT_MS);
    cleanups.push(() => { done = true; stop(); clearTimeout(timer); });
  }

  // The view the address names is asked for with the drives, not after them: its
  // versions and pictures are back by the time the parts mount, and the first frame of
  // the page shows the file, its timeline and the version together.
  const early = trayRequest ? null : viewFromAddress(ctx);
  if (early) askViewAhead(early);

  (async () => {
    try {
      await showDrives();
    } finally {
      forgetVersionsAhead();  // taken by the timeline as the parts mounted, or by none
    }
  })();

  async function showDrives() {
    let drives = [];
    let error = null;
    try {
      const reply = await invoke('get_drives', {});
      markOpening('history:drives');
      drives = Array.isArray(reply) ? reply.filter((d) => d && typeof d === 'object') : [];
    } catch (e) {
      error = e;
    }
    if (!alive) return;
    clear(body);
    if (error) body.append(problemBox({ testid: 'history-error', title: t('history.loadError'), reason: error }));
    if (drives.length) {
      const address = trayRequest ? null : viewFromAddress(ctx);
      const kept = address && drives.some((d) => d && d.id === address.file.driveId) ? address : null;
      // The parts take the drives' names from here rather than asking again: the file's
      // header is drawn with its drive's name in the first frame.
      hctx.drives = drives;
      // Chosen before the parts mount, so that their first calls are the view's.
      if (kept) hctx.selectFile(kept.file, kept.versionId);
      body.append(...layout(Boolean(kept)));
      markOpening('history:parts-mounted');
      keepViewInAddress(hctx, ctx, cleanups);
      if (trayRequest && trayRequest.file) followTrayRequest(trayRequest, hctx, root, cleanups);
    } else {
      body.append(emptyPanel(ctx));
    }
  }

  return () => {
    alive = false;
    for (const stop of cleanups) {
      try { if (typeof stop === 'function') stop(); } catch (_) { /* leaving must not fail */ }
    }
    hctx.dispose();
  };
}
