// Two versions side by side (pictures), or their differences (text documents and
// video-editing timelines). Opens on the 'compare' event, over the page.
import { h } from '../dom.js';

// Installs the comparison view in `el` (empty until asked). Returns a cleanup.
export function mountCompare(el, hctx) {
  el.append(h('div', { class: 'history-compare', 'data-testid': 'history-compare', hidden: true }));
  return () => {};
}
