// What can be done with the file in view as a whole: record a version now, delete the
// file's history.
import { invoke } from '../core.js';
import { h } from '../dom.js';
import { t, formatDateTime } from '../i18n.js';
import '../texts/history_version.js';
import { errorSentence, errorCode } from '../errors.js';
import { baseName, savedTime } from './history_context.js';
import { button } from './history_version_dialog.js';
import { deleteFileHistory } from './history_version_delete.js';

// Returns the buttons of `file`: `head` for the file header (recording a version now,
// and the line that says what the last action did), `foot` for under the timeline
// (deleting the file's history, out of the way of everyday work).
export function fileActions(hctx, file) {
  const name = baseName(file.fileName);
  const line = h('span', { class: 'hv-file-status', 'data-testid': 'history-file-status', role: 'status', 'aria-live': 'polite' });
  const host = h('span', { class: 'hv-dialog-host' });

  function say(text, kind, code) {
    line.textContent = text;
    line.dataset.state = kind;
    if (code) line.dataset.code = code;
    else delete line.dataset.code;
  }

  const checkpoint = button({
    testid: 'history-checkpoint-now', label: t('version.checkpoint.button'), tip: t('version.checkpoint.hint'),
    onClick: async () => {
      checkpoint.disabled = true;
      say(t('version.checkpoint.running'), 'busy');
      try {
        const item = await invoke('history_create_user_checkpoint', { driveId: file.driveId, fileName: file.fileName });
        say(t('version.checkpoint.done', { name, time: formatDateTime(savedTime(item) ?? Date.now()) }), 'ok');
        hctx.changed('checkpoint', file);
        if (item && typeof item.id === 'string' && item.id) hctx.selectVersion(item.id);
      } catch (e) {
        say(`${t('version.checkpoint.failed')} ${errorSentence(e)}`, 'error', errorCode(e));
      } finally {
        checkpoint.disabled = false;
      }
    },
  });

  const remove = button({
    testid: 'history-delete-file', kind: 'danger-ghost', label: t('version.deleteFile.button'),
    onClick: () => deleteFileHistory({
      host, file, count: Number(hctx.page?.totalVersions) || hctx.versions.length,
      done: (deleted) => {
        say(t('version.deleteFile.done', { name, n: deleted }), 'ok');
        hctx.changed('delete-file', file);
        hctx.selectFile(null);
      },
    }),
  });

  return { head: [checkpoint, line, host], foot: remove };
}
