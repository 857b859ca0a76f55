// Tooltips: the short text of an element's data-tip attribute, shown beside it while
// the pointer rests on it or the keyboard focus is on it (data-focus-tip: only while
// the keyboard focus is on it, for a hint about keys), and gone as soon as the
// pointer leaves it, a button is pressed, anything scrolls, Escape is pressed, the
// window loses the focus or the element leaves the page. A list drawn anew under a
// resting pointer puts a new element where the old one was: the tip goes to the
// element now under the pointer, if it has one. Pages set data-tip instead of
// title: the webview's own tooltips of title attributes stay on screen when the row
// under the pointer is drawn anew, until the pointer leaves the whole window.
//
// One tooltip serves the whole document (installTooltips, called once by app.js),
// placed below the element, or above it when there is no room below, inside the
// window. It is an SVG layer over the window holding the text in a foreignObject, so
// that it is placed through SVG attributes and no inline style is needed.

const SVG_NS = 'http://www.w3.org/2000/svg';
const HTML_NS = 'http://www.w3.org/1999/xhtml';
const SHOW_DELAY_MS = 450;
const GAP_PX = 6;
const WATCH_MS = 200;

let installed = false;

export function installTooltips() {
  if (installed) return;
  installed = true;
  const layer = document.createElementNS(SVG_NS, 'svg');
  layer.setAttribute('class', 'tooltip-layer');
  layer.setAttribute('aria-hidden', 'true');
  const frame = document.createElementNS(SVG_NS, 'foreignObject');
  const bubble = document.createElementNS(HTML_NS, 'div');
  bubble.className = 'tooltip';
  bubble.id = 'tooltip';
  bubble.setAttribute('role', 'tooltip');
  bubble.dataset.testid = 'tooltip';
  frame.append(bubble);
  layer.append(frame);
  layer.setAttribute('hidden', '');
  document.body.append(layer);

  let target = null;     // the element whose tip is shown or about to be
  let timer = null;
  let watch = null;
  let pointer = null;    // where the pointer was when the tip was asked by it, else null

  const tipOf = (node) => (node instanceof Element ? node.closest('[data-tip]') : null);
  const focusTipOf = (node) => (node instanceof Element ? node.closest('[data-tip], [data-focus-tip]') : null);
  const textOf = (el) => el.dataset.tip || el.dataset.focusTip || '';
  // The element that stands for `el` now: itself while it is on the page; after a
  // redraw, the tipped element under the pointer that asked for it.
  const standIn = (el) => {
    if (el.isConnected) return el;
    return pointer ? tipOf(document.elementFromPoint(pointer.x, pointer.y)) : null;
  };

  function hide() {
    clearTimeout(timer);
    timer = null;
    clearInterval(watch);
    watch = null;
    if (target && target.getAttribute('aria-describedby') === bubble.id) target.removeAttribute('aria-describedby');
    target = null;
    pointer = null;
    layer.setAttribute('hidden', '');
    layer.removeAttribute('data-shown');
  }

  function place(el) {
    // Laid out in a frame as wide as the window first, then the frame fits the text.
    frame.setAttribute('x', '0');
    frame.setAttribute('y', '0');
    frame.setAttribute('width', String(window.innerWidth));
    frame.setAttribute('height', String(window.innerHeight));
    const size = bubble.getBoundingClientRect();
    const w = Math.ceil(size.width), hgt = Math.ceil(size.height);
    const r = el.getBoundingClientRect();
    const left = Math.max(4, Math.min(r.left + r.width / 2 - w / 2, window.innerWidth - w - 4));
    const below = r.bottom + GAP_PX;
    const top = below + hgt <= window.innerHeight - 4 ? below : Math.max(4, r.top - GAP_PX - hgt);
    frame.setAttribute('x', String(Math.round(left)));
    frame.setAttribute('y', String(Math.round(top)));
    frame.setAttribute('width', String(w));
    frame.setAttribute('height', String(hgt));
  }

  function show(asked) {
    const el = standIn(asked);
    const text = el ? textOf(el) : '';
    if (!text) { hide(); return; }
    target = el;
    bubble.textContent = text;
    layer.removeAttribute('hidden');
    layer.setAttribute('data-shown', 'true');
    place(el);
    if (!el.hasAttribute('aria-describedby')) el.setAttribute('aria-describedby', bubble.id);
    // A redrawn list takes the element out of the page without any pointer event.
    clearInterval(watch);
    watch = setInterval(() => {
      if (!el.isConnected && standIn(el)) show(el);
      else if (!el.isConnected || focusTipOf(el) !== el || !textOf(el)) hide();
    }, WATCH_MS);
  }

  function soon(el, at = null) {
    if (el === target) return;
    hide();
    target = el;
    pointer = at;
    timer = setTimeout(() => { timer = null; if (target === el) show(el); }, SHOW_DELAY_MS);
  }

  document.addEventListener('pointerover', (e) => {
    const el = tipOf(e.target);
    if (el) soon(el, { x: e.clientX, y: e.clientY });
    else if (target) hide();
  }, true);
  document.addEventListener('pointermove', (e) => {
    if (pointer) pointer = { x: e.clientX, y: e.clientY };
  }, { capture: true, passive: true });
  document.addEventListener('pointerout', (e) => {
    if (target && !(e.relatedTarget instanceof Node && target.contains(e.relatedTarget))) hide();
  }, true);
  document.addEventListener('focusin', (e) => {
    const el = focusTipOf(e.target);
    if (el && e.target.matches(':focus-visible')) soon(el);
  });
  document.addEventListener('focusout', () => hide());
  for (const kind of ['pointerdown', 'wheel', 'scroll']) {
    document.addEventListener(kind, () => { if (target) hide(); }, { capture: true, passive: true });
  }
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && target) hide(); }, true);
  document.documentElement.addEventListener('pointerleave', () => hide());
  window.addEventListener('blur', () => hide());
}
