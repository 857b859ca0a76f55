// The Settings page's storage section: where the history lives and whether it can be
// reached (get_history_folder_status), the space it takes beside the free space of its
// disk (get_history_usage_summary, drawn as a bar), the extra storage folders new
// versions may go to when that disk fills up (get_history_storage_pools_config, their
// space from get_history_storage_pools_volume_hints, saved whole with
// set_history_storage_pools_config), and moving the history to another folder
// (set_history_folder_with_migrate) or back to KELVO's own folder
// (clear_history_folder_with_migrate), with a confirmation first and a progress bar fed
// by "history-folder-migrate-progress". Every outcome is a sentence; the core's code
// stays only in a data-code attribute.

import { invoke, listen, errorText } from '../core.js';
import { t, formatBytes, formatNumber } from '../i18n.js';
import { h, append, clear, icon, visibleName } from '../dom.js';
import { section, fieldRow, toggleField } from './form_fields.js';
import { CLOUD_SUFFIX, pathText, sentence, moveProblem, poolProblem, stackedBar, spaceText, newPoolId, keepFocus }
  from './settings_storage_parts.js';

// Builds the section; returns { el, dispose }.
export function storageSection() {
  let alive = true;
  const unlisteners = [];

  let status = null;        // HistoryFolderStatus, or null
  let statusError = null;
  let usage = null;         // HistoryUsageSummary, or null
  let usageError = null;
  let usageBusy = false;
  let pools = null;         // HistoryStoragePoolsConfig
  let hints = [];           // StoragePoolVolumeHint[]
  let poolsError = null;
  let poolNotice = null;    // { kind, text, code }
  let poolBusy = false;
  let removingPool = null;  // pool id awaiting confirmation
  // The move: idle → confirm (picked) → running (progress) → done (result).
  let move = { phase: 'idle' };

  const locationControls = h('div', { class: 'storage-block', 'data-testid': 'storage-location' });
  const usageControls = h('div', { class: 'storage-block', 'data-testid': 'storage-usage' });
  const poolControls = h('div', { class: 'storage-block', 'data-testid': 'storage-pools' });

  const spill = toggleField({
    id: 'storage-spillover', label: t('storage.spill.label'), hint: t('storage.spill.hint'),
    onChange: (on) => savePools({ ...pools, spilloverEnabled: on }, on ? 'storage.pool.spillOn' : 'storage.pool.spillOff'),
  });

  const el = section({
    id: 'storage', title: t('storage.title'), lead: t('storage.lead'),
    rows: [
      fieldRow({ id: 'storage-location-row', label: t('storage.location.label'), hint: t('storage.location.hint'),
        controls: locationControls }),
      fieldRow({ id: 'storage-usage-row', label: t('storage.usage.label'), hint: t('storage.usage.hint'),
        controls: usageControls }),
      fieldRow({ id: 'storage-pools-row', label: t('storage.pools.label'), hint: t('storage.pools.hint'),
        controls: poolControls }),
      spill.row,
    ] });

  // ---------- reading ----------

  async function readStatus() {
    try {
      status = await invoke('get_history_folder_status', {});
      statusError = null;
    } catch (e) {
      statusError = e;
    }
    if (alive) drawLocation();
  }

  async function readUsage(force) {
    usageBusy = true;
    if (alive) drawUsage();
    try {
      usage = await invoke('get_history_usage_summary', { forceRefresh: Boolean(force) });
      usageError = null;
    } catch (e) {
      usageError = e;
    }
    try {
      hints = await invoke('get_history_storage_pools_volume_hints', {});
      if (!Array.isArray(hints)) hints = [];
    } catch (_) {
      hints = [];
    }
    usageBusy = false;
    if (alive) { drawUsage(); drawPools(); }
  }

  async function readPools() {
    try {
      pools = await invoke('get_history_storage_pools_config', {});
      poolsError = null;
    } catch (e) {
      poolsError = e;
    }
    if (alive) drawPools();
  }

  function readAll(forceUsage) {
    readStatus();
    readPools().then(() => readUsage(forceUsage));
  }

  // ---------- the location and the move ----------

  function locationSentence() {
    if (!status) return [];
    const actual = pathText(status.actualPath, 'storage-actual-path');
    const pending = String(status.pendingPath ?? '');
    if (status.storageKind === 'cloudHistoryWebdav') {
      const drive = h('bdi', null, visibleName(pending.replace(CLOUD_SUFFIX, '')));
      return status.available
        ? sentence('storage.location.cloud', { drive, path: actual })
        : sentence('storage.location.cloudUnavailable', { drive, path: actual });
    }
    if (status.storageKind === 'customLocal') {
      return status.available
        ? sentence('storage.location.custom', { path: actual })
        : sentence('storage.location.customUnavailable', { chosen: pathText(pending), path: actual });
    }
    return sentence('storage.location.default', { path: actual });
  }

  function drawLocation() {
    keepFocus(locationControls, () => drawLocationNow());
  }

  function drawLocationNow() {
    clear(locationControls);
    if (statusError && !status) {
      append(locationControls, [h('p', { class: 'status-line', 'data-state': 'error', 'data-testid': 'storage-location-error',
        'data-code': errorText(statusError) }, t('storage.location.loadError'))]);
      return;
    }
    if (!status) {
      append(locationControls, [h('p', { class: 'status-line', 'data-state': 'busy' }, t('common.loading'))]);
      return;
    }
    const reachable = status.available !== false;
    const custom = status.storageKind === 'customLocal' || status.storageKind === 'cloudHistoryWebdav';
    const running = move.phase === 'running';
    append(locationControls, [
      h('div', { class: 'storage-location-line' },
        h('span', { class: `drive-status ${reachable ? 'drive-status--ok' : 'drive-status--warn'}`,
          'data-testid': 'storage-location-state', 'data-available': String(reachable) },
        h('span', { class: 'status-dot', 'aria-hidden': 'true' }),
        reachable ? t('storage.location.available') : t('storage.location.unavailable')),
        h('p', { class: 'storage-sentence', 'data-testid': 'storage-location-text', 'data-kind': status.storageKind },
          locationSentence())),
      h('div', { class: 'storage-actions' },
        h('button', { type: 'button', class: 'btn btn-secondary', id: 'storage-move', 'data-testid': 'storage-move',
          disabled: running || move.phase === 'picking', onClick: () => pickMoveTarget() },
        icon('folder'), h('span', null, t('storage.move.button'))),
        custom ? h('button', { type: 'button', class: 'btn btn-ghost', id: 'storage-reset', 'data-testid': 'storage-reset',
          disabled: running || move.phase === 'picking', onClick: () => askReset() }, t('storage.reset.button')) : null),
      moveBlock()]);
  }

  function moveBlock() {
    if (move.phase === 'confirm') {
      const toDefault = move.target === null;
      const deleteOld = h('label', { class: 'storage-check' },
        h('input', { type: 'checkbox', id: 'storage-move-delete-old', 'data-testid': 'storage-move-delete-old',
          checked: move.deleteOld, onChange: (e) => { move.deleteOld = e.target.checked; } }),
        h('span', null, t('storage.move.deleteOld')));
      const bar = h('div', { class: 'confirm-bar storage-confirm', role: 'alertdialog', 'data-testid': 'storage-move-confirm',
        'aria-labelledby': 'storage-move-confirm-text' },
      icon('alert'),
      h('div', { class: 'confirm-text' },
        h('p', { class: 'storage-confirm-text', id: 'storage-move-confirm-text', 'data-testid': 'storage-move-confirm-text' },
          toDefault
            ? sentence('storage.reset.confirm', { path: pathText(status ? status.actualPath : '') })
            : sentence('storage.move.confirm', { path: pathText(move.target) })),
        deleteOld),
      h('div', { class: 'confirm-actions' },
        h('button', { type: 'button', class: 'btn btn-ghost', id: 'storage-move-cancel', 'data-testid': 'storage-move-cancel',
          onClick: () => { move = { phase: 'idle' }; drawLocation(); focus('storage-move'); } }, t('common.cancel')),
        h('button', { type: 'button', class: 'btn btn-primary', id: 'storage-move-start', 'data-testid': 'storage-move-start',
          onClick: () => startMove() }, toDefault ? t('storage.reset.yes') : t('storage.move.yes'))));
      bar.addEventListener('keydown', (e) => {
        if (e.key === 'Escape') { move = { phase: 'idle' }; drawLocation(); focus('storage-move'); }
      });
      return bar;
    }
    if (move.phase === 'running') {
      const progress = h('progress', { class: 'storage-progress', id: 'storage-move-bar', 'data-testid': 'storage-move-bar',
        'aria-labelledby': 'storage-move-progress-text', 'data-files-done': String(move.filesDone) });
      // Without any file counted yet the bar runs without an end.
      if (move.estimate > 0 && move.filesDone > 0) {
        progress.max = 100;
        progress.value = Math.min(99, Math.round(Math.min(move.bytesDone, move.estimate) / move.estimate * 100));
      }
      return h('div', { class: 'storage-progress-block', 'data-testid': 'storage-move-progress' },
        progress,
        h('p', { class: 'status-line', 'data-state': 'busy', id: 'storage-move-progress-text',
          'data-testid': 'storage-move-progress-text', 'aria-live': 'polite' },
        move.filesDone > 0
          ? t('storage.move.copied', { files: formatNumber(move.filesDone), bytes: formatBytes(move.bytesDone) })
          : t('storage.move.starting')));
    }
    if (move.phase === 'done') {
      return h('p', { class: 'status-line storage-result', 'data-state': move.ok ? 'ok' : 'error',
        'data-testid': 'storage-move-result', 'data-code': move.code || false, role: move.ok ? 'status' : 'alert' },
      move.text);
    }
    return null;
  }

  async function pickMoveTarget() {
    move = { phase: 'picking' };
    drawLocation();
    let picked = null;
    try {
      picked = await invoke('plugin:dialog|open', { directory: true, multiple: false, title: t('storage.move.dialogTitle') });
      if (Array.isArray(picked)) picked = picked[0] ?? null;
    } catch (e) {
      if (!alive) return;
      move = { phase: 'done', ok: false, code: errorText(e), text: t('storage.move.dialogError') };
      drawLocation();
      return;
    }
    if (!alive) return;
    if (typeof picked !== 'string' || !picked.trim()) {
      move = { phase: 'idle' };
      drawLocation();
      focus('storage-move');
      return;
    }
    move = { phase: 'confirm', target: picked, deleteOld: true };
    drawLocation();
    focus('storage-move-start');
  }

  function askReset() {
    move = { phase: 'confirm', target: null, deleteOld: true };
    drawLocation();
    focus('storage-move-start');
  }

  async function startMove() {
    const target = move.target;
    const deleteOld = Boolean(move.deleteOld);
    const from = status ? status.actualPath : '';
    const estimate = usage ? Number(usage.localBytes) + Number(usage.liveGuardTmpBytes || 0) : 0;
    move = { phase: 'running', target, filesDone: 0, bytesDone: 0, estimate };
    drawLocation();
    let failure = null;
    try {
      if (target === null) await invoke('clear_history_folder_with_migrate', { migrate: true, deleteExisting: deleteOld });
      else await invoke('set_history_folder_with_migrate', { path: target, migrate: true, deleteExisting: deleteOld });
    } catch (e) {
      failure = e;
    }
    if (!alive) return;
    await readStatus();
    if (!alive) return;
    const copied = move.filesDone;
    const switched = Boolean(status) && status.actualPath !== from;
    if (failure && switched) {
      // The history is in the new folder; only clearing the old one failed.
      move = { phase: 'done', ok: false, code: errorText(failure),
        text: t('storage.move.doneOldKept', { path: visibleName(status.actualPath), old: visibleName(from) }) };
    } else if (failure) {
      const code = errorText(failure);
      move = { phase: 'done', ok: false, code,
        text: `${t(`storage.move.problem.${moveProblem(code)}`)} ${t('storage.move.keptOld', { path: visibleName(from) })}` };
    } else if (target === null) {
      move = { phase: 'done', ok: true,
        text: t(deleteOld ? 'storage.reset.doneRemoved' : 'storage.reset.done', { path: visibleName(status ? status.actualPath : ''), old: visibleName(from) }) };
    } else {
      const where = status ? status.actualPath : target;
      move = { phase: 'done', ok: true,
        text: t(copied > 0 ? 'storage.move.done' : 'storage.move.doneEmpty', { path: visibleName(where) }) };
    }
    drawLocation();
    focus('storage-move');
    readUsage(true);
  }

  function onProgress(payload) {
    if (move.phase !== 'running' || !payload || typeof payload !== 'object') return;
    const files = Number(payload.filesDone);
    const bytes = Number(payload.bytesDone);
    // Copies finish out of order: a late event may carry a smaller count.
    if (Number.isFinite(files) && files > move.filesDone) move.filesDone = files;
    if (Number.isFinite(bytes) && bytes > move.bytesDone) move.bytesDone = bytes;
    drawLocation();
  }

  // ---------- the space ----------

  function drawUsage() {
    keepFocus(usageControls, () => drawUsageNow());
  }

  function drawUsageNow() {
    clear(usageControls);
    if (!usage) {
      if (usageError) {
        append(usageControls, [h('p', { class: 'status-line', 'data-state': 'error', 'data-testid': 'storage-usage-error',
          'data-code': errorText(usageError) },
        errorText(usageError) === 'history_usage_timeout' ? t('storage.usage.timeout') : t('storage.usage.error'))]);
      } else {
        append(usageControls, [h('p', { class: 'status-line', 'data-state': 'busy' }, t('storage.usage.measuring'))]);
      }
      append(usageControls, [refreshButton()]);
      return;
    }
    const history = Number(usage.localBytes) || 0;
    const other = Number(usage.liveGuardTmpBytes || 0) + Number(usage.appCacheBytes || 0);
    const total = Number(usage.localVolumeTotalBytes);
    const free = Number(usage.localVolumeAvailableBytes);
    const measured = usage.localVolumeTotalBytes != null && usage.localVolumeAvailableBytes != null && total > 0;
    const used = measured ? Math.max(0, total - free) : 0;
    // The history's part of the disk (other pools' disks are shown with each pool), then
    // everything else that is used; the rest is free.
    const mine = Math.min(history, used);
    const parts = [
      { name: 'history', cls: 'storage-bar-history', value: mine, min: 0.6 },
      { name: 'other', cls: 'storage-bar-other', value: Math.max(0, used - mine) },
    ];
    const summary = measured
      ? t('storage.usage.summary', { history: formatBytes(history), free: formatBytes(free), total: formatBytes(total) })
      : t('storage.usage.summaryUnmeasured', { history: formatBytes(history) });
    append(usageControls, [
      measured ? stackedBar('storage-usage-bar', parts, total, summary) : null,
      measured ? h('ul', { class: 'storage-legend', 'aria-hidden': 'true' },
        h('li', null, h('span', { class: 'storage-key storage-key--history' }), t('storage.usage.keyHistory')),
        h('li', null, h('span', { class: 'storage-key storage-key--other' }), t('storage.usage.keyOther')),
        h('li', null, h('span', { class: 'storage-key storage-key--free' }), t('storage.usage.keyFree'))) : null,
      h('p', { class: 'storage-sentence', 'data-testid': 'storage-usage-text' }, summary),
      h('p', { class: 'field-note', 'data-testid': 'storage-usage-detail' },
        t('storage.usage.detail', { versions: formatNumber(Number(usage.localVersionCount) || 0),
          files: formatNumber(Number(usage.trackedFileCount) || 0), other: formatBytes(other) })),
      usage.localVolumeLowSpace ? h('p', { class: 'status-line', 'data-state': 'note', 'data-testid': 'storage-usage-low' },
        t('storage.usage.low')) : null,
      refreshButton()]);
  }

  function refreshButton() {
    return h('button', { type: 'button', class: 'btn btn-ghost', id: 'storage-usage-refresh', 'data-testid': 'storage-usage-refresh',
      disabled: usageBusy, onClick: () => readUsage(true) },
    icon('refresh'), h('span', null, usageBusy ? t('storage.usage.measuring') : t('storage.usage.refresh')));
  }

  // ---------- the storage folders ----------

  function hintOf(poolId) {
    return hints.find((x) => x && x.poolId === poolId) || null;
  }

  function poolItem(pool) {
    const hint = hintOf(pool.poolId);
    const total = hint ? Number(hint.totalBytes) : NaN;
    const free = hint ? Number(hint.availableBytes) : NaN;
    const measured = hint && hint.totalBytes != null && hint.availableBytes != null && total > 0;
    // A folder just added has no space yet until the space is measured again.
    const space = measured ? spaceText(free, total) : (!hint && usageBusy ? t('storage.usage.measuring') : t('storage.space.unknown'));
    const item = h('li', { class: 'storage-pool', 'data-testid': 'storage-pool-item', 'data-pool-id': pool.poolId },
      h('div', { class: 'storage-pool-main' },
        icon('folder', 'icon-accent'),
        h('div', { class: 'storage-pool-text' },
          h('p', { class: 'storage-pool-path', 'data-testid': 'storage-pool-path' }, pathText(pool.path)),
          measured ? stackedBar('storage-pool-bar', [{ name: 'used', cls: 'storage-bar-other', value: total - free }], total, space) : null,
          h('p', { class: 'field-note', 'data-testid': 'storage-pool-space' }, space,
            hint && hint.lowSpace ? ` · ${t('storage.pool.low')}` : '')),
        h('button', { type: 'button', class: 'btn btn-danger-ghost', id: `storage-pool-remove-${pool.poolId}`,
          'data-testid': 'storage-pool-remove', disabled: poolBusy,
          'aria-label': t('storage.pool.removeLabel', { path: visibleName(pool.path) }),
          onClick: () => { removingPool = pool.poolId; poolNotice = null; drawPools(); focus('storage-pool-remove-confirm'); } },
        icon('trash'), h('span', null, t('storage.pool.remove')))));
    if (removingPool === pool.poolId) {
      item.append(h('div', { class: 'confirm-bar storage-confirm', role: 'alertdialog', 'data-testid': 'storage-pool-remove-bar' },
        icon('alert'),
        h('span', { class: 'confirm-text' }, sentence('storage.pool.removeConfirm', { path: pathText(pool.path) })),
        h('div', { class: 'confirm-actions' },
          h('button', { type: 'button', class: 'btn btn-ghost', id: 'storage-pool-remove-cancel',
            'data-testid': 'storage-pool-remove-cancel', disabled: poolBusy,
            onClick: () => { removingPool = null; drawPools(); } }, t('common.cancel')),
          h('button', { type: 'button', class: 'btn btn-danger', id: 'storage-pool-remove-confirm',
            'data-testid': 'storage-pool-remove-confirm', disabled: poolBusy,
            onClick: () => removePool(pool) }, t('storage.pool.removeYes')))));
    }
    return item;
  }

  function drawPools() {
    keepFocus(poolControls, () => drawPoolsNow());
  }

  function drawPoolsNow() {
    clear(poolControls);
    if (!pools) {
      append(poolControls, [poolsError
        ? h('p', { class: 'status-line', 'data-state': 'error', 'data-testid': 'storage-pools-error',
          'data-code': errorText(poolsError) }, t('storage.pools.loadError'))
        : h('p', { class: 'status-line', 'data-state': 'busy' }, t('common.loading'))]);
      spill.input.disabled = true;
      return;
    }
    const list = Array.isArray(pools.secondaryPools) ? pools.secondaryPools : [];
    append(poolControls, [
      list.length
        ? h('ul', { class: 'storage-pool-list', 'data-testid': 'storage-pool-list' }, list.map(poolItem))
        : h('p', { class: 'field-note', 'data-testid': 'storage-pools-empty' }, t('storage.pools.empty')),
      h('button', { type: 'button', class: 'btn btn-secondary', id: 'storage-pool-add', 'data-testid': 'storage-pool-add',
        disabled: poolBusy, onClick: () => addPool() }, icon('folder'), h('span', null, t('storage.pool.add'))),
      poolNotice ? h('p', { class: 'status-line', 'data-state': poolNotice.kind, 'data-testid': 'storage-pool-status',
        'data-code': poolNotice.code || false, role: poolNotice.kind === 'error' ? 'alert' : 'status' }, poolNotice.text) : null]);
    spill.set(pools.spilloverEnabled);
    spill.input.disabled = poolBusy || (!list.length && !pools.spilloverEnabled);
    spill.threshold.textContent = t('storage.spill.threshold',
      { percent: formatNumber(Number(pools.spilloverUsageThresholdPercent) || 90) });
  }

  // Saves the whole list; `okKey` says what was done, with {path}.
  async function savePools(next, okKey, path) {
    poolBusy = true;
    poolNotice = { kind: 'busy', text: t('common.saving') };
    drawPools();
    try {
      await invoke('set_history_storage_pools_config', { config: next });
      poolNotice = { kind: 'ok', text: t(okKey, { path: path ? visibleName(path) : '' }) };
    } catch (e) {
      const code = errorText(e);
      poolNotice = { kind: 'error', code, text: t(`storage.pool.problem.${poolProblem(code)}`) };
    }
    poolBusy = false;
    removingPool = null;
    if (!alive) return;
    usageBusy = true;
    await readPools();
    if (alive) readUsage(false);
  }

  async function addPool() {
    let picked = null;
    poolNotice = null;
    try {
      picked = await invoke('plugin:dialog|open', { directory: true, multiple: false, title: t('storage.pool.dialogTitle') });
      if (Array.isArray(picked)) picked = picked[0] ?? null;
    } catch (e) {
      if (!alive) return;
      poolNotice = { kind: 'error', code: errorText(e), text: t('storage.pool.dialogError') };
      drawPools();
      return;
    }
    if (!alive || typeof picked !== 'string' || !picked.trim()) { if (alive) drawPools(); return; }
    const list = Array.isArray(pools.secondaryPools) ? pools.secondaryPools : [];
    const priority = list.reduce((max, p) => Math.max(max, Number(p.priority) || 0), -1) + 1;
    await savePools({ ...pools, secondaryPools: [...list, { poolId: newPoolId(), path: picked, priority }] },
      'storage.pool.added', picked);
  }

  async function removePool(pool) {
    const rest = (pools.secondaryPools || []).filter((p) => p.poolId !== pool.poolId);
    // Spill-over needs a folder to go to: with none left it is switched off.
    const spillover = Boolean(pools.spilloverEnabled) && rest.some((p) => String(p.path || '').trim());
    await savePools({ ...pools, spilloverEnabled: spillover, secondaryPools: rest }, 'storage.pool.removed', pool.path);
    focus('storage-pool-add');
  }

  function focus(id) {
    queueMicrotask(() => { const target = document.getElementById(id); if (target) target.focus(); });
  }

  // The threshold sentence sits under the switch.
  spill.threshold = h('p', { class: 'field-note', 'data-testid': 'storage-spillover-threshold' });
  spill.row.querySelector('.field-control').append(spill.threshold);
  spill.input.disabled = true;

  drawLocation();
  drawUsage();
  drawPools();
  readAll(false);

  for (const [event, fn] of [
    ['history-folder-migrate-progress', onProgress],
    ['history-folder:location-changed', () => { if (move.phase !== 'running') readAll(true); }],
    ['history-folder:unavailable', () => readStatus()],
    ['history-folder:restored', () => readStatus()],
  ]) {
    listen(event, fn).then((un) => { if (alive) unlisteners.push(un); else un(); });
  }

  return {
    el,
    dispose() {
      alive = false;
      for (const un of unlisteners) { try { un(); } catch (_) { /* already gone */ } }
    },
  };
}
