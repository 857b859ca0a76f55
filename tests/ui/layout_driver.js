// Walks every page of the interface as a user on a small screen would, and checks that
// each control can be reached: scrolled into view, it lies wholly inside the window,
// and the point at its centre belongs to the control itself (nothing covers it, no
// clipping hides it). On the way it adds a folder (the test answers the dialog) so
// that the Protection and Activity pages show their full lists, opens the folder,
// opens the confirmation bars and the WebDAV form, adds a WebDAV drive, and adds a
// storage folder on the Settings page with its confirmations open. Reports through the
// test's "e2e_report" call.
import { invoke } from './core.js';
import { waitFor, byTestId } from './driver_kit.js';

// The interface language of the walk; the test writes it in its copy of this script.
const LOCALE = '@LOCALE@';
const CONTROLS = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const settled = () => !document.querySelector('.loading-panel, [data-state="busy"]');

// Resolves once `el` has not changed for `ms`: a page that redraws after a reply has
// drawn its last frame.
function quiet(el, ms = 400) {
  return new Promise((resolve) => {
    let timer = setTimeout(done, ms);
    const observer = new MutationObserver(() => { clearTimeout(timer); timer = setTimeout(done, ms); });
    observer.observe(el, { childList: true, subtree: true, attributes: true, characterData: true });
    function done() { observer.disconnect(); resolve(); }
  });
}

function describe(el) {
  const text = (el.getAttribute('aria-label') || el.textContent || '').trim().replace(/\s+/g, ' ');
  return {
    tag: el.tagName.toLowerCase(),
    testid: el.dataset.testid || el.id || '',
    text: text.slice(0, 60),
  };
}

function shown(el) {
  return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
}

// Every control of the page (or of the part `scope` selects) in document order, each
// checked where it ends up after scrolling to it. Returns { controls, problems, last }.
async function sweep(view, scope = '#app') {
  const controls = [...document.querySelectorAll(CONTROLS.split(', ').map((c) => `${scope} ${c}`).join(', '))].filter(shown);
  const problems = [];
  // Scrolling, measuring and hit-testing lay the page out synchronously: no frame is
  // waited for per control.
  for (const el of controls) {
    el.scrollIntoView({ block: 'center', inline: 'center' });
    const r = el.getBoundingClientRect();
    const inside = r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth + 0.5 && r.bottom <= window.innerHeight + 0.5;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const reached = hit !== null && (hit === el || el.contains(hit));
    if (!inside || !reached) {
      problems.push({ view, control: describe(el), inside, reached,
        rect: [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)],
        hit: hit ? describe(hit) : null });
    }
  }
  const main = document.querySelector('main.content');
  if (main && main.scrollWidth > main.clientWidth + 1) {
    problems.push({ view, overflow: 'the page is wider than its pane', scrollWidth: main.scrollWidth, clientWidth: main.clientWidth });
  }
  if (document.documentElement.scrollWidth > window.innerWidth + 1) {
    problems.push({ view, overflow: 'the document is wider than the window', scrollWidth: document.documentElement.scrollWidth });
  }
  // The bottom of the page can be scrolled to. A page still filling in (a list that has
  // just been cleared or read) grows while it is scrolled: tried again for up to 3 s.
  if (main) {
    const atEnd = () => Math.ceil(main.scrollTop + main.clientHeight) >= main.scrollHeight - 1;
    for (const started = Date.now(); ;) {
      main.scrollTop = main.scrollHeight;
      await frame();
      if (atEnd() || Date.now() - started > 3000) break;
    }
    if (!atEnd()) {
      problems.push({ view, overflow: 'the end of the page cannot be scrolled to' });
    }
  }
  const mainControls = controls.filter((el) => main && main.contains(el));
  return { count: controls.length, problems, last: mainControls.length ? describe(mainControls[mainControls.length - 1]) : null,
    lastElement: mainControls[mainControls.length - 1] || null };
}

// Clicks where a user would: on whatever is at the control's centre.
async function clickAt(el) {
  el.scrollIntoView({ block: 'center', inline: 'center' });
  await frame();
  // A page that drew its list again meanwhile (a reply or a background reload) shows
  // the control anew: the one on screen now is the one a user would click.
  if (!el.isConnected && el.dataset.testid) {
    el = document.querySelector(`[data-testid="${CSS.escape(el.dataset.testid)}"]`) || el;
    el.scrollIntoView({ block: 'center', inline: 'center' });
  }
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!hit || !(hit === el || el.contains(hit))) throw new Error(`cannot click ${describe(el).testid}: covered`);
  hit.click();
}

async function openPage(id) {
  await clickAt(await waitFor(byTestId(`nav-${id}`), `the ${id} link`));
  await waitFor(byTestId(`page-${id}`), `the ${id} page`);
  await frame();
  await waitFor(settled, `the ${id} page to load`);
  await frame();
}

async function run() {
  // The page starts in the language it last showed: the test's language is made that.
  if (window.localStorage.getItem('kelvo.uiLocale') !== LOCALE) {
    window.localStorage.setItem('kelvo.uiLocale', LOCALE);
    window.location.reload();
    return new Promise(() => {});
  }
  const seen = { window: { innerWidth: window.innerWidth, innerHeight: window.innerHeight,
    screen: [screen.width, screen.height], available: [screen.availWidth, screen.availHeight] }, views: {} };
  const record = (name, result) => {
    seen.views[name] = { controls: result.count, last: result.last, problems: result.problems };
  };

  await waitFor(byTestId('nav-history'), 'the sidebar');
  // A drive first, from the Protection page's empty list, so every list has rows.
  await openPage('protection');
  record('protection-empty', await sweep('protection-empty'));
  await clickAt(await waitFor(byTestId('add-local-drive-empty'), 'the add button'));
  await waitFor(byTestId('drive-item'), 'the new drive');
  await waitFor(settled, 'the list');

  for (const id of ['history', 'protection', 'activity', 'settings']) {
    await openPage(id);
    // The History page draws nothing while it reads the drives.
    if (id === 'history') await waitFor(() => byTestId('history-go-protection')() || byTestId('history-layout')(), 'the History page');
    if (id === 'activity') await waitFor(byTestId('activity-item'), 'an activity entry');
    if (id === 'settings') {
      await waitFor(() => document.querySelector('[data-testid^="settings-section-"], [data-testid="settings-error"]'),
        'the settings');
      const failed = document.querySelector('[data-testid="settings-error"]');
      if (failed) throw new Error(`the settings did not load: ${failed.textContent}`);
    }
    const result = await sweep(id);
    record(id, result);

    if (id === 'protection') {
      // Remove asks first: its bar's buttons must be reachable too.
      const item = document.querySelector('[data-testid="drive-item"]');
      await clickAt(document.querySelector(`[data-testid="drive-remove-${item.dataset.id}"]`));
      await waitFor(byTestId('drive-remove-bar'), 'the remove bar');
      record('protection-remove', await sweep('protection-remove'));
      await clickAt(document.querySelector('[data-testid="drive-remove-cancel"]'));
      // The folder's own listing.
      await clickAt(document.querySelector(`[data-testid="drive-browse-${item.dataset.id}"]`));
      await waitFor(byTestId('dir-entry'), 'the folder listing');
      await waitFor(settled, 'the folder listing');
      record('protection-browse', await sweep('protection-browse'));
      await clickAt(document.querySelector('[data-testid="dir-back"]'));
      // The WebDAV form, then a WebDAV drive's row with its test result (nothing listens
      // at the address, so the test fails in words).
      await clickAt(await waitFor(byTestId('add-webdav-drive'), 'the WebDAV button'));
      await waitFor(byTestId('webdav-form'), 'the WebDAV form');
      record('protection-webdav-form', await sweep('protection-webdav-form'));
      for (const [id, value] of [['webdav-url', 'http://127.0.0.1:9/dav/'], ['webdav-user', 'me'], ['webdav-password', 'pw']]) {
        const input = document.getElementById(id);
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
      await clickAt(document.querySelector('[data-testid="webdav-submit"]'));
      await waitFor(() => document.querySelector('[data-testid="drive-test-result"]:not([data-state="busy"])'),
        'the WebDAV test result');
      await waitFor(settled, 'the list');
      // The test's reply reloads the list, and the list's reply reads the folders again.
      await quiet(document.querySelector('[data-testid="protection-body"]'));
      record('protection-webdav', await sweep('protection-webdav'));
    }
    if (id === 'activity') {
      await clickAt(await waitFor(byTestId('activity-clear'), 'the clear button'));
      await waitFor(byTestId('activity-clear-bar'), 'the clear bar');
      record('activity-clear', await sweep('activity-clear'));
      await clickAt(document.querySelector('[data-testid="activity-clear-cancel"]'));
    }
    if (id === 'settings' && result.lastElement) {
      // The very last control is used, not only seen: a click at its centre reaches it.
      const last = result.lastElement;
      let clicked = false;
      last.addEventListener('click', () => { clicked = true; }, { once: true });
      await clickAt(last);
      seen.views.settings.lastClicked = clicked;
      // The storage section with a storage folder, its remove confirmation and the
      // move confirmation open (the test answers both folder dialogs), then cancelled.
      await clickAt(await waitFor(byTestId('storage-pool-add'), 'the storage folder button'));
      await waitFor(byTestId('storage-pool-item'), 'the storage folder');
      await waitFor(() => document.querySelector('[data-testid="storage-pool-status"][data-state="ok"]'), 'its save');
      // The save reads the list and then the space again, and redraws each time.
      await quiet(document.querySelector('[data-testid="settings-section-storage"]'));
      await clickAt(document.querySelector('[data-testid="storage-pool-remove"]'));
      await waitFor(byTestId('storage-pool-remove-bar'), 'the remove bar');
      await clickAt(document.querySelector('[data-testid="storage-move"]'));
      await waitFor(byTestId('storage-move-confirm'), 'the move confirmation');
      await waitFor(settled, 'the storage section');
      // The rest of the page was swept just before.
      record('settings-storage', await sweep('settings-storage', '[data-testid="settings-section-storage"]'));
      await clickAt(document.querySelector('[data-testid="storage-move-cancel"]'));
      await clickAt(document.querySelector('[data-testid="storage-pool-remove-cancel"]'));
    }
  }
  seen.lang = document.documentElement.lang;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
