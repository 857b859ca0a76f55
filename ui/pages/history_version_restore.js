// Restoring a version: as a new file beside the file (the file stays as it is) or over
// the file (what the file holds now is first kept as a version). The confirmation says
// which of the two will happen; afterwards the panel says what was made.
import { invoke } from '../core.js';
import { h } from '../dom.js';
import { t, formatDateTime } from '../i18n.js';
import { problemBox } from './parts.js';
import { baseName, savedTime } from './history_context.js';
import { openDialog, dialogActions, button } from './history_version_dialog.js';
import { copyNamePattern, pathBaseName } from './history_version_facts.js';

// Asks how to restore `version` of `file` and restores it. `done(notice)` gets what the
// panel shows afterwards: { mode, copyName?, backupVersionId, backupTimeMs, fileName,
// time }.
export function restoreVersion({ host, file, version, done }) {
  let mode = 'new_file';
  let failure = null;
  const name = baseName(file.fileName);
  const time = formatDateTime(savedTime(version));

  function modeChoice(value, testid, label, hint) {
    const id = `restore-mode-${value}`;
    return h('label', { class: 'hv-choice', for: id },
      h('input', {
        type: 'radio', name: 'restore-mode', id, value, 'data-testid': testid, checked: mode === value,
        'data-autofocus': mode === value || null,
        onChange: () => { mode = value; failure = null; d.redraw(); },
      }),
      h('span', { class: 'hv-choice-text' }, h('strong', null, label), h('span', { class: 'hv-hint' }, hint)));
  }

  function explain() {
    return mode === 'overwrite'
      ? t('version.restore.explainOverwrite', { name, time })
      : t('version.restore.explainNew', { name, time, copy: copyNamePattern(file.fileName) });
  }

  async function confirm() {
    d.busy = true;
    failure = null;
    d.redraw();
    try {
      const reply = await invoke('restore_local_history_version',
        { driveId: file.driveId, fileName: file.fileName, versionId: version.id, mode });
      d.busy = false;
      d.close();
      done({
        mode,
        fileName: name,
        time,
        copyName: mode === 'new_file' ? pathBaseName(reply?.restoredPath) : null,
        backupVersionId: typeof reply?.backupVersionId === 'string' ? reply.backupVersionId : null,
        unverified: reply?.contentUnverified === true,
        // The backup's time as its version shows it: when the file it kept was saved.
        backupTimeMs: Number(savedTime({ savedAtMs: reply?.backupSavedAtMs, timestampMs: reply?.backupTimestampMs }))
          || null,
      });
    } catch (e) {
      d.busy = false;
      failure = e;
      d.redraw();
    }
  }

  const d = openDialog({
    host,
    testid: 'restore-dialog',
    title: t('version.restore.title', { time }),
    build: (dlg) => [
      // Enter on a choice (where the focus starts) confirms it, as the confirm button does.
      h('fieldset', { class: 'hv-choices', disabled: dlg.busy, onKeydown: (e) => {
        if (e.key !== 'Enter' || e.target?.type !== 'radio' || dlg.busy) return;
        e.preventDefault();
        confirm();
      } },
        h('legend', { class: 'hv-legend' }, t('version.restore.how')),
        modeChoice('new_file', 'restore-mode-new', t('version.restore.modeNew'), t('version.restore.modeNewHint')),
        modeChoice('overwrite', 'restore-mode-overwrite', t('version.restore.modeOverwrite'),
          t('version.restore.modeOverwriteHint'))),
      h('p', { class: 'hv-explain', 'data-testid': 'restore-explain', 'aria-live': 'polite' }, explain()),
      failure ? problemBox({ testid: 'restore-problem', title: t('version.restore.failed'), reason: failure }) : null,
      dialogActions(
        button({ testid: 'restore-cancel', kind: 'ghost', label: t('common.cancel'), disabled: dlg.busy, onClick: () => dlg.close() }),
        button({
          testid: 'restore-confirm', kind: mode === 'overwrite' ? 'danger' : 'primary', disabled: dlg.busy,
          label: dlg.busy ? t('version.restore.running')
            : t(mode === 'overwrite' ? 'version.restore.confirmOverwrite' : 'version.restore.confirmNew'),
          onClick: confirm,
        })),
    ],
  });
  return d;
}

// The line the panel shows after a restore (`notice` from restoreVersion): what was
// made, and for an overwrite the backup it recorded first, with its time and a way to
// look at it.
export function restoreResult(notice, showVersion) {
  let text;
  const backupTime = notice.backupTimeMs ? formatDateTime(notice.backupTimeMs) : null;
  if (notice.mode === 'new_file') {
    text = t('version.restore.doneNew', { copy: notice.copyName || '', name: notice.fileName });
  } else if (notice.backupVersionId && backupTime) {
    text = t('version.restore.doneOverwrite', { name: notice.fileName, time: notice.time, backupTime });
  } else {
    text = t('version.restore.doneOverwriteNoBackup', { name: notice.fileName, time: notice.time });
  }
  // Content whose hash was lost is said to be unchecked, never a plain success.
  if (notice.unverified) text = `${text} ${t('version.content.unverified')}`;
  const showsBackup = notice.mode !== 'new_file' && notice.backupVersionId && backupTime;
  return h('div', { class: 'hv-notice', 'data-testid': 'restore-result', role: 'status',
    'data-backup-version-id': notice.backupVersionId || null, 'data-copy-name': notice.copyName || null,
    'data-unverified': notice.unverified ? 'true' : null },
  h('span', null, text),
  showsBackup ? button({
    testid: 'restore-backup-show', kind: 'ghost', label: t('version.restore.showBackup', { backupTime }),
    onClick: () => showVersion(notice.backupVersionId),
  }) : null);
}
