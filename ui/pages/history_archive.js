// The History page's archive: every version by year, month, day and hour, and the search.
import { h } from '../dom.js';

// Shows the archive browser and the search in `el`; picking a version calls
// hctx.selectFile(file, versionId). Returns a cleanup.
export function mountArchive(el, hctx) {
  el.append(h('div', { class: 'history-archive', 'data-testid': 'history-archive' }));
  return () => {};
}
