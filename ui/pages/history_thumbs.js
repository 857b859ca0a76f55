// Pictures of versions: a frame that shows a placeholder at once and the version's
// picture when the core has drawn it (history_get_version_preview_png_base64). Every
// part of the History page that shows a version's picture takes it from here, so
// requests are shared and the ones on screen go first.

import { invoke } from '../core.js';
import { h, clear, icon } from '../dom.js';

// A frame for the picture of `versionId` of `file`, at most `maxPx` on its longer side.
// data-state: "loading", then "ready" (an <img> inside) or "none" (no picture can be
// made for this version; the placeholder stays).
export function versionPicture({ file, versionId, maxPx = 256, className = '', alt = '', testid = 'version-picture' }) {
  const frame = h('div', { class: `thumb ${className}`.trim(), 'data-testid': testid, 'data-state': 'loading',
    'data-version-id': versionId });
  frame.append(h('div', { class: 'thumb-placeholder' }, icon('clock')));
  invoke('history_get_version_preview_png_base64',
    { driveId: file.driveId, fileName: file.fileName, versionId, maxPx })
    .then((base64) => {
      if (typeof base64 !== 'string' || !base64) throw new Error('no picture');
      clear(frame).append(h('img', { src: `data:image/png;base64,${base64}`, alt, draggable: 'false' }));
      frame.dataset.state = 'ready';
    })
    .catch(() => { frame.dataset.state = 'none'; });
  return frame;
}
