// The protection status card the History page and the Protection page show
// (history_get_safety_status): its level as a word, what happened, and while the
// watcher still has files to record how many, with the protected share as a bar.
// "Safe" only when every file the watcher has seen has its version, a folder is
// protected and every drive can be reached (the core's "concerns" name what keeps it
// from being safe; the card says each with what to do); red only for a failure. The card follows the core: a file's timeline changing
// ("history:timeline-changed") and the watcher's counts changing
// ("history:capture-progress").
import { invoke, listen } from '../core.js';
import { h, clear } from '../dom.js';
import { refresher } from './parts.js';
import { t, formatDateTime, formatNumber } from '../i18n.js';
import '../texts/history.js';

const LEVELS = ['safe', 'recording', 'risky', 'danger'];
// Bursts of changes (a capture announces each of its pictures) refresh once.
const REFRESH_DELAY_MS = 250;
const RETRY_DELAY_MS = 2000;

// The core keeps its status note in Korean; the page says it in its own language.
const SAFETY_NOTES = [
  ['손상된 버전 기록', 'historyRebuilt'],
  ['되찾은 폴더가 없어요', 'drivesLost'],
  ['드라이브 목록이 손상', 'drivesRebuilt'],
  ['드라이브를 추가하고', 'start'],
  ['안정적', 'stable'],
  ['충돌', 'conflict'],
  ['위험 작업', 'risk'],
  ['네트워크', 'network'],
  ['저장하지 못했어요', 'storeFailed'],
];

// "{n} files", and its sentence for one file.
function counted(key, n) {
  return n === 1 ? t(`${key}.one`) : t(key, { n: formatNumber(n) });
}

// The status line: its level as a word, what happened or what is still waiting, how
// many files are protected; `progress` ({done, total}) while files wait.
export function safetyLine(status) {
  const level = LEVELS.includes(status?.level) ? status.level : 'risky';
  const capture = status?.capture && typeof status.capture === 'object' ? status.capture : null;
  const count = Number(status?.protectedFileCount);
  const protectedCount = Number.isFinite(count) && count > 0 ? count : 0;
  const word = t(`history.safety.level.${level}`);
  const waiting = Number(capture?.waiting) || 0;
  const trouble = troubleText(capture);
  if (trouble) return { level, word, text: trouble, progress: null };
  const concerns = concernText(status?.concerns);
  if (concerns) return { level, word, text: concerns, progress: null, concerns: true };
  if (waiting > 0) {
    const total = Math.max(Number(capture.total) || 0, protectedCount);
    return {
      level, word, progress: { done: protectedCount, total },
      text: `${counted('history.safety.recording', waiting)} ${t('history.safety.recording.share',
        { done: formatNumber(protectedCount), total: formatNumber(total) })}`,
    };
  }
  if (capture?.checking) {
    return { level, word, text: t(capture.checkingAdded ? 'history.safety.checkingAdded' : 'history.safety.checking'),
      progress: null };
  }
  const subtitle = String(status?.subtitle ?? '');
  const note = SAFETY_NOTES.find(([part]) => subtitle.includes(part));
  const parts = [t(`history.safety.note.${note ? note[1] : (level === 'safe' ? 'stable' : 'other')}`)];
  if (protectedCount === 1) parts.push(t('history.safety.files.one'));
  else if (protectedCount > 1) parts.push(t('history.safety.files', { n: formatNumber(protectedCount) }));
  return { level, word, text: parts.join(' '), progress: null };
}

// The files that could not be recorded and those that cannot be read, as sentences;
// null when there are none.
function troubleText(counts) {
  const failed = Number(counts?.failed) || 0;
  const unreadable = Number(counts?.unreadable) || 0;
  const parts = [];
  if (failed > 0) parts.push(counted('history.safety.failed', failed));
  if (unreadable > 0) parts.push(counted('history.safety.unreadable', unreadable));
  return parts.length ? parts.join(' ') : null;
}

const CONCERNS = {
  no_folders: 'history.safety.concern.noFolders',
  folder_unreachable: 'history.safety.concern.folderUnreachable',
  drive_error: 'history.safety.concern.driveError',
};

// What keeps the protection from being safe, each with what to do; null when nothing.
function concernText(concerns) {
  if (!Array.isArray(concerns)) return null;
  const parts = [];
  for (const concern of concerns) {
    const key = CONCERNS[concern?.kind];
    if (!key) continue;
    parts.push(t(key, { name: String(concern.driveName || t('history.safety.concern.unnamed')) }));
  }
  return parts.length ? parts.join(' ') : null;
}

// What one drive still has to record, as a sentence; null when nothing.
export function driveWaitingText(drive) {
  const trouble = troubleText(drive);
  if (trouble) return trouble;
  const waiting = Number(drive?.waiting) || 0;
  if (waiting > 0) return counted('history.safety.recording', waiting);
  return null;
}

// Shows the card in `el` (testid `testid`) and keeps it current; `onStatus` gets every
// status read; with `openProtection` a concern comes with a button that opens the
// Protection page, where it is mended. Returns a cleanup.
export function mountSafetyCard(el, { testid, onStatus, openProtection } = {}) {
  let alive = true;
  const card = h('div', { class: 'history-safety', 'data-testid': testid, 'aria-live': 'polite' });
  el.append(card);

  function render(status) {
    clear(card);
    if (!status) return;
    const line = safetyLine(status);
    card.dataset.level = line.level;
    card.append(h('span', { class: 'history-safety-level', 'data-testid': `${testid}-level` }, line.word), ' ',
      h('span', { class: 'history-safety-text', 'data-testid': `${testid}-text` }, line.text));
    if (line.concerns && openProtection) {
      card.append(' ', h('button', { type: 'button', class: 'btn btn-secondary history-safety-action',
        'data-testid': `${testid}-action`, onClick: () => openProtection() }, t('history.safety.concern.open')));
    }
    if (line.progress) {
      card.append(h('progress', { class: 'history-safety-progress', 'data-testid': `${testid}-progress`,
        max: String(Math.max(1, line.progress.total)), value: String(line.progress.done),
        'aria-label': t('history.safety.label') }));
    }
    if (status.lastUpdatedMs) card.dataset.tip = t('history.safety.updated', { time: formatDateTime(status.lastUpdatedMs) });
    else delete card.dataset.tip;
  }

  // A status that could not be read leaves the card as it was and is asked again soon.
  let retry = null;
  const refresh = refresher(async () => {
    const status = await invoke('history_get_safety_status', {}).catch(() => null);
    if (!alive) return;
    if (!status) {
      if (!retry) retry = setTimeout(() => { retry = null; refresh.now(); }, RETRY_DELAY_MS);
      return;
    }
    render(status);
    if (onStatus) onStatus(status);
  }, REFRESH_DELAY_MS);

  const unlistens = [];
  for (const event of ['history:timeline-changed', 'history:capture-progress']) {
    listen(event, refresh.later).then((un) => { if (alive) unlistens.push(un); else un(); });
  }
  refresh.now();

  return {
    refresh: refresh.later,
    stop() {
      alive = false;
      refresh.stop();
      if (retry) clearTimeout(retry);
      unlistens.forEach((un) => un());
    },
  };
}
