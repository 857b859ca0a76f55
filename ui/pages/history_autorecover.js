// The History page's AutoRecover check (the tray's "Check AutoRecover"): the versions
// taken from Adobe AutoRecover copies that were tied to their document by name alone
// (list_adobe_autorecover_orphan_versions), newest first. Picking one shows that
// version of its file, where it can be compared with the document's other versions
// and restored.
import { invoke } from '../core.js';
import { h, clear, nameText } from '../dom.js';
import { t, formatShortDateTime, formatDateTime } from '../i18n.js';
import '../texts/history.js';
import { problemBox } from './parts.js';
import { baseName, folderOf, shortFolder } from './history_context.js';

// Rows asked for: as many as the list shows.
const ORPHAN_LIMIT = 200;

// Shows the AutoRecover versions in `el`; picking one calls hctx.selectFile with its
// version. Returns a cleanup.
export function mountAutoRecover(el, hctx) {
  let alive = true;
  const intro = h('p', { class: 'history-autorecover-intro' }, t('history.autorecover.intro'));
  const list = h('ul', {
    class: 'history-recent', 'data-testid': 'history-autorecover', role: 'listbox',
    'aria-label': t('history.autorecover.label'),
  });
  el.append(intro, list);

  function row(item) {
    const file = { driveId: item.driveId, fileName: item.fileName, driveName: item.driveName || undefined };
    const drive = item.driveName || t('history.recent.unknownDrive');
    const folder = folderOf(item.fileName);
    return h('li', {
      class: 'history-recent-item', role: 'option', tabindex: '0',
      'data-testid': 'history-autorecover-item', 'data-drive-id': item.driveId, 'data-file-name': item.fileName,
      'data-tip': `${[drive, folder].filter(Boolean).join(' / ')}\n${formatDateTime(Number(item.timestampMs || 0))}`,
      onClick: () => hctx.selectFile(file, item.versionId),
      onKeydown: (event) => {
        if (event.key !== 'Enter' && event.key !== ' ') return;
        event.preventDefault();
        hctx.selectFile(file, item.versionId);
      },
    },
    h('div', { class: 'history-recent-text' },
      h('div', { class: 'history-recent-name' }, nameText(baseName(item.fileName))),
      h('div', { class: 'history-recent-where' },
        folder ? h('span', { class: 'history-recent-folder' }, nameText(shortFolder(item.fileName))) : null,
        folder ? ' · ' : null,
        h('span', { class: 'history-recent-drive' }, nameText(drive))),
      h('div', { class: 'history-recent-meta' },
        h('span', { class: 'history-recent-reason' }, t('history.reason.adobe_autorecover_orphan')),
        ' · ',
        h('time', { class: 'history-recent-time' }, formatShortDateTime(Number(item.timestampMs || 0))))));
  }

  (async () => {
    let rows = [];
    let error = null;
    try {
      const reply = await invoke('list_adobe_autorecover_orphan_versions', { limit: ORPHAN_LIMIT });
      rows = Array.isArray(reply) ? reply.filter((r) => r && typeof r === 'object' && r.driveId && r.fileName) : [];
    } catch (e) {
      error = e;
    }
    if (!alive) return;
    clear(list);
    if (error) {
      list.append(h('li', null, problemBox({ testid: 'history-autorecover-problem',
        title: t('history.autorecover.problem'), reason: error })));
    } else if (!rows.length) {
      list.append(h('li', { class: 'history-recent-empty', 'data-testid': 'history-autorecover-empty' },
        h('p', null, t('history.autorecover.empty'))));
    } else {
      list.append(...rows.map(row));
    }
  })();

  return () => { alive = false; };
}
