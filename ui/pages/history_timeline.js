// The timeline of a file's versions, newest first (list_local_history_versions_page).
// A long history is read a page at a time as it is scrolled to, and only the rows on
// screen are in the document: every row has the same height and two spacers stand for
// the rows above and below, so thousands of versions scroll as smoothly as ten.
//
// Keyboard (the list has the focus): ↑/↓ one version, PageUp/PageDown one screen,
// Home/End the newest and the oldest; the selection follows and hctx.selectVersion is
// told. Each row has a box to pick it for comparison; with two picked, "compare" opens
// hctx.compare(older, newer).
import { invoke, listen } from '../core.js';
import { h, clear, nameText } from '../dom.js';
import { t, formatDateTime, formatBytes, formatNumber } from '../i18n.js';
import '../texts/history.js';
import { problemBox } from './parts.js';
import { sameFile, savedTime } from './history_context.js';
import { versionPicture, focusVersionPicture, forgetVersionPictures, askPictureAhead } from './history_thumbs.js';
import { versionLabel } from './history_version_details.js';
import { branchTitle } from './history_branches.js';
import { milestoneTitleText } from './history_share_mark.js';

// The row height of history_timeline.css (.history-version), in pixels.
export const ROW_HEIGHT = 76;
const PAGE_SIZE = 200;
// Rows drawn beyond each edge of the visible part.
const OVERSCAN = 6;
const RELOAD_DELAY_MS = 300;
// The longer side of a row's picture.
const ROW_PICTURE_PX = 128;
const SVG_NS = 'http://www.w3.org/2000/svg';

// A block of the given height without any style: an <svg> sized by its attributes.
function spacer(testid) {
  const el = document.createElementNS(SVG_NS, 'svg');
  el.setAttribute('class', 'history-timeline-spacer');
  el.setAttribute('width', '1');
  el.setAttribute('height', '0');
  el.setAttribute('aria-hidden', 'true');
  el.dataset.testid = testid;
  return el;
}

// Shows the versions of `file` in `el`, reporting what it loaded through
// hctx.setVersions. Returns a cleanup.
// Asks for the row picture of a version about to be shown (a view brought back).
export function askRowPictureAhead(file, versionId) {
  askPictureAhead(file, versionId, ROW_PICTURE_PX);
}

// The first page of versions of a file about to be shown (a view brought back), asked
// for before the page is laid out: its answer is there when the timeline mounts, which
// then draws its rows in the same frame as the rest of the view. Taken once, by the
// timeline of that file; forgetVersionsAhead() drops one that no timeline will take.
let versionsAhead = null;     // { file, promise }

export function askVersionsAhead(file) {
  if (!file || (versionsAhead && sameFile(versionsAhead.file, file))) return;
  const promise = invoke('list_local_history_versions_page',
    { driveId: file.driveId, fileName: file.fileName, offset: 0, limit: PAGE_SIZE });
  promise.catch(() => {});  // a failure is the timeline's to show, when it takes it
  versionsAhead = { file: { driveId: file.driveId, fileName: file.fileName }, promise };
}

export function forgetVersionsAhead() {
  versionsAhead = null;
}

function takeVersionsAhead(file) {
  const ahead = versionsAhead;
  versionsAhead = null;
  return ahead && sameFile(ahead.file, file) ? ahead.promise : null;
}

export function mountTimeline(el, hctx, file) {
  let alive = true;
  let total = null;           // the file's version count, once the first page came
  let loaded = [];            // index → version (sparse)
  let lastPage = null;
  const asking = new Map();   // page number → Promise
  let generation = 0;         // bumps on reload; answers of an older one are dropped
  let selectedIndex = -1;
  let pendingIndex = -1;      // a row moved to by the keyboard whose page is on its way
  let stale = false;          // a reload is under way: the first answer replaces what is loaded
  let reloadOwed = false;     // a change came while pages were being read: one more reload
  const picks = new Set();
  let drawn = { first: -1, last: -1 };
  const rowsByKey = new Map();
  let frameAsked = false;
  let reloadTimer = null;
  // Until the scroller has been laid out once, its size is not read: a read would lay
  // the whole page out at once, then again in the frame that draws the rows. Its first
  // rows are drawn for the tallest it can be, and the row to bring into view waits for
  // the first layout (the resize observer, told before that frame is painted); it is
  // the row selected by then, whatever moved the selection meanwhile.
  let laidOut = false;
  let inViewOwed = false;

  const count = h('span', { class: 'history-timeline-count', 'data-testid': 'history-timeline-count' });
  const pickNote = h('span', { class: 'history-compare-note', 'aria-live': 'polite' });
  const compareButton = h('button', {
    type: 'button', class: 'btn btn-secondary btn-small', 'data-testid': 'history-compare-selected', disabled: true,
    onClick: () => compareOpen(),
  }, t('history.compare.selected'));
  const problem = h('div', { class: 'history-timeline-problem-slot' });
  const above = spacer('history-timeline-above');
  const below = spacer('history-timeline-below');
  const rowsEl = h('div', { class: 'history-timeline-rows', role: 'presentation' });
  const scroller = h('div', {
    class: 'history-timeline', 'data-testid': 'history-timeline', role: 'listbox', tabindex: '0',
    'aria-label': t('history.timeline.label'), 'data-focus-tip': t('history.timeline.keys'),
    onScroll: () => askFrame(), onKeydown: onKey,
  }, above, rowsEl, below);
  // One line that never wraps: ticking a version changes the note, which may be cut,
  // and never moves the compare button.
  el.append(h('div', { class: 'history-timeline-head' }, count, pickNote, compareButton), problem, scroller);

  function pageOf(index) { return Math.floor(index / PAGE_SIZE); }

  function loadedList() {
    return loaded.filter(Boolean);
  }

  async function fetchPage(number) {
    if (asking.has(number)) return asking.get(number);
    const gen = generation;
    const ahead = number === 0 ? takeVersionsAhead(file) : null;
    const promise = (ahead || invoke('list_local_history_versions_page',
      { driveId: file.driveId, fileName: file.fileName, offset: number * PAGE_SIZE, limit: PAGE_SIZE }))
      .then((page) => {
        if (!alive || gen !== generation) return;
        const versions = Array.isArray(page?.versions) ? page.versions : [];
        const before = total;
        const newestBefore = loaded[0]?.id;
        total = Number(page?.totalVersions ?? versions.length) || 0;
        // The version that was newest may show the file on disk as it is now.
        if (number === 0 && newestBefore && versions[0]?.id && versions[0].id !== newestBefore) {
          forgetVersionPictures(file, newestBefore);
        }
        if (stale || (before !== null && before !== total)) loaded = [];
        stale = false;
        versions.forEach((v, i) => { if (v && v.id) loaded[number * PAGE_SIZE + i] = v; });
        loaded.length = Math.min(loaded.length, total);
        lastPage = page;
        clear(problem);
        hctx.setVersions(loadedList(), page);
        settleSelection();
        draw(true);
      })
      .catch((e) => {
        if (!alive || gen !== generation) return;
        clear(problem).append(problemBox({ testid: 'history-timeline-problem', title: t('history.timeline.problem'), reason: e }));
      })
      .finally(() => {
        if (gen !== generation) return;
        asking.delete(number);
        if (!asking.size && reloadOwed && alive) { reloadOwed = false; reload(); }
      });
    asking.set(number, promise);
    return promise;
  }

  function indexOfId(id) {
    return loaded.findIndex((v) => v && v.id === id);
  }

  // The first page not read yet, or -1 when every page is there.
  function firstMissingPage() {
    for (let p = 0; total !== null && p * PAGE_SIZE < total; p += 1) if (!loaded[p * PAGE_SIZE]) return p;
    return -1;
  }

  // Puts the selection on the page's selected version, reading further pages until it
  // is found (a version picked elsewhere on the page may be far down); without one, or
  // when it is gone, the newest version is selected.
  function settleSelection() {
    if (pendingIndex >= 0) {
      if (!loaded[pendingIndex]) return;
      const index = pendingIndex;
      pendingIndex = -1;
      setSelected(index, { scroll: false });
      return;
    }
    const id = hctx.versionId;
    if (id) {
      const at = indexOfId(id);
      if (at >= 0) {
        if (at !== selectedIndex) { selectedIndex = at; scrollToIndex(at); }
        markSelection();
        return;
      }
      const next = firstMissingPage();
      if (next >= 0) { fetchPage(next); return; }
    }
    if (loaded[0] && (selectedIndex < 0 || !loaded[selectedIndex] || loaded[selectedIndex].id !== id)) {
      setSelected(0, { tell: true, scroll: false });
    }
  }

  function setSelected(index, { tell = true, scroll = true } = {}) {
    if (total === null || total === 0) return;
    index = Math.max(0, Math.min(total - 1, index));
    selectedIndex = index;
    if (scroll) scrollToIndex(index);
    const v = loaded[index];
    pendingIndex = v ? -1 : index;
    if (v) {
      if (tell) hctx.selectVersion(v.id);
      focusVersionPicture(file, v.id);
    } else {
      fetchPage(pageOf(index));
    }
    draw(false);
    markSelection();
  }

  function markSelection() {
    let current = null;
    for (const r of rowsEl.querySelectorAll('[data-testid="history-version"]')) {
      const on = Number(r.dataset.index) === selectedIndex;
      r.classList.toggle('is-selected', on);
      r.setAttribute('aria-selected', on ? 'true' : 'false');
      if (on) current = r;
    }
    if (current) scroller.setAttribute('aria-activedescendant', current.id);
    else scroller.removeAttribute('aria-activedescendant');
  }

  // Brings row `index` into view by whole rows: the row at the top is never cut in half
  // (scrolling down just far enough would leave the newer row above it half hidden).
  function scrollToIndex(index) {
    if (!laidOut) { inViewOwed = true; return; }
    const top = index * ROW_HEIGHT;
    const bottom = top + ROW_HEIGHT;
    if (top < scroller.scrollTop) scroller.scrollTop = top;
    else if (bottom > scroller.scrollTop + scroller.clientHeight) {
      scroller.scrollTop = Math.min(top, Math.ceil((bottom - scroller.clientHeight) / ROW_HEIGHT) * ROW_HEIGHT);
    }
  }

  function visibleRows() {
    return Math.max(1, Math.floor(scroller.clientHeight / ROW_HEIGHT));
  }

  function onKey(event) {
    const from = selectedIndex < 0 ? 0 : selectedIndex;
    const moves = {
      ArrowDown: from + 1, ArrowUp: from - 1, PageDown: from + visibleRows(), PageUp: from - visibleRows(),
      Home: 0, End: (total || 1) - 1,
    };
    if (!(event.key in moves)) return;
    event.preventDefault();
    setSelected(moves[event.key]);
  }

  function askFrame() {
    if (frameAsked) return;
    frameAsked = true;
    requestAnimationFrame(() => { frameAsked = false; if (alive) draw(false); });
  }

  function row(v, index) {
    const picked = picks.has(v.id);
    const badges = [];
    if (v.pinned) badges.push(h('span', { class: 'badge badge--pin', 'data-testid': 'history-version-pinned' }, t('history.version.pinned')));
    if (v.isMilestone) {
      badges.push(h('span', { class: 'badge badge--milestone', 'data-testid': 'history-version-milestone' },
        v.milestoneTitle ? nameText(milestoneTitleText(v.milestoneTitle)) : t('history.version.milestone')));
    }
    const branches = Array.isArray(lastPage?.branches) ? lastPage.branches : [];
    if (v.branchId && (branches.length > 1 || v.branchId !== 'main')) {
      const branch = branches.find((b) => b && b.branchId === v.branchId);
      badges.push(h('span', { class: 'badge badge--branch', 'data-testid': 'history-version-branch' },
        // The main line's name says what it is; another branch is named as a branch.
        v.branchId === 'main' ? branchTitle(branch || { branchId: 'main' })
          : t('history.version.branch', { name: branchTitle(branch || { branchId: v.branchId }) })));
    }
    for (const tag of Array.isArray(v.tags) ? v.tags.slice(0, 3) : []) {
      badges.push(h('span', { class: 'badge badge--tag', 'data-testid': 'history-version-tag' }, `#${tag}`));
    }
    const box = h('input', {
      type: 'checkbox', class: 'history-version-pick', 'data-testid': 'history-version-compare-pick',
      'aria-label': t('history.version.pick'), 'data-tip': t('history.version.pick'), checked: picked, tabindex: '-1',
      onClick: (event) => event.stopPropagation(),
      onChange: (event) => pick(v.id, event.target.checked),
    });
    return h('div', {
      class: 'history-version', role: 'option', id: `history-version-${index}`,
      'data-testid': 'history-version', 'data-version-id': v.id, 'data-index': String(index),
      'aria-selected': 'false',
      onClick: () => { setSelected(index, { scroll: false }); scroller.focus({ preventScroll: true }); },
    },
    box,
    versionPicture({ file, versionId: v.id, maxPx: ROW_PICTURE_PX, className: 'history-version-thumb', testid: 'history-version-thumb' }),
    h('div', { class: 'history-version-text' },
      h('div', { class: 'history-version-line' },
        h('time', { class: 'history-version-time', 'data-testid': 'history-version-time' }, formatDateTime(savedTime(v))),
        h('span', { class: 'history-version-size', 'data-testid': 'history-version-size' }, formatBytes(v.sizeBytes))),
      h('div', { class: 'history-version-line' },
        h('span', { class: 'history-version-reason', 'data-testid': 'history-version-reason' }, versionLabel(v)),
        v.note ? h('span', { class: 'history-version-note', 'data-testid': 'history-version-note' }, v.note) : null),
      badges.length ? h('div', { class: 'history-version-badges' }, badges) : null));
  }

  function placeholder(index) {
    return h('div', { class: 'history-version history-version--loading', 'data-index': String(index), 'aria-hidden': 'true' },
      h('div', { class: 'thumb history-version-thumb' }), h('div', { class: 'history-version-text' }));
  }

  // Draws the rows on screen; `force` redraws them even when the range did not move.
  function draw(force) {
    if (total === null) return;
    count.textContent = t('history.timeline.count', { n: formatNumber(total) });
    if (total === 0) {
      clear(rowsEl).append(h('p', { class: 'history-timeline-empty', 'data-testid': 'history-timeline-empty' },
        t('history.timeline.empty')));
      above.setAttribute('height', '0');
      below.setAttribute('height', '0');
      return;
    }
    const height = laidOut ? scroller.clientHeight || ROW_HEIGHT * 8 : Math.max(window.innerHeight, ROW_HEIGHT * 8);
    const scrollTop = laidOut ? scroller.scrollTop : 0;
    const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(total - 1, Math.ceil((scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
    for (let p = pageOf(first); p <= pageOf(last); p += 1) {
      if (!loaded[p * PAGE_SIZE]) fetchPage(p);
    }
    if (!force && first === drawn.first && last === drawn.last) return;
    drawn = { first, last };
    const keep = new Map();
    const children = [];
    for (let i = first; i <= last; i += 1) {
      const v = loaded[i];
      if (!v) { children.push(placeholder(i)); continue; }
      const key = `${i}\u0000${v.id}`;
      // A row stays as long as nothing it shows changed: its picture is not asked again.
      let r = rowsByKey.get(key);
      if (!r || force) r = row(v, i);
      keep.set(key, r);
      children.push(r);
    }
    rowsByKey.clear();
    for (const [key, r] of keep) rowsByKey.set(key, r);
    above.setAttribute('height', String(first * ROW_HEIGHT));
    below.setAttribute('height', String((total - 1 - last) * ROW_HEIGHT));
    rowsEl.replaceChildren(...children);
    markSelection();
  }

  function pick(id, on) {
    if (on) picks.add(id); else picks.delete(id);
    // Two at most: a third replaces the oldest pick.
    while (picks.size > 2) picks.delete(picks.values().next().value);
    compareButton.disabled = picks.size !== 2;
    say(picks.size === 2 ? t('history.compare.ready') : t('history.compare.hint'));
    for (const box of rowsEl.querySelectorAll('[data-testid="history-version-compare-pick"]')) {
      box.checked = picks.has(box.closest('[data-version-id]').dataset.versionId);
    }
  }

  // The note beside the compare button; cut to the line, it is whole in its tooltip.
  function say(text) {
    pickNote.textContent = text;
    pickNote.dataset.tip = text;
  }

  function compareOpen() {
    if (picks.size !== 2) return;
    const [a, b] = [...picks];
    const ia = loaded.findIndex((v) => v && v.id === a);
    const ib = loaded.findIndex((v) => v && v.id === b);
    // Newest first: the larger index is the older version.
    const [older, newer] = ia > ib ? [a, b] : [b, a];
    hctx.compare(older, newer);
  }

  // Reads the file's versions again, keeping the scroll position and the selection.
  // While pages are being read the reload waits for their answers, which are shown, and
  // then reads once more however many changes came meanwhile. Dropping the answers on
  // their way instead, with a change every few hundred ms (a first walk's pictures) and
  // answers slower than that, no answer was ever shown: the rows and the selected
  // version stayed away until the changes paused.
  function reload() {
    if (asking.size) { reloadOwed = true; return; }
    generation += 1;
    stale = true;
    const pages = new Set([0]);
    if (drawn.first >= 0) for (let p = pageOf(drawn.first); p <= pageOf(drawn.last); p += 1) pages.add(p);
    for (const p of pages) fetchPage(p);
  }

  function later(what) {
    if (what && what.file && !sameFile(what.file, file)) return;
    if (reloadTimer) return;
    reloadTimer = setTimeout(() => { reloadTimer = null; if (alive) reload(); }, RELOAD_DELAY_MS);
  }

  const offs = [
    hctx.on('changed', later),
    hctx.on('version', (id) => {
      if (!id || total === null) return;
      const at = indexOfId(id);
      if (at >= 0) {
        pendingIndex = -1;
        if (at !== selectedIndex) { selectedIndex = at; scrollToIndex(at); draw(false); }
        markSelection();
      } else {
        settleSelection();
      }
    }),
  ];
  let unlisten = null;
  listen('history:timeline-changed', () => later(null)).then((un) => { if (alive) unlisten = un; else un(); });
  say(t('history.compare.hint'));
  const sized = new ResizeObserver(() => {
    if (!alive || laidOut) return;
    laidOut = true;
    sized.disconnect();
    const owed = inViewOwed;
    inViewOwed = false;
    if (owed && selectedIndex >= 0) scrollToIndex(selectedIndex);
    draw(false);
  });
  sized.observe(scroller);
  fetchPage(0);

  return () => {
    alive = false;
    sized.disconnect();
    if (reloadTimer) clearTimeout(reloadTimer);
    offs.forEach((off) => off());
    if (unlisten) unlisten();
  };
}
