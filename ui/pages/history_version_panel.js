// The selected version: its large picture, what it is, and what can be done with it
// (restore, open, annotate, delete).
import { h } from '../dom.js';

// Shows hctx.versionId's details in `el` and follows the 'version' event. Returns a cleanup.
export function mountVersionPanel(el, hctx) {
  el.append(h('div', { class: 'history-version-panel', 'data-testid': 'history-version-panel' }));
  return () => {};
}
