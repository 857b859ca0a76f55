// The Settings page's history storage section, as a user would use it: reads where the
// history lives and the space bar, adds a storage folder and removes it again (the
// test answers the folder dialog), then moves the history to another folder, watching
// the progress bar, reads the new location, and moves it back (the old copy removed,
// as offered); then reads the section
// in Korean.
// Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';

const section = () => document.querySelector('[data-testid="settings-section-storage"]');

function location() {
  const line = document.querySelector('[data-testid="storage-location-text"]');
  const state = document.querySelector('[data-testid="storage-location-state"]');
  return line && state ? { text: line.textContent, kind: line.dataset.kind, state: state.textContent,
    available: state.dataset.available } : null;
}

async function run() {
  const seen = {};
  const given = await invoke('e2e_given', {});
  setLocale('en');  // the language this user chose at the first run
  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  await waitFor(section, 'the storage section');
  seen.title = section().querySelector('.section-title').textContent;
  seen.before = await waitFor(location, 'the history location');

  // The space bar, once the summary is measured.
  const bar = await waitFor(byTestId('storage-usage-bar'), 'the space bar');
  seen.usage = {
    text: text(document, 'storage-usage-text'),
    label: bar.getAttribute('aria-label'),
    parts: [...bar.querySelectorAll('rect[data-part]')].map((r) => r.dataset.part),
    historyWidth: parseFloat(bar.querySelector('rect[data-part="history"]')?.getAttribute('width') ?? '0'),
  };

  // A storage folder added from the folder dialog, shown with its space, then removed.
  seen.poolsEmpty = (await waitFor(byTestId('storage-pools-empty'), 'the empty list')).textContent;
  seen.spillDisabledEmpty = document.getElementById('storage-spillover').disabled;
  document.querySelector('[data-testid="storage-pool-add"]').click();
  await waitFor(() => all('storage-pool-item')[0], 'the new storage folder');
  await waitFor(() => /free of|not known/.test(text(all('storage-pool-item')[0], 'storage-pool-space') ?? '')
    && document.querySelector('[data-testid="storage-pool-status"][data-state="ok"]'), 'its space');
  const added = all('storage-pool-item')[0];
  seen.pool = {
    path: text(added, 'storage-pool-path'),
    space: text(added, 'storage-pool-space'),
    bar: Boolean(added.querySelector('[data-testid="storage-pool-bar"]')),
    notice: text(document, 'storage-pool-status'),
    spillEnabled: !document.getElementById('storage-spillover').disabled,
  };
  seen.poolConfig = await invoke('get_history_storage_pools_config', {});
  added.querySelector('[data-testid="storage-pool-remove"]').click();
  const removeBar = await waitFor(byTestId('storage-pool-remove-bar'), 'the remove confirmation');
  seen.poolRemoveAsk = removeBar.querySelector('.confirm-text').textContent;
  seen.poolRemoveFocused = document.activeElement?.dataset.testid ?? null;
  document.querySelector('[data-testid="storage-pool-remove-confirm"]').click();
  await waitFor(byTestId('storage-pools-empty'), 'the emptied list');
  seen.poolRemoved = await waitFor(() => {
    const s = document.querySelector('[data-testid="storage-pool-status"][data-state="ok"]');
    return s && s.textContent;
  }, 'the removal notice');
  seen.poolConfigAfter = await invoke('get_history_storage_pools_config', {});

  // Moving the history: the folder dialog, a confirmation, the progress, the result.
  document.querySelector('[data-testid="storage-move"]').click();
  const confirm = await waitFor(byTestId('storage-move-confirm'), 'the move confirmation');
  seen.moveAsk = text(confirm, 'storage-move-confirm-text');
  seen.moveFocused = document.activeElement?.dataset.testid ?? null;
  seen.deleteOldOffered = document.getElementById('storage-move-delete-old')?.checked ?? null;
  const progress = { texts: [], files: [], bars: 0 };
  const block = document.querySelector('[data-testid="storage-location"]');
  const observer = new MutationObserver(() => {
    const bar = block.querySelector('[data-testid="storage-move-bar"]');
    if (!bar) return;
    progress.bars += 1;
    const files = Number(bar.dataset.filesDone);
    if (!progress.files.includes(files)) progress.files.push(files);
    const line = text(block, 'storage-move-progress-text');
    if (line && !progress.texts.includes(line)) progress.texts.push(line);
  });
  observer.observe(block, { childList: true, subtree: true });
  document.querySelector('[data-testid="storage-move-start"]').click();
  const result = await waitFor(byTestId('storage-move-result'), 'the move result');
  observer.disconnect();
  seen.progress = progress;
  seen.result = { text: result.textContent, state: result.dataset.state, code: result.dataset.code ?? null };
  seen.after = await waitFor(() => {
    const l = location();
    return l && l.kind === 'customLocal' ? l : null;
  }, 'the new location');
  seen.status = await invoke('get_history_folder_status', {});
  seen.movedFiles = await invoke('e2e_files', { folder: given.target });
  seen.oldLeft = await invoke('e2e_files', { folder: given.oldRoot });
  seen.sectionText = section().textContent;

  // And back to KELVO's own folder, after asking.
  document.querySelector('[data-testid="storage-reset"]').click();
  seen.backAsk = text(await waitFor(byTestId('storage-move-confirm'), 'the return confirmation'), 'storage-move-confirm-text');
  seen.backDeleteOffered = document.getElementById('storage-move-delete-old')?.checked ?? null;
  document.querySelector('[data-testid="storage-move-start"]').click();
  const back = await waitFor(() => {
    const r = document.querySelector('[data-testid="storage-move-result"]');
    return r && /KELVO’s own folder/.test(r.textContent) ? r : null;
  }, 'the return result');
  seen.back = { text: back.textContent, state: back.dataset.state };
  seen.afterBack = await waitFor(() => {
    const l = location();
    return l && l.kind === 'appDefault' ? l : null;
  }, 'the default location again');

  // The same section in Korean.
  await invoke('set_ui_locale', { locale: 'ko' });
  setLocale('ko');
  seen.afterKo = (await waitFor(() => {
    const l = location();
    return l && /KELVO 기본 폴더/.test(l.text) ? l : null;
  }, 'the Korean location')).text;
  seen.usageKo = (await waitFor(byTestId('storage-usage-text'), 'the Korean space')).textContent;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e),
    html: (section() || document.body).innerHTML.slice(0, 4000) } }));
