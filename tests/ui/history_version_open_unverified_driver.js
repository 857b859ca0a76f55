// Opening a version whose content hash was lost (its record repaired after damage): the
// older of two versions loses its hash in the history document, then is opened from the
// version panel, and the line afterwards says its content could not be checked.
// Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor } from './driver_kit.js';
import { q, twoVersions, versionColumn } from './history_version_kit.js';
import { mountVersionPanel } from './pages/history_version_panel.js';

const fromBase64 = (text) => new TextDecoder().decode(Uint8Array.from(atob(text), (c) => c.charCodeAt(0)));
const toBase64 = (text) => btoa(Array.from(new TextEncoder().encode(text), (b) => String.fromCharCode(b)).join(''));

async function run() {
  const seen = {};
  setLocale('en');
  const given = await invoke('e2e_given', {});
  const { file, ids } = await twoVersions(given);

  // The history document without the older version's content hash, as a repair that
  // found it nowhere leaves it; written once the thumbnails are in it (the thumbnail
  // writer would otherwise save it again as it read it before).
  const historyOf = async () => (await invoke('get_local_history', file)).history;
  const started = Date.now();
  let stored = await historyOf();
  while (!stored.versions.every((v) => v.thumbRel) && Date.now() - started < 30000) {
    await new Promise((resolve) => { setTimeout(resolve, 50); });
    stored = await historyOf();
  }
  const older = stored.versions.find((v) => v.id === ids[0]);
  const documentPath = `${given.dataDir}/${older.snapshotRel.slice(0, older.snapshotRel.lastIndexOf('/'))}/history.json`;
  const hashOf = async () => ((await historyOf()).versions.find((v) => v.id === ids[0]) || {}).contentHash ?? null;
  seen.rewrites = 0;
  for (let attempt = 0; attempt < 10; attempt += 1) {
    const doc = JSON.parse(fromBase64((await invoke('e2e_read_file', { path: documentPath })).base64));
    for (const v of doc.versions) if (v.id === ids[0]) delete v.contentHash;
    await invoke('e2e_write_file', { path: documentPath, base64: toBase64(JSON.stringify(doc, null, 2)) });
    seen.rewrites += 1;
    // A background writer that read the document before may save it again as it read
    // it: the hash must stay away over a second of reads, or the document is written
    // again.
    let kept = true;
    for (const until = Date.now() + 1000; kept && Date.now() < until;) {
      kept = (await hashOf()) === null;
      if (kept) await new Promise((resolve) => { setTimeout(resolve, 50); });
    }
    if (kept) break;
  }
  const { column, hctx } = await versionColumn(file);
  mountVersionPanel(column, hctx);
  hctx.selectVersion(ids[0]);
  await waitFor(() => column.querySelector(`[data-version-id="${ids[0]}"] [data-testid="version-open"]`), 'the version');
  seen.hashBeforeOpen = await hashOf();
  q('version-open', column).click();
  const done = await waitFor(() => q('version-open-result', column) || q('version-problem', column), 'the open');
  seen.result = done.textContent;
  seen.resultId = done.dataset.testid;
  seen.unverified = done.dataset.unverified ?? null;
  seen.files = await invoke('e2e_files', { folder: given.folder });
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(-4000) } }));
