// The file's cloud versions against the stand-in service, which refuses the first
// page once and holds the second until the driver has seen its progress (given.token:
// the service's bearer). Each row a sentence; "Show more" by the keyboard; English
// without Hangul or missing texts, then the rows in Korean. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale, missingTexts } from './i18n.js';
import { waitFor, until, all } from './driver_kit.js';
import { q, versionColumn } from './history_version_kit.js';
import { mountVersionPanel } from './pages/history_version_panel.js';

const rows = (root) => [...root.querySelectorAll('[data-testid="cloud-version"]')];

async function run() {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  await invoke('set_cloud_history_settings', { payload: { enabled: true, baseUrl: '', useBuiltinBaseUrl: true } });
  await invoke('apply_cloud_history_session_from_account', { accessToken: given.token });
  const drive = await invoke('add_drive', { newDrive: { name: 'Posters', type: 'local', localMountPath: given.folder } });
  const file = { driveId: drive.id, fileName: given.fileName };
  await invoke('e2e_write_file', { path: `${given.folder}/${given.fileName}`, kind: 'png', width: 96, height: 64 });
  const versionId = (await invoke('history_create_user_checkpoint', file)).id;
  // The upload worker sends the version and records the file's stable id.
  const page = await until(async () => {
    const p = await invoke('list_local_history_versions_page', { ...file, offset: 0, limit: 50 });
    return p.stableFileId && p.versions.length === 1 && p.versions[0].cloudVersionId ? p : null;
  }, 'the version in the cloud history', 120000);
  const seen = { cloudVersionId: page.versions[0].cloudVersionId, stableFileId: page.stableFileId };

  const { column, hctx } = await versionColumn(file);
  const unmount = mountVersionPanel(column, hctx);
  hctx.selectVersion(versionId);
  const part = await waitFor(() => q('cloud-versions', column), 'the cloud versions part');
  seen.intro = part.textContent;
  const show = q('cloud-versions-show', part);
  show.focus();
  seen.showFocused = document.activeElement === show;
  show.click();

  // The first answer is a refusal: a sentence and a way to ask again.
  const problem = await waitFor(() => q('cloud-versions-problem', column), 'the refusal');
  seen.problem = problem.textContent;
  seen.problemCode = problem.dataset.code;
  q('cloud-versions-retry', column).click();
  await waitFor(() => rows(column).length === 2, 'the first page');
  seen.firstPage = rows(column).map((r) => r.textContent);

  const more = q('cloud-versions-more', column);
  more.focus();
  seen.moreFocused = document.activeElement === more;
  more.click();
  const progress = await waitFor(() => q('cloud-versions-progress', column), 'the progress');
  seen.progress = progress.textContent;
  seen.rowsWhileLoading = rows(column).length;
  await invoke('e2e_release_versions', {});
  await waitFor(() => rows(column).length === 3 && !q('cloud-versions-progress', column), 'the second page');
  seen.allRows = rows(column).map((r) => r.textContent);
  seen.focusAfterMore = document.activeElement?.dataset?.versionId || null;
  seen.end = q('cloud-versions-end', column)?.textContent ?? null;
  seen.moreGone = !q('cloud-versions-more', column);

  const text = column.innerText;
  seen.englishHangul = text.match(/[\uAC00-\uD7A3]+/g) || [];
  seen.rawKeys = text.match(/\b(share|cloudVersions)\.[a-zA-Z.]+/g) || [];
  seen.missingTexts = missingTexts().filter((key) => /^\w+:(share|cloudVersions)\./.test(key));
  seen.overflows = part.scrollWidth > part.clientWidth + 1;

  // Drawn again in Korean: the first page asked for anew.
  setLocale('ko');
  if (typeof unmount === 'function') unmount();
  column.replaceChildren();
  mountVersionPanel(column, hctx);
  (await waitFor(() => q('cloud-versions-show', column), 'the Korean part')).click();
  await waitFor(() => rows(column).length === 2, 'the Korean first page');
  seen.korean = rows(column).map((r) => r.textContent);
  seen.koMore = q('cloud-versions-more', column)?.textContent ?? null;
  seen.count = all('cloud-version').length;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(-4000) } }));
