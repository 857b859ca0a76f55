// Two versions of the file in view compared over the page. Text documents show the
// lines that changed (history_get_text_compare_result), video-editing timelines the
// clips that changed and the media found in one version only
// (history_get_timeline_compare_result); every other file shows the two pictures side
// by side, or one over the other with a slider. The left side is the comparison's
// "before" version; swapping the sides compares the other way round. Opens on the
// 'compare' event, closes with its button or Escape; while open, keyboard focus stays
// inside and afterwards returns where it was.
import { invoke } from '../core.js';
import { h, clear, icon, nameText } from '../dom.js';
import { t, has, formatDateTime, formatNumber } from '../i18n.js';
import '../texts/history_compare.js';
import { problemBox } from './parts.js';
import { baseName, savedTime } from './history_context.js';
import { versionPicture } from './history_thumbs.js';
import { versionLabel as reasonOf } from './history_version_details.js';

const PICTURE_PX = 1200;
const MIX_STEPS = 10;   // the overlay slider's steps (classes compare-mix-0 … compare-mix-10)

// The comparisons the core can make, tried in order; a command answers null for a
// file it does not compare.
const COMPARISONS = [
  { kind: 'text', command: 'history_get_text_compare_result' },
  { kind: 'timeline', command: 'history_get_timeline_compare_result' },
];

// How a version reads in a side's label: its time and why it was kept.
function versionLabel(version) {
  if (!version) return { time: t('compare.side.unknownTime'), reason: '' };
  return { time: formatDateTime(savedTime(version)), reason: reasonOf(version) };
}

// "줄 12", "셀 3", "텍스트 1" (the core's location labels) in the page's language.
function whereText(label) {
  const m = /^(줄|셀|텍스트)\s+(\d+)$/.exec(String(label || '').trim());
  if (!m) return String(label || '');
  const key = { 줄: 'line', 셀: 'cell', 텍스트: 'text' }[m[1]];
  return t(`compare.where.${key}`, { n: formatNumber(Number(m[2])) });
}

// Milliseconds as "1:05.5" (minutes, seconds and tenths); '—' for none.
function clipTime(ms) {
  if (ms === null || ms === undefined || !Number.isFinite(Number(ms))) return t('compare.block.none');
  const tenths = Math.round(Number(ms) / 100);
  const minutes = Math.floor(tenths / 600);
  const seconds = ((tenths % 600) / 10).toFixed(1).padStart(4, '0');
  return `${minutes}:${seconds}`;
}

function countPhrase(key, n) {
  if (n === 1 && has(`compare.count.${key}.one`)) return t(`compare.count.${key}.one`);
  return t(`compare.count.${key}`, { n: formatNumber(n) });
}

function textSummary(result) {
  const stats = result.stats || {};
  const added = Number(stats.added) || 0;
  const removed = Number(stats.removed) || 0;
  const changed = Number(stats.changed) || 0;
  if (!added && !removed && !changed) return t('compare.summary.textSame');
  const parts = [];
  if (changed) parts.push(countPhrase('linesChanged', changed));
  if (added) parts.push(countPhrase('linesAdded', added));
  if (removed) parts.push(countPhrase('linesRemoved', removed));
  let sentence = t('compare.summary.text', { changes: parts.join(t('compare.list.and')) });
  const places = Number(stats.containersWithChanges) || 0;
  if ((result.containers || []).length > 1 && places) {
    sentence += ` ${t('compare.summary.places', { n: formatNumber(places) })}`;
  }
  const shown = (result.hunks || []).length;
  if (shown < added + removed + changed) sentence += ` ${t('compare.summary.cut', { n: formatNumber(shown) })}`;
  return sentence;
}

function timelineSummary(result) {
  const stats = result.stats || {};
  const parts = [];
  for (const [key, value] of [['clipsAdded', stats.added], ['clipsRemoved', stats.removed],
    ['clipsMoved', stats.moved], ['clipsChanged', stats.changed]]) {
    if (Number(value)) parts.push(countPhrase(key, Number(value)));
  }
  let sentence = parts.length
    ? t('compare.summary.timeline', { changes: parts.join(t('compare.list.and')) })
    : t('compare.summary.timelineSame');
  const warnings = Number(stats.mediaWarnings) || 0;
  if (warnings) {
    sentence += ` ${warnings === 1 && has('compare.summary.media.one') ? t('compare.summary.media.one')
      : t('compare.summary.media', { n: formatNumber(warnings) })}`;
  }
  const shown = (result.blocks || []).length;
  const total = parts.length ? ['added', 'removed', 'moved', 'changed'].reduce((n, k) => n + (Number(stats[k]) || 0), 0) : 0;
  if (shown < total) sentence += ` ${t('compare.summary.cut', { n: formatNumber(shown) })}`;
  return sentence;
}

function lineText(text) {
  // The line's own terminator is not shown; an empty line reads as a blank line.
  return String(text || '').replace(/\r?\n$/, '');
}

// One changed line: removed (its old text on the left), added (its new text on the
// right) or changed in place (the old text beside the new).
function hunkView(hunk, where) {
  const kind = ['remove', 'add', 'change'].includes(hunk.kind) ? hunk.kind : 'change';
  const label = { remove: 'compare.hunk.removed', add: 'compare.hunk.added', change: 'compare.hunk.changed' }[kind];
  const context = (lines, place) => (Array.isArray(lines) && lines.length
    ? h('div', { class: `compare-context compare-context--${place}` },
      lines.map((line) => h('div', { class: 'compare-context-line' }, String(line))))
    : null);
  return h('li', { class: `compare-hunk compare-hunk--${kind}`, 'data-testid': 'compare-hunk', 'data-kind': kind },
    h('div', { class: 'compare-hunk-where' },
      h('span', { class: 'compare-hunk-kind' }, t(label)),
      h('span', null, where)),
    context(hunk.contextBefore, 'before'),
    h('div', { class: 'compare-hunk-lines' },
      h('div', { class: 'compare-hunk-left', 'data-testid': 'compare-hunk-left' }, kind === 'add' ? '' : lineText(hunk.leftText)),
      h('div', { class: 'compare-hunk-right', 'data-testid': 'compare-hunk-right' }, kind === 'remove' ? '' : lineText(hunk.rightText))),
    context(hunk.contextAfter, 'after'));
}

function textView(result) {
  const containers = Array.isArray(result.containers) ? result.containers : [];
  const byId = new Map(containers.map((c) => [c.id, c]));
  const several = containers.length > 1;
  const list = h('ol', { class: 'compare-hunks', 'aria-label': t('compare.hunks.label') });
  let lastContainer = null;
  for (const hunk of Array.isArray(result.hunks) ? result.hunks : []) {
    const container = byId.get(hunk.containerId);
    if (several && hunk.containerId !== lastContainer) {
      lastContainer = hunk.containerId;
      list.append(h('li', { class: 'compare-container', 'data-testid': 'compare-container' },
        container?.label || t('compare.container.unnamed')));
    }
    list.append(hunkView(hunk, whereText(hunk.locationLabel)));
  }
  return list.childElementCount ? list : h('p', { class: 'compare-same' }, t('compare.summary.textSame'));
}

// A project may name a clip's media by an internal reference ("r1") instead of its
// file: only a file's path or name is worth showing.
function looksLikeMediaPath(text) {
  return /[\\/.]/.test(String(text || ''));
}

function blockView(block) {
  const kind = ['add', 'remove', 'move', 'modify'].includes(block.kind) ? block.kind : 'modify';
  const span = (startMs, durationMs) => (startMs === null || startMs === undefined
    ? t('compare.block.absent')
    : t('compare.block.span', { start: clipTime(startMs), length: clipTime(durationMs) }));
  return h('li', { class: `compare-block compare-block--${kind}`, 'data-testid': 'compare-block', 'data-kind': kind },
    h('div', { class: 'compare-block-head' },
      h('span', { class: 'compare-block-kind' }, t(`compare.block.${kind}`)),
      h('strong', { class: 'compare-block-name' }, block.label || t('compare.block.unnamed')),
      block.trackLabel ? h('span', { class: 'compare-block-track' }, t('compare.block.track', { track: block.trackLabel })) : null),
    h('div', { class: 'compare-block-times' },
      h('span', { class: 'compare-block-left' }, span(block.leftStartMs, block.leftDurationMs)),
      h('span', { class: 'compare-block-arrow', 'aria-hidden': 'true' }, '→'),
      h('span', { class: 'compare-block-right' }, span(block.rightStartMs, block.rightDurationMs))),
    looksLikeMediaPath(block.mediaPath)
      ? h('div', { class: 'compare-block-media' }, t('compare.block.media'), ' ', nameText(block.mediaPath)) : null);
}

function timelineView(result) {
  const blocks = Array.isArray(result.blocks) ? result.blocks : [];
  const warnings = Array.isArray(result.mediaWarnings) ? result.mediaWarnings : [];
  const parts = [];
  if (blocks.length) {
    parts.push(h('ol', { class: 'compare-blocks', 'aria-label': t('compare.blocks.label') }, blocks.map(blockView)));
  }
  if (warnings.length) {
    parts.push(h('div', { class: 'compare-media', 'data-testid': 'compare-media' },
      h('h3', { class: 'compare-media-title' }, t('compare.media.title')),
      h('ul', { class: 'compare-media-list' }, warnings.map((w) => h('li', {
        class: 'compare-media-item', 'data-testid': 'compare-media-warning', 'data-kind': w.kind,
      }, t(w.kind === 'added_media' ? 'compare.media.added' : 'compare.media.removed'), ' ', nameText(w.path))))));
  }
  if (!parts.length) parts.push(h('p', { class: 'compare-same' }, t('compare.summary.timelineSame')));
  return parts;
}

// Installs the comparison view in `el`, empty until asked, or open on `first` (a request
// made while this module loaded). Returns a cleanup.
export function mountCompare(el, hctx, first = null) {
  const titleId = 'compare-title';
  const closeButton = h('button', { type: 'button', class: 'btn btn-secondary', 'data-testid': 'compare-close',
    onClick: () => close() }, t('compare.close'));
  const swapButton = h('button', { type: 'button', class: 'btn btn-secondary', 'data-testid': 'compare-swap',
    onClick: () => swap() }, icon('refresh'), h('span', null, t('compare.swap')));
  const modeButtons = ['side', 'overlay'].map((mode) => h('button', {
    type: 'button', class: 'btn btn-ghost compare-mode', 'data-testid': `compare-mode-${mode}`,
    'data-mode': mode, 'aria-pressed': 'false', onClick: () => { view.mode = mode; render(); },
  }, t(`compare.mode.${mode}`)));
  const modes = h('div', { class: 'compare-modes', role: 'group', 'aria-label': t('compare.mode.label') }, modeButtons);
  const fileName = h('span', { class: 'compare-file' });
  const body = h('div', { class: 'compare-body', 'data-testid': 'compare-body' });
  const dialog = h('div', { class: 'compare-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId },
    h('header', { class: 'compare-head' },
      h('div', { class: 'compare-heading' },
        h('h2', { class: 'compare-title', id: titleId }, t('compare.title')), fileName),
      h('div', { class: 'compare-tools' }, modes, swapButton, closeButton)),
    body);
  // A click on the dimmed page around the dialog closes it too.
  const root = h('div', { class: 'history-compare', 'data-testid': 'history-compare', hidden: true,
    onClick: (e) => { if (e.target === root) close(); } }, dialog);
  el.append(root);

  // What is open: the request, what kind of comparison it turned out to be, its result.
  const view = { request: null, kind: null, result: null, mode: 'side', mix: 5, returnTo: null, token: 0 };

  function sideLabel(side, id) {
    const label = versionLabel(hctx.versionById(id));
    return h('div', { class: 'compare-side-label' },
      h('span', { class: 'compare-side-which' }, t(side === 'left' ? 'compare.side.before' : 'compare.side.after')),
      h('span', { class: 'compare-side-time', 'data-testid': `compare-${side}-time` }, label.time),
      label.reason ? h('span', { class: 'compare-side-reason', 'data-testid': `compare-${side}-reason` }, label.reason) : null);
  }

  function picture(side, id, extraClass = '') {
    const version = hctx.versionById(id);
    return versionPicture({
      file: view.request.file, versionId: id, maxPx: PICTURE_PX, className: `compare-picture ${extraClass}`.trim(),
      alt: t('compare.picture.alt', { time: versionLabel(version).time }), testid: `compare-${side}-picture`,
    });
  }

  function sides(withPictures) {
    const { leftId, rightId } = view.request;
    return h('div', { class: `compare-sides${withPictures ? ' compare-sides--pictures' : ''}` },
      h('section', { class: 'compare-side', 'data-testid': 'compare-left', 'data-version-id': leftId },
        sideLabel('left', leftId), withPictures ? picture('left', leftId) : null),
      h('section', { class: 'compare-side', 'data-testid': 'compare-right', 'data-version-id': rightId },
        sideLabel('right', rightId), withPictures ? picture('right', rightId) : null));
  }

  function overlay() {
    const { leftId, rightId } = view.request;
    const stack = h('div', { class: `compare-stack compare-mix-${view.mix}`, 'data-testid': 'compare-overlay' },
      picture('left', leftId, 'compare-stack-under'), picture('right', rightId, 'compare-stack-over'));
    const slider = h('input', {
      type: 'range', min: '0', max: String(MIX_STEPS), step: '1', value: String(view.mix),
      class: 'compare-slider', 'data-testid': 'compare-overlay-slider', 'aria-label': t('compare.overlay.slider'),
      onInput: (e) => {
        stack.classList.remove(`compare-mix-${view.mix}`);
        view.mix = Math.max(0, Math.min(MIX_STEPS, Math.round(Number(e.target.value) || 0)));
        stack.classList.add(`compare-mix-${view.mix}`);
      },
    });
    return [
      h('div', { class: 'compare-sides compare-sides--labels' },
        h('section', { class: 'compare-side', 'data-testid': 'compare-left', 'data-version-id': leftId }, sideLabel('left', leftId)),
        h('section', { class: 'compare-side', 'data-testid': 'compare-right', 'data-version-id': rightId }, sideLabel('right', rightId))),
      h('label', { class: 'compare-slider-row' },
        h('span', null, t('compare.overlay.before')), slider, h('span', null, t('compare.overlay.after'))),
      stack,
    ];
  }

  function render() {
    clear(body);
    const pictures = view.kind === 'pictures';
    modes.hidden = !pictures;
    for (const b of modeButtons) b.setAttribute('aria-pressed', b.dataset.mode === view.mode ? 'true' : 'false');
    if (!view.request) return;
    if (view.kind === 'loading') {
      body.append(sides(false), h('p', { class: 'compare-loading', 'data-testid': 'compare-loading', 'aria-live': 'polite' },
        t('compare.loading')));
    } else if (view.kind === 'problem') {
      body.append(sides(false), problemBox({ testid: 'compare-problem', title: t('compare.failed'), reason: view.result }));
    } else if (pictures) {
      if (view.mode === 'overlay') body.append(...overlay());
      else body.append(sides(true));
    } else {
      const summary = view.kind === 'text' ? textSummary(view.result) : timelineSummary(view.result);
      body.append(sides(false),
        h('p', { class: 'compare-summary', 'data-testid': 'compare-summary', 'aria-live': 'polite' }, summary),
        ...[].concat(view.kind === 'text' ? textView(view.result) : timelineView(view.result)));
    }
  }

  // Asks the core for the comparison of the open request; the first command that
  // compares this file decides the kind, none: the pictures.
  async function load(kinds) {
    const token = ++view.token;
    const { file, leftId, rightId } = view.request;
    view.kind = 'loading';
    render();
    try {
      for (const { kind, command } of kinds) {
        const result = await invoke(command, {
          driveId: file.driveId, fileName: file.fileName, sourceVersionId: leftId, targetVersionId: rightId,
        });
        if (token !== view.token) return;
        if (result && typeof result === 'object') {
          view.kind = kind;
          view.result = result;
          render();
          return;
        }
      }
      view.kind = 'pictures';
      view.result = null;
    } catch (e) {
      if (token !== view.token) return;
      view.kind = 'problem';
      view.result = e;
    }
    render();
  }

  function open(request) {
    if (!request || !request.file || !request.leftId || !request.rightId) return;
    if (root.hidden) {
      const active = document.activeElement;
      view.returnTo = active && active !== document.body && !root.contains(active) ? active : null;
    }
    view.request = { file: { ...request.file }, leftId: request.leftId, rightId: request.rightId };
    view.mode = 'side';
    fileName.replaceChildren(nameText(baseName(request.file.fileName)));
    root.hidden = false;
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn);
    closeButton.focus();
    load(COMPARISONS);
  }

  function swap() {
    if (!view.request) return;
    const { leftId, rightId } = view.request;
    view.request = { ...view.request, leftId: rightId, rightId: leftId };
    const known = COMPARISONS.find((c) => c.kind === view.kind);
    if (known) load([known]);
    else if (view.kind === 'pictures') render();
    else load(COMPARISONS);
  }

  function close() {
    if (root.hidden) return;
    view.token += 1;
    view.request = null;
    view.kind = null;
    view.result = null;
    root.hidden = true;
    clear(body);
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('focusin', onFocusIn);
    const back = view.returnTo;
    view.returnTo = null;
    if (back && back.isConnected) back.focus();
  }

  function focusables() {
    return [...dialog.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')]
      .filter((e) => !e.disabled && !e.closest('[hidden]'));
  }

  function onKey(e) {
    if (root.hidden) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === 'Tab') {
      const list = focusables();
      if (!list.length) return;
      const first = list[0];
      const last = list[list.length - 1];
      const inside = dialog.contains(document.activeElement);
      if (e.shiftKey && (!inside || document.activeElement === first)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
        e.preventDefault();
        first.focus();
      }
    }
  }

  // Focus that lands outside while the view is open (a click on the page behind) is
  // brought back in.
  function onFocusIn(e) {
    if (!root.hidden && !root.contains(e.target)) closeButton.focus();
  }

  const offs = [
    hctx.on('compare', (request) => (request ? open(request) : close())),
    hctx.on('file', () => close()),
  ];
  if (first) open(first);
  return () => {
    offs.forEach((off) => off());
    close();
  };
}
