// The file in view: its header (name, folder, the file's actions), its branches and the
// timeline of its versions.
import { h } from '../dom.js';

// Shows the file hctx.file in `el` and follows the 'file' event. Returns a cleanup.
export function mountFileView(el, hctx) {
  el.append(h('div', { class: 'history-file', 'data-testid': 'history-file' }));
  return () => {};
}
