// The archive browser: every version by year, then month, day and hour, each with its
// version count, and the versions of an hour (or of a whole day) with their pictures.
// An empty archive says what fills it; an archive that cannot be read, or that lacks
// versions the history holds, offers to be made again from the history on disk.

import { invoke } from '../core.js';
import { h, clear, icon } from '../dom.js';
import { t, formatNumber } from '../i18n.js';
import { problemBox, emptyState } from './parts.js';
import { keyList, focusInside, periodName, versionCount, versionRow, noteLine } from './history_archive_rows.js';

const CHILD_SCOPE = { year: 'month', month: 'day', day: 'hour' };

// The levels below the years: each step is { scope, key } ("year" "2026", "month"
// "2026-12", "day" "2026-12-16", "hour" "2026-12-16T10", or "dayAll" "2026-12-16" for
// every version of a day).
function loadLevel(step) {
  if (!step) return invoke('archive_catalog_list_years', {});
  if (CHILD_SCOPE[step.scope]) {
    return invoke('archive_catalog_list_periods', { scope: CHILD_SCOPE[step.scope], parentKey: step.key });
  }
  if (step.scope === 'hour') return invoke('archive_catalog_drill_hour_versions', { hourKey: step.key });
  return invoke('archive_catalog_drill_day_versions', { dayKey: step.key });
}

// Whether the history holds any file (to tell an empty archive from one that lost its
// entries).
async function historyHasFiles() {
  try {
    const items = await invoke('history_list_recent_files', { limit: 1 });
    return Array.isArray(items) && items.length > 0;
  } catch (_) {
    return false;
  }
}

// Mounts the browser into `el`. `onPick(file, versionId)` opens a version; `onScope`
// is told the period in view ({ scope, key } or null) whenever it changes.
// Returns { reload() (the level in view again, without a flash), stop() }.
export function mountArchiveBrowser(el, { onPick, onScope }) {
  let alive = true;
  let path = [];
  let token = 0;
  let rebuilding = false;
  const crumbs = h('nav', { class: 'archive-crumbs', 'data-testid': 'archive-crumbs', 'aria-label': t('archive.crumbs') });
  const status = h('div', { class: 'archive-status', 'aria-live': 'polite' });
  const content = h('div', { class: 'archive-content', 'data-testid': 'archive-content' });
  el.append(crumbs, status, content);

  function go(next) {
    path = next;
    if (!rebuilding) clear(status);
    onScope(path.length ? path[path.length - 1] : null);
    render();
  }
  const back = () => { if (path.length) go(path.slice(0, -1)); };

  function renderCrumbs() {
    clear(crumbs);
    const steps = [{ label: t('archive.allYears'), to: [] },
      ...path.map((step, i) => ({ label: stepName(step), to: path.slice(0, i + 1) }))];
    steps.forEach((step, i) => {
      const last = i === steps.length - 1;
      if (i) crumbs.append(h('span', { class: 'archive-crumb-sep', 'aria-hidden': 'true' }, '›'));
      crumbs.append(h('button', {
        type: 'button', class: 'archive-crumb', 'data-testid': 'archive-crumb',
        'aria-current': last ? 'location' : null, disabled: last, onClick: () => go(step.to),
      }, step.label));
    });
  }

  // Shows the level `path` names; `quiet` (a reload of the same level) keeps what is
  // shown until the new list is there.
  // A render that took the focus out of the list (by clearing it) owes it back; when a
  // later render replaces it before it is done, that one pays the debt.
  let focusOwed = false;

  async function render(quiet = false) {
    const mine = ++token;
    focusOwed = focusOwed || focusInside(el);
    renderCrumbs();
    if (!quiet) clear(content).append(h('p', { class: 'archive-loading', 'data-testid': 'archive-loading' }, t('common.loading')));
    content.setAttribute('aria-busy', 'true');
    const step = path[path.length - 1];
    let reply;
    let failure = null;
    try {
      reply = await loadLevel(step);
    } catch (e) {
      failure = e;
    }
    if (!alive || mine !== token) return;
    const hadFocus = focusOwed;
    focusOwed = false;
    const focusedKey = quiet ? document.activeElement?.dataset?.key ?? document.activeElement?.dataset?.versionId : null;
    content.removeAttribute('aria-busy');
    clear(content);
    if (failure) {
      content.append(problemBox({ testid: 'archive-problem', title: t('archive.loadError'), reason: failure }));
      if (!step) content.append(rebuildOffer(t('archive.rebuild.brokenLead')));
      return;
    }
    const rows = Array.isArray(reply) ? reply.filter((r) => r && typeof r === 'object') : [];
    const list = step && !CHILD_SCOPE[step.scope] ? versionList(rows, step) : periodList(rows, step);
    if (list) content.append(list);
    if (!rows.length && !step) {
      const empty = await emptyArchive();
      if (alive && mine === token) content.append(empty);
    }
    if (list && hadFocus) {
      const again = focusedKey && [...list.querySelectorAll('button')]
        .find((b) => b.dataset.key === focusedKey || b.dataset.versionId === focusedKey);
      (again || list.querySelector('[tabindex="0"]'))?.focus();
    }
  }

  function stepName(step) {
    if (step.scope === 'dayAll') return t('archive.dayAllCrumb');
    return periodName(step.scope, step.key);
  }

  function periodList(rows, step) {
    if (!rows.length) {
      if (step) content.append(h('p', { class: 'archive-none', 'data-testid': 'archive-none' }, t('archive.periodEmpty')));
      return null;
    }
    const scope = step ? CHILD_SCOPE[step.scope] : 'year';
    const items = rows.map((row) => {
      const key = scope === 'year' ? String(row.year ?? '') : String(row.key ?? '');
      return h('button', {
        type: 'button', class: 'archive-period', 'data-testid': scope === 'year' ? 'archive-year' : 'archive-period',
        'data-scope': scope, 'data-key': key, onClick: () => go([...path, { scope, key }]),
      },
      h('span', { class: 'archive-period-name' }, periodName(scope, key, false)),
      h('span', { class: 'archive-period-count', 'data-testid': 'archive-period-count' }, versionCount(row.versionCount)),
      row.annotatedCount ? h('span', { class: 'archive-period-noted', 'data-tip': t('archive.annotatedTitle') },
        t('archive.annotated', { n: formatNumber(row.annotatedCount) })) : null);
    });
    const wrap = h('div', { class: 'archive-level' });
    if (step && step.scope === 'day') {
      wrap.append(h('button', {
        type: 'button', class: 'btn btn-ghost archive-day-all', 'data-testid': 'archive-day-all',
        onClick: () => go([...path, { scope: 'dayAll', key: step.key }]),
      }, t('archive.dayAll')));
    }
    wrap.append(keyList({ testid: 'archive-periods', label: step ? periodName(step.scope, step.key, true) : t('archive.years'),
      items, onBack: step ? back : null }));
    return wrap;
  }

  function versionList(rows, step) {
    if (!rows.length) {
      content.append(h('p', { class: 'archive-none', 'data-testid': 'archive-none' }, t('archive.periodEmpty')));
      return null;
    }
    const items = rows.map((row) => versionRow({
      row, testid: 'archive-version', withDate: false, onPick,
      detail: row.note ? h('span', { class: 'archive-row-note' }, noteLine(row.note)) : null,
    }));
    const wrap = h('div', { class: 'archive-level' });
    if (rows.length >= 500) wrap.append(h('p', { class: 'archive-cap' }, t('archive.capped')));
    wrap.append(keyList({ testid: 'archive-versions', label: stepName(step), items, onBack: back }));
    return wrap;
  }

  async function emptyArchive() {
    const lostEntries = await historyHasFiles();
    if (lostEntries) {
      return h('div', { class: 'archive-empty', 'data-testid': 'archive-missing' },
        h('p', null, t('archive.missing')), rebuildOffer(null));
    }
    return emptyState({ testid: 'archive-empty', iconName: 'inbox', title: t('archive.empty.title'),
      body: t('archive.empty.body'), action: rebuildOffer(null, true) });
  }

  // The button that makes the archive again from the history on disk, with its
  // progress and what it found.
  function rebuildOffer(lead, quiet = false) {
    const box = h('div', { class: 'archive-rebuild', 'data-testid': 'archive-rebuild-offer' });
    if (lead) box.append(h('p', null, lead));
    const button = h('button', {
      type: 'button', class: quiet ? 'btn btn-ghost' : 'btn btn-secondary', 'data-testid': 'archive-rebuild',
      onClick: () => rebuild(button),
    }, icon('refresh'), h('span', null, t('archive.rebuild.action')));
    box.append(button, h('p', { class: 'archive-rebuild-hint' }, t('archive.rebuild.hint')));
    return box;
  }

  async function rebuild(button) {
    if (rebuilding) return;
    rebuilding = true;
    button.disabled = true;
    const started = Date.now();
    const line = h('span', { 'data-testid': 'history-progress-text' }, t('archive.rebuild.running'));
    const progress = h('div', { class: 'archive-progress', 'data-testid': 'history-progress', role: 'status' },
      h('progress', { class: 'archive-progress-bar' }), line);
    clear(status).append(progress);
    const timer = setInterval(() => {
      line.textContent = t('archive.rebuild.runningFor', { s: formatNumber(Math.round((Date.now() - started) / 1000)) });
    }, 1000);
    let reply = null;
    let failure = null;
    try {
      reply = await invoke('archive_catalog_rebuild', {});
    } catch (e) {
      failure = e;
    }
    clearInterval(timer);
    rebuilding = false;
    if (!alive) return;
    button.disabled = false;
    clear(status);
    if (failure) {
      status.append(problemBox({ testid: 'archive-problem', title: t('archive.rebuild.failed'), reason: failure }));
      return;
    }
    const said = t(reply && reply.partial ? 'archive.rebuild.partial' : 'archive.rebuild.done', {
      files: formatNumber(reply?.filesScanned ?? 0), versions: formatNumber(reply?.versionsIndexed ?? 0),
    });
    go([]);
    status.append(h('p', { class: 'archive-rebuild-result', 'data-testid': 'archive-rebuild-result' }, said));
  }

  render();
  return {
    reload() { if (!rebuilding) render(true); },
    stop() { alive = false; },
  };
}
