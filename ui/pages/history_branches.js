// A file's branches: the active one, switching, creating, renaming, deleting, merging.
import { h } from '../dom.js';

// Shows the branches of hctx.file in `el` (from hctx.page.branches, refreshed on
// 'versions'). Returns a cleanup.
export function mountBranches(el, hctx) {
  el.append(h('div', { class: 'history-branches', 'data-testid': 'history-branches' }));
  return () => {};
}
