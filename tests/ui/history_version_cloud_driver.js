// The selected version's cloud state: signed in to the stand-in service (given.token),
// whose storage is full, the file's two checkpoints are sent by the program's upload
// worker and refused; the version column then says, in both languages, that the
// version could not go to the cloud history and why. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale, missingTexts } from './i18n.js';
import { waitFor, until } from './driver_kit.js';
import { q, twoVersions, versionColumn } from './history_version_kit.js';
import { mountVersionPanel } from './pages/history_version_panel.js';

async function run() {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  await invoke('apply_cloud_history_session_from_account', { accessToken: given.token });
  const { file } = await twoVersions(given);
  // The worker records each refusal in the version's history; nothing announces it.
  const page = await until(async () => {
    const p = await invoke('list_local_history_versions_page', { ...file, offset: 0, limit: 50 });
    return p.versions.length === 2 && p.versions.every((v) => v.cloudUploadState === 'failed' && v.cloudUploadError)
      ? p : null;
  }, 'both uploads refused', 120000);
  const seen = { recorded: page.versions.map((v) => v.cloudUploadError) };
  const { column, hctx } = await versionColumn(file);
  const unmount = mountVersionPanel(column, hctx);
  const versionId = hctx.versions[0].id;
  hctx.selectVersion(versionId);
  const fact = () => column.querySelector(`[data-version-id="${versionId}"] [data-testid="version-cloud"]`);
  seen.english = (await waitFor(fact, 'the cloud fact')).textContent;
  // The same column drawn again in Korean.
  setLocale('ko');
  if (typeof unmount === 'function') unmount();
  column.replaceChildren();
  mountVersionPanel(column, hctx);
  seen.korean = (await waitFor(() => fact() && fact().textContent !== seen.english && fact(), 'the Korean fact'))
    .textContent;
  seen.missingTexts = missingTexts().filter((key) => /^\w+:version\./.test(key));
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(-4000) } }));
