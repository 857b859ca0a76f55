// Deleting a version, or a file's whole history, after a confirmation. Versions worth
// keeping (pinned, milestones, with a note or tags, kept to protect work) are refused by
// the core; the dialog then says why and offers what the user can do instead: unpin
// it, or delete anyway.
import { invoke, errorText } from '../core.js';
import { h } from '../dom.js';
import { t, formatDateTime, formatNumber } from '../i18n.js';
import { problemBox } from './parts.js';
import { baseName, savedTime } from './history_context.js';
import { openDialog, dialogActions, button } from './history_version_dialog.js';

// The refusals of the protection rule; anything else is a plain failure.
const REFUSALS = new Set(['version_delete_pinned', 'version_delete_protected_reason', 'file_history_delete_protected']);

function isRefusal(reason) {
  return REFUSALS.has(errorText(reason));
}

// Asks, then deletes `version` of `file`. `unpin()` (a promise) takes the pin off when
// the user chooses that after a refusal; `done()` runs after the deletion.
export function deleteVersion({ host, file, version, unpin, done }) {
  let failure = null;
  const time = formatDateTime(savedTime(version));

  async function run(force) {
    d.busy = true;
    d.redraw();
    try {
      await invoke('history_delete_version',
        { driveId: file.driveId, fileName: file.fileName, versionId: version.id, force });
      d.busy = false;
      d.close();
      done();
    } catch (e) {
      d.busy = false;
      failure = e;
      d.redraw();
    }
  }

  async function unpinThenDelete() {
    d.busy = true;
    d.redraw();
    try {
      await unpin();
      d.busy = false;
      await run(false);
    } catch (e) {
      d.busy = false;
      failure = e;
      d.redraw();
    }
  }

  const d = openDialog({
    host,
    testid: 'version-delete-dialog',
    title: t('version.delete.title'),
    build: (dlg) => {
      const refused = failure && isRefusal(failure);
      const pinned = refused && errorText(failure) === 'version_delete_pinned';
      return [
        h('p', { class: 'hv-explain', 'data-testid': 'version-delete-explain' },
          t('version.delete.explain', { time, name: baseName(file.fileName) })),
        failure ? problemBox({ testid: 'version-delete-problem',
          title: refused ? t('version.delete.refused') : t('version.delete.failed'), reason: failure }) : null,
        dialogActions(
          button({ testid: 'version-delete-cancel', kind: 'ghost', label: t('version.delete.keep'),
            disabled: dlg.busy, autofocus: true, onClick: () => dlg.close() }),
          pinned ? button({ testid: 'version-delete-unpin', label: t('version.delete.unpinThenDelete'),
            disabled: dlg.busy, onClick: unpinThenDelete }) : null,
          refused
            ? button({ testid: 'version-delete-force', kind: 'danger', label: t('version.delete.anyway'),
              disabled: dlg.busy, onClick: () => run(true) })
            : button({ testid: 'version-delete-confirm', kind: 'danger', label: t('version.delete.confirm'),
              disabled: dlg.busy, onClick: () => run(false) })),
      ];
    },
  });
  return d;
}

// Asks, then deletes the whole history of `file` (`count` versions, when known).
// `done(deleted)` gets the number of versions deleted.
export function deleteFileHistory({ host, file, count, done }) {
  let failure = null;
  const name = baseName(file.fileName);

  async function run(force) {
    d.busy = true;
    d.redraw();
    try {
      const deleted = await invoke('history_delete_file_history', { driveId: file.driveId, fileName: file.fileName, force });
      d.busy = false;
      d.close();
      done(Number(deleted) || 0);
    } catch (e) {
      d.busy = false;
      failure = e;
      d.redraw();
    }
  }

  const d = openDialog({
    host,
    testid: 'history-delete-file-dialog',
    title: t('version.deleteFile.title', { name }),
    build: (dlg) => {
      const refused = failure && isRefusal(failure);
      return [
        h('p', { class: 'hv-explain', 'data-testid': 'history-delete-file-explain' },
          count > 0 ? t('version.deleteFile.explainCount', { name, n: formatNumber(count) })
            : t('version.deleteFile.explain', { name })),
        failure ? problemBox({ testid: 'history-delete-file-problem',
          title: refused ? t('version.deleteFile.refused') : t('version.deleteFile.failed'), reason: failure }) : null,
        dialogActions(
          button({ testid: 'history-delete-file-cancel', kind: 'ghost', label: t('version.delete.keep'),
            disabled: dlg.busy, autofocus: true, onClick: () => dlg.close() }),
          refused
            ? button({ testid: 'history-delete-file-force', kind: 'danger', label: t('version.deleteFile.anyway'),
              disabled: dlg.busy, onClick: () => run(true) })
            : button({ testid: 'history-delete-file-confirm', kind: 'danger', label: t('version.deleteFile.confirm'),
              disabled: dlg.busy, onClick: () => run(false) })),
      ];
    },
  });
  return d;
}
