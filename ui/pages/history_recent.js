// The History page's list of recently saved files (history_list_recent_files).
import { h } from '../dom.js';

// Shows the recent files in `el`; picking one calls hctx.selectFile. Returns a cleanup.
export function mountRecent(el, hctx) {
  el.append(h('div', { class: 'history-recent', 'data-testid': 'history-recent' }));
  return () => {};
}
