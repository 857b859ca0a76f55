// The selected version's marks: the first run pins the older of two versions and gives it
// a note and tags in the History page's version column; the run after a restart of the
// program (given.again) only looks at what the column shows for that version. Reports
// through "e2e_report".
import { invoke } from './core.js';
import { setLocale, missingTexts } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';
import { q, twoVersions, versionColumn } from './history_version_kit.js';
import { mountVersionPanel } from './pages/history_version_panel.js';

function shown(column) {
  return {
    pinPressed: q('version-pin', column).getAttribute('aria-pressed'),
    pinnedBadge: Boolean(q('version-pinned-badge', column)),
    note: q('version-note', column).value,
    tags: q('version-tags', column).value,
    milestone: q('version-milestone', column).checked,
    annotations: [...column.querySelectorAll('[data-testid="version-annotation"]')]
      .map((a) => a.querySelector('.hv-annotation-note')?.textContent ?? ''),
  };
}

async function run() {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  let file;
  if (given.again) {
    const drives = await invoke('get_drives', {});
    file = { driveId: drives[0].id, fileName: given.fileName };
  } else {
    ({ file } = await twoVersions(given));
  }
  const { column, hctx } = await versionColumn(file);
  mountVersionPanel(column, hctx);
  const versionId = hctx.versions[hctx.versions.length - 1].id;
  hctx.selectVersion(versionId);
  await waitFor(() => column.querySelector(`[data-version-id="${versionId}"] [data-testid="version-pin"]`), 'the version');
  const seen = { versionId, versionCount: hctx.versions.length, before: shown(column) };
  // Every text of the version part and every failure sentence exists in both languages.
  seen.missingTexts = missingTexts().filter((key) => /^\w+:(version|error)\./.test(key));
  if (given.again) return seen;

  q('version-pin', column).focus();
  q('version-pin', column).click();
  await waitFor(() => q('version-pin', column)?.getAttribute('aria-pressed') === 'true', 'the pin');
  // The keyboard stays on the pin the panel drew again.
  seen.focusAfterPin = document.activeElement?.dataset?.testid ?? null;
  seen.pinStatus = q('version-marks-status', column)?.textContent ?? null;
  q('version-note', column).value = 'First draft for the client';
  q('version-tags', column).value = 'draft, client ,';
  q('version-note-save', column).click();
  await waitFor(() => q('version-marks-status', column)?.textContent === 'Saved.', 'the saved marks');
  seen.after = shown(column);

  // A second note joins the list, newest first; deleting it leaves the first as it was.
  q('version-annotation-note', column).value = 'Call the client on Monday';
  q('version-annotation-tags', column).value = 'todo';
  q('version-annotation-add', column).click();
  await waitFor(() => column.querySelectorAll('[data-testid="version-annotation"]').length === 2, 'the second note');
  seen.afterAdd = shown(column);
  seen.addStatus = q('version-marks-status', column)?.textContent ?? null;
  column.querySelector('[data-testid="version-annotation"] [data-testid="version-annotation-delete"]').click();
  await waitFor(() => column.querySelectorAll('[data-testid="version-annotation"]').length === 1, 'the note deleted');
  seen.afterDelete = shown(column);
  // What the timeline reads from the context is the saved record too.
  const record = hctx.versionById(versionId);
  seen.contextRecord = { pinned: record.pinned, note: record.note, tags: record.tags };
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(-4000) } }));
