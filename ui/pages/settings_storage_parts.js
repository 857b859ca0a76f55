// Pieces of the Settings page's storage section: paths inside sentences, the space
// bars, and the text keys of the core's refusals.

import { t, formatBytes } from '../i18n.js';
import { h, visibleName } from '../dom.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
// The core's label of the cloud-history location ends with this; the page names the
// drive in its own sentence instead.
export const CLOUD_SUFFIX = / \(WebDAV 버전 기록\)$/;

// A path as the section shows it: isolated from the sentence around it, its
// bidirectional controls made visible.
export function pathText(path, testid) {
  return h('bdi', { class: 'storage-path', 'data-testid': testid || false }, visibleName(path));
}

// A sentence of `key` whose {name} placeholders are filled with elements (paths) or text.
export function sentence(key, parts) {
  const text = t(key);
  const out = [];
  let last = 0;
  for (const m of text.matchAll(/\{(\w+)\}/g)) {
    out.push(text.slice(last, m.index));
    out.push(m[1] in parts ? parts[m[1]] : m[0]);
    last = m.index + m[0].length;
  }
  out.push(text.slice(last));
  return out;
}

// The text key of a failed move, from the core's code or the system's message.
export function moveProblem(reason) {
  const code = String(reason ?? '');
  if (/^invalid_path$/.test(code)) return 'invalidPath';
  if (/same/i.test(code)) return 'same';
  if (/nested|inside|contain/i.test(code)) return 'nested';
  if (/not_absolute|relative/i.test(code)) return 'invalidPath';
  if (/running|in_progress|busy|already_moving/i.test(code)) return 'busy';
  if (/cancel/i.test(code)) return 'cancelled';
  if (/verif|mismatch|checksum|sha/i.test(code)) return 'verify';
  if (/permission|denied|os error 13\b|read-only|os error 30\b/i.test(code)) return 'permission';
  if (/no space|space left|disk full|os error 28\b|quota/i.test(code)) return 'space';
  if (/not_found|No such file|os error 2\b|not a directory|os error 20\b/i.test(code)) return 'missing';
  if (/not_connected/.test(code)) return 'notConnected';
  return 'other';
}

// The text key of a refused storage folder list.
export function poolProblem(reason) {
  const code = String(reason ?? '');
  const known = {
    storage_pool_same_as_primary: 'same',
    storage_pool_nested_in_primary: 'nested',
    storage_pool_duplicate_secondary_root: 'duplicate',
    storage_pool_duplicate_pool_id: 'duplicate',
    storage_pool_spillover_no_resolvable_secondary: 'noFolder',
    storage_pools_config_too_large: 'full',
    invalid_input: 'full',
    not_connected: 'notConnected',
  };
  return known[code] || 'other';
}

// A bar of stacked parts [{cls, value}] out of `total`, drawn as SVG so that its widths
// are attributes (the page allows no inline style).
export function stackedBar(testid, parts, total, label) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'storage-bar');
  svg.setAttribute('data-testid', testid);
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', label);
  svg.setAttribute('preserveAspectRatio', 'none');
  const back = document.createElementNS(SVG_NS, 'rect');
  back.setAttribute('class', 'storage-bar-free');
  back.setAttribute('width', '100%');
  back.setAttribute('height', '100%');
  svg.append(back);
  let x = 0;
  for (const part of parts) {
    if (!(total > 0) || !(part.value > 0)) continue;
    // A part too small to see still shows as a sliver.
    const width = Math.max(part.value / total * 100, part.min ?? 0);
    const rect = document.createElementNS(SVG_NS, 'rect');
    rect.setAttribute('class', part.cls);
    rect.setAttribute('x', `${Math.min(x, 100)}%`);
    rect.setAttribute('width', `${Math.max(0, Math.min(width, 100 - x))}%`);
    rect.setAttribute('height', '100%');
    rect.dataset.part = part.name;
    svg.append(rect);
    x += width;
  }
  return svg;
}

// "12 GB free of 250 GB", or that the space is unknown.
export function spaceText(available, total) {
  if (!Number.isFinite(available) || !Number.isFinite(total) || total <= 0) return t('storage.space.unknown');
  return t('storage.space.freeOf', { free: formatBytes(available), total: formatBytes(total) });
}

export function newPoolId() {
  const random = Math.random().toString(36).slice(2, 8);
  return `pool-${Date.now().toString(36)}-${random}`;
}

// Redraws `container` with `draw`; the control that had the focus in it (by its id)
// has it again afterwards, so a redraw never throws a keyboard user out.
export function keepFocus(container, draw) {
  const active = document.activeElement;
  const id = active && container.contains(active) ? active.id : '';
  draw();
  if (id) {
    const again = document.getElementById(id);
    if (again && again !== document.activeElement && !again.disabled) again.focus();
  }
}
