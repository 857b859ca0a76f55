// KELVO web interface — entry point, start-up flow, router and shell.
//
// Structure of ui/ (plain ES modules, no build step; the desktop program embeds these
// files and serves them on kelvo-app://app/ under a strict content-security policy,
// so there is no inline script, no inline style and no eval anywhere):
//   index.html        the document; loads the stylesheets of what the first view
//                     shows and this module, and asks for every module this one
//                     imports statically at once (module preloads); the pages but
//                     History, and History's archive and comparison, are imported
//                     when first shown, with their stylesheets (dom.js loadWithStyles)
//   app.css           every style (light theme, dark through prefers-color-scheme)
//   app.js            this file: boot → get_setup_status → first run or the shell;
//                     hash routes (#/safety, #/drives, #/activity, #/settings);
//                     the core's navigation requests ("menu:navigate",
//                     "menu:open-edge-panel", window.__KELVO_NAV__,
//                     window.__KELVO_OPEN_EDGE_PANEL__) and the tray's entries
//                     ("tray:action": the page at the action it names)
//   core.js           invoke()/listen() over window.__KELVO__; without the bridge every
//                     call fails with "not_connected" and the shell says so
//   i18n.js           Korean (default) and English texts, t(), date and number formats
//   dom.js            h() element builder (text only through textContent) and icons
//   tooltip.js        the tooltips of data-tip attributes (never title: the webview's
//                     own tooltips stay on screen over a redrawn row)
//   pages/*.js        one module per page (first_run, history, protection, activity, team,
//                     settings); each exports mount(root, ctx) and may return a
//                     cleanup function that runs when the page is left
//   pages/parts.js, pages/form_fields.js   shared page blocks and settings form rows
//   pages/settings_storage.js, pages/settings_storage_parts.js   the Settings page's
//                     history storage section and its pieces
//   pages/settings_account.js   the Settings page's account section and the
//                     program-wide account prompts (a link from outside asked first)
//   pages/history*.js the History page (history.js) and its parts, which share one
//                     context (history_context.js) and the version pictures
//                     (history_thumbs.js)
//   pages/week_report.js   the week report's panel and its weekly offer
//                     ("weekly-digest:prompt"), over whichever page is shown
//   errors.js         failures as sentences in the page's language
//   texts/*.js        texts of a page part, registered with i18n.js on import
//   styles/*.css      styles of a page part (linked from index.html, or with the part
//                     where it is loaded on first use)
//
// Stable hooks for automated tests: data-testid attributes (nav-history, lang-ko,
// complete-setup, setting-…, save-…, status-…); form controls carry the same id.
//
// A page's ctx: { navigate(pageId), rerender(), adoptLocale(locale), openFileHistory(file), takeTrayRequest(pageId),
// routeParams(), setRouteParams(params) }. Pages call the core
// themselves through core.js and take their texts from i18n.js. Changing the language
// re-mounts the whole view in place; nothing reloads.

import { invoke, listen, whenConnected, errorText, isConnected, markOpening } from './core.js';
import { t, getLocale, setLocale, onLocaleChange, normalizeLocale } from './i18n.js';
import { h, clear, icon, loadWithStyles } from './dom.js';
import { errorSentence, errorCode } from './errors.js';
import { installTooltips } from './tooltip.js';
import * as firstRunPage from './pages/first_run.js';
import * as historyPage from './pages/history.js';
import { installAccountPrompts } from './pages/settings_account.js';
import { installWeekReport, openWeekReport, shellShown, relabelWeekReport } from './pages/week_report.js';

// The core's routes and panel names map onto our pages. The History page, the first
// one shown at every opening of the window, is loaded with this module; the others
// (and their texts and stylesheets) when they are first shown, so that an opening
// parses, runs and styles only what it shows.
const PAGES = [
  { id: 'history', route: '/safety', icon: 'history', module: historyPage },
  { id: 'protection', route: '/drives', icon: 'shield', load: () => import('./pages/protection.js') },
  { id: 'activity', route: '/activity', icon: 'activity', load: () => import('./pages/activity.js') },
  { id: 'team', route: '/team', icon: 'team', load: () => loadWithStyles(() => import('./pages/team.js'), 'styles/team.css') },
  { id: 'settings', route: '/settings', icon: 'settings', load: () => loadWithStyles(() => import('./pages/settings.js'),
    'styles/team.css', 'styles/settings_figma.css', 'styles/settings_adobe.css') },
];
const PANEL_TO_PAGE = { drives: 'protection', activity: 'activity', settings: 'settings' };

const state = {
  phase: 'boot',            // boot | offline | failed | firstRun | shell
  failure: null,            // error text of a failed start-up
  setup: null,              // SetupStatus
  firstRunStep: 'language', // language | welcome
  page: 'history',
};

let root = null;
let cleanupPage = null;
// Counts the views drawn: a page whose module arrives after another view was drawn is
// not mounted into the old one.
let renderCount = 0;

function pageById(id) {
  return PAGES.find((p) => p.id === id) || PAGES[0];
}

function pageForRoute(route) {
  if (typeof route !== 'string') return null;
  const path = route.split('?')[0].replace(/\/+$/, '') || '/safety';
  const found = PAGES.find((p) => p.route === path || `/${p.id}` === path);
  return found ? found.id : null;
}

function pageFromHash() {
  return pageForRoute(window.location.hash.replace(/^#/, ''));
}

function leavePage() {
  if (typeof cleanupPage === 'function') {
    try { cleanupPage(); } catch (_) { /* a page's cleanup must not stop the switch */ }
  }
  cleanupPage = null;
}

// --- views -----------------------------------------------------------------------

function renderBoot() {
  return h('div', { class: 'boot', 'data-testid': 'boot' },
    h('div', { class: 'brand-mark brand-mark--large' }, t('app.name')),
    h('div', { class: 'spinner', role: 'status', 'aria-label': t('common.loading') }));
}

function renderNotice({ testid, iconName, title, body, code }) {
  return h('div', { class: 'notice-screen', 'data-testid': testid },
    h('div', { class: 'notice-card' },
      h('div', { class: 'brand-mark' }, t('app.name')),
      h('div', { class: 'notice-icon' }, icon(iconName)),
      h('h1', { class: 'notice-title' }, title),
      h('p', { class: 'notice-body' }, body),
      code ? h('p', { class: 'error-code', 'data-testid': `${testid}-code`, 'data-code': errorCode(code) },
        errorSentence(code)) : null,
      h('button', { class: 'btn btn-primary', type: 'button', id: 'retry-connect',
        'data-testid': 'retry-connect', onClick: () => boot() }, t('common.retry'))));
}

function renderShell() {
  const current = pageById(state.page);
  const nav = h('nav', { class: 'nav', 'aria-label': t('nav.label') },
    PAGES.map((p) => h('button', {
      type: 'button',
      class: p.id === current.id ? 'nav-item is-active' : 'nav-item',
      id: `nav-${p.id}`,
      'data-testid': `nav-${p.id}`,
      'aria-current': p.id === current.id ? 'page' : false,
      onClick: () => navigate(p.id),
    }, icon(p.icon), h('span', null, t(`nav.${p.id}`)))));

  const sidebar = h('aside', { class: 'sidebar', 'data-testid': 'sidebar' },
    h('div', { class: 'sidebar-brand' },
      h('div', { class: 'brand-mark' }, t('app.name')),
      h('div', { class: 'brand-tagline' }, t('app.tagline'))),
    nav,
    h('button', { type: 'button', class: 'btn sidebar-week-report', id: 'open-week-report',
      'data-testid': 'open-week-report', onClick: () => openWeekReport() }, icon('shield'), h('span', null, t('week.open'))),
    h('div', { class: 'sidebar-foot' },
      h('span', { class: 'status-dot status-dot--ok', 'aria-hidden': 'true' }),
      h('span', { 'data-testid': 'connection-status' }, t('conn.connected'))));

  const main = h('main', { class: 'content', id: 'page', 'data-testid': `page-${current.id}`,
    'data-page': current.id });
  const shell = h('div', { class: 'shell', 'data-testid': 'shell' }, sidebar, main);
  return { shell, main, current };
}

// Mounts the page into `main` now when its module is loaded, else once it arrives
// (if the view is still the one drawn for it). A module that cannot be loaded is said
// on the page, as a failed start is.
function mountPage(page, main) {
  if (page.module) {
    cleanupPage = page.module.mount(main, pageContext());
    return;
  }
  const drawn = renderCount;
  page.load().then((module) => {
    page.module = module;
    if (drawn !== renderCount) return;
    cleanupPage = module.mount(main, pageContext());
  }, (e) => {
    if (drawn !== renderCount) return;
    console.error('a page did not load', e);
    main.append(renderNotice({ testid: 'page-failed', iconName: 'alert', title: t('boot.failed'), body: '',
      code: 'internal_error' }));
  });
}

function render() {
  renderCount += 1;
  leavePage();
  clear(root);
  root.dataset.phase = state.phase;
  document.documentElement.lang = getLocale();

  switch (state.phase) {
    case 'boot':
      root.append(renderBoot());
      document.title = t('app.name');
      return;
    case 'offline':
      root.append(renderNotice({ testid: 'not-connected', iconName: 'plug',
        title: t('conn.title'), body: t('conn.body') }));
      document.title = `${t('app.name')} — ${t('conn.badge')}`;
      return;
    case 'failed':
      root.append(renderNotice({ testid: 'boot-failed', iconName: 'alert',
        title: t('boot.failed'), body: '', code: state.failure }));
      document.title = t('app.name');
      return;
    case 'firstRun': {
      const holder = h('div', { class: 'first-run-holder' });
      root.append(holder);
      cleanupPage = firstRunPage.mount(holder, firstRunContext());
      document.title = t('app.name');
      return;
    }
    default: {
      const { shell, main, current } = renderShell();
      root.append(shell);
      mountPage(current, main);
      document.title = `${t('app.name')} — ${t(`nav.${current.id}`)}`;
      shellShown();
      markOpening('app:shell-drawn');
    }
  }
}

function pageContext() {
  return {
    navigate,
    rerender: render,
    // What a tray entry asked this page for (once): { kind, file? }, or null.
    // Opens the History page on the history of `file` ({driveId, fileName}).
    openFileHistory(file) {
      if (!file || typeof file.driveId !== 'string' || typeof file.fileName !== 'string') return;
      trayRequest = { page: 'history', kind: 'open_recent', file: { driveId: file.driveId, fileName: file.fileName } };
      navigate('history', { force: true });
    },
    takeTrayRequest(pageId) {
      if (!trayRequest || trayRequest.page !== pageId) return null;
      const request = trayRequest;
      trayRequest = null;
      return request;
    },
    // The page's place in the window's address (#/route?key=value…): kept by the
    // program while the window is closed, so the page comes back where it was.
    routeParams() {
      const query = window.location.hash.replace(/^#/, '').split('?')[1] || '';
      return new URLSearchParams(query);
    },
    setRouteParams(params) {
      const route = pageById(state.page).route;
      const query = new URLSearchParams(params).toString();
      const hash = query ? `#${route}?${query}` : `#${route}`;
      if (window.location.hash !== hash) window.history.replaceState(null, '', hash);
    },
    // The stored language may come along with the settings reply one day.
    adoptLocale(value) {
      if (typeof value === 'string') setLocale(normalizeLocale(value));
    },
  };
}

function firstRunContext() {
  return {
    step: state.firstRunStep,
    launchAtLogin: state.setup ? state.setup.launchAtLogin !== false : true,
    setLaunchAtLogin(value) {
      if (state.setup) state.setup.launchAtLogin = Boolean(value);
    },
    // After set_ui_locale succeeded: switch texts and show the welcome page.
    languageChosen(locale) {
      state.firstRunStep = 'welcome';
      if (!setLocale(locale)) render();
    },
    back() {
      state.firstRunStep = 'language';
      render();
    },
    // After complete_setup succeeded.
    finished() {
      state.phase = 'shell';
      state.setup = { ...(state.setup || {}), setupCompleted: true };
      navigate('history', { force: true });
    },
  };
}

// --- navigation ------------------------------------------------------------------

function navigate(pageId, { force = false } = {}) {
  const target = pageById(pageId);
  if (state.phase !== 'shell') return;
  const hash = `#${target.route}`;
  const changed = state.page !== target.id;
  state.page = target.id;
  if (changed && window.location.hash !== hash) {
    // hashchange follows and renders; replace keeps the history list short.
    window.history.replaceState(null, '', hash);
  }
  if (changed || force) render();
}

function onHashChange() {
  const id = pageFromHash();
  if (id && state.phase === 'shell' && id !== state.page) navigate(id);
}

// The tray's entries that open a page at an action ("tray:action" {kind, driveId?,
// fileName?}): a recent file, manual backup, restore and the save conflict show the
// file on the History page (manual backup at its "save a version now", restore at
// its newest version's restore); adding a folder goes to the Protection page's add;
// the AutoRecover check opens the History page at its list of recovery copies; the
// week report opens over the page shown (pages/week_report.js).
const TRAY_FILE_KINDS = ['open_recent', 'manual_backup', 'restore', 'save_conflict'];
let trayRequest = null;

// An entry chosen while the page was still starting (the window was closed, so the
// page comes back first): followed once the page is up.
let trayActionWaiting = null;

function onTrayAction(payload) {
  if (!payload || typeof payload !== 'object') return;
  if (state.phase === 'boot') { trayActionWaiting = payload; return; }
  if (state.phase !== 'shell') return;
  const { kind, driveId, fileName } = payload;
  if (TRAY_FILE_KINDS.includes(kind) && typeof driveId === 'string' && typeof fileName === 'string') {
    trayRequest = { page: 'history', kind, file: { driveId, fileName } };
    navigate('history', { force: true });
  } else if (kind === 'drive_add') {
    trayRequest = { page: 'protection', kind };
    navigate('protection', { force: true });
  } else if (kind === 'autorecover') {
    trayRequest = { page: 'history', kind };
    navigate('history', { force: true });
  } else if (kind === 'weekly_digest') {
    openWeekReport();
  } else if (kind === 'check_update') {
    trayRequest = { page: 'settings', kind };
    navigate('settings', { force: true });
  }
}

function installNavigationHooks() {
  window.__KELVO_NAV__ = (route) => {
    const id = pageForRoute(route);
    if (id) navigate(id);
  };
  window.__KELVO_OPEN_EDGE_PANEL__ = (panel) => {
    const id = PANEL_TO_PAGE[panel];
    if (id) navigate(id);
  };
  listen('menu:navigate', (route) => window.__KELVO_NAV__(route));
  listen('menu:open-edge-panel', (panel) => window.__KELVO_OPEN_EDGE_PANEL__(panel));
  listen('tray:action', onTrayAction);
  // The tray's update item: the Settings page's update check, run at once.
  listen('tray-check-update', () => onTrayAction({ kind: 'check_update' }));
}

// --- start-up --------------------------------------------------------------------

let hooksInstalled = false;

async function boot() {
  state.phase = 'boot';
  render();
  if (!(await whenConnected())) {
    state.phase = 'offline';
    render();
    return;
  }
  if (!hooksInstalled) {
    hooksInstalled = true;
    installNavigationHooks();
    installAccountPrompts();
    installWeekReport({ ready: () => state.phase === 'shell' });
  }
  try {
    state.setup = await invoke('get_setup_status');
    markOpening('app:setup-status');
  } catch (e) {
    historyPage.forgetViewAhead();
    state.phase = 'failed';
    state.failure = errorText(e);
    render();
    return;
  }
  if (state.setup && typeof state.setup.uiLocale === 'string') {
    setLocale(state.setup.uiLocale);
  }
  if (state.setup && state.setup.setupCompleted) {
    state.phase = 'shell';
    state.page = pageFromHash() || 'history';
  } else {
    state.phase = 'firstRun';
    state.firstRunStep = 'language';
  }
  if (state.phase !== 'shell' || state.page !== 'history') historyPage.forgetViewAhead();
  const waiting = trayActionWaiting;
  trayActionWaiting = null;
  if (waiting && state.phase === 'shell') { onTrayAction(waiting); return; }
  render();
}

function start() {
  markOpening('app:start');
  // A window opened again on the History page (its first page) asks for the file and
  // version in view now, beside the start-up calls, not after them.
  if (isConnected() && (pageFromHash() || 'history') === 'history') {
    historyPage.askViewOfAddress(new URLSearchParams(window.location.hash.replace(/^#/, '').split('?')[1] || ''));
  }
  root = document.getElementById('app');
  installTooltips();
  onLocaleChange(() => { render(); relabelWeekReport(); });
  window.addEventListener('hashchange', onHashChange);
  boot();
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
