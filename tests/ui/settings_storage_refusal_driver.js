// The Settings page's history storage section when things go wrong: a chosen history
// folder that is gone reads as such, and a storage folder or a move the core refuses
// is said in words (the test answers the folder dialog with refused folders).
// Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, text } from './driver_kit.js';

async function run() {
  const seen = {};
  setLocale('en');  // the language this user chose at the first run
  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  const line = await waitFor(byTestId('storage-location-text'), 'the history location');
  seen.location = { text: line.textContent, kind: line.dataset.kind,
    state: text(document, 'storage-location-state'),
    available: document.querySelector('[data-testid="storage-location-state"]').dataset.available };
  seen.resetOffered = Boolean(document.querySelector('[data-testid="storage-reset"]'));

  // The history folder itself as a storage folder.
  (await waitFor(byTestId('storage-pool-add'), 'the storage folder button')).click();
  const refused = await waitFor(() => document.querySelector('[data-testid="storage-pool-status"][data-state="error"]'),
    'the refusal');
  seen.pool = { text: refused.textContent, code: refused.dataset.code ?? null,
    listed: document.querySelectorAll('[data-testid="storage-pool-item"]').length };

  // A move into a folder inside the history folder.
  document.querySelector('[data-testid="storage-move"]').click();
  await waitFor(byTestId('storage-move-confirm'), 'the move confirmation');
  document.querySelector('[data-testid="storage-move-start"]').click();
  const result = await waitFor(byTestId('storage-move-result'), 'the move result');
  seen.move = { text: result.textContent, state: result.dataset.state, code: result.dataset.code ?? null };
  seen.after = text(document, 'storage-location-text');
  seen.focused = document.activeElement?.dataset.testid ?? null;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e),
    html: (document.querySelector('[data-testid="settings-section-storage"]') || document.body).innerHTML.slice(0, 4000) } }));
