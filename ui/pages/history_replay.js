// The replay video of a file's versions (export_version_replay_mp4), with its progress.
// The video shows the versions the timeline has loaded, oldest first, at most the
// newest kReplayMostVersions of them; the user picks where it is saved.
import { invoke, listen } from '../core.js';
import { h, clear, append } from '../dom.js';
import { t, formatNumber } from '../i18n.js';
import '../texts/history_branches.js';
import { problemBox } from './parts.js';
import { sameFile, baseName } from './history_context.js';

const kReplayMostVersions = 120;
const kProgressEvent = 'version-replay-export-progress';

// Where each phase sits on the one bar, as [start, end] in percent.
const PHASE_SPAN = { start: [0, 2], materialize: [2, 40], frames: [40, 88], encode: [88, 99], done: [100, 100] };

// The bar's value for a progress event {phase, current, total}.
export function replayPercent(progress) {
  const span = PHASE_SPAN[progress?.phase] || PHASE_SPAN.start;
  const total = Number(progress?.total);
  const current = Number(progress?.current);
  const part = total > 0 && current >= 0 ? Math.min(current / total, 1) : 0;
  return Math.round(span[0] + (span[1] - span[0]) * part);
}

// The path the export may write: the core takes only names ending ".mp4".
export function mp4Path(path) {
  const text = String(path);
  if (text.endsWith('.mp4')) return text;
  if (/\.mp4$/i.test(text)) return `${text.slice(0, -4)}.mp4`;
  return `${text}.mp4`;
}

// The folder of a path the core answered ("" for a bare name).
function folderOf(path) {
  const parts = String(path).split(/[\\/]/);
  return parts.length > 1 ? parts.slice(0, -1).join('/') || '/' : '';
}

function stem(fileName) {
  const name = baseName(fileName);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// Returns the button for the file header of `file`, with the panel that shows the
// export's progress and its outcome below it.
export function replayAction(hctx, file) {
  // state: null | {kind: 'note', text} | {kind: 'running', phase, current, total, note}
  //        | {kind: 'done', path} | {kind: 'error', title, reason}
  let state = null;
  const trigger = h('button', {
    type: 'button', class: 'btn btn-secondary replay-button', 'data-testid': 'history-replay-export',
    'data-tip': t('replay.buttonHint'), onClick: start,
  }, t('replay.button'));
  const panel = h('div', { class: 'replay-panel', 'data-testid': 'history-replay-panel', role: 'status',
    'aria-live': 'polite', hidden: true });
  panel.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && state?.kind !== 'running') { e.stopPropagation(); close(); }
  });
  const holder = h('span', { class: 'replay-action' }, trigger, panel);

  function close() {
    state = null;
    draw();
    trigger.focus();
  }

  function closeButton() {
    return h('button', { type: 'button', class: 'btn btn-ghost replay-close', 'data-testid': 'history-replay-close',
      onClick: close }, t('replay.close'));
  }

  function phaseText(s) {
    if (s.phase === 'materialize' || s.phase === 'frames') {
      return t(`replay.phase.${s.phase}`, { current: formatNumber(s.current), total: formatNumber(s.total) });
    }
    return t(`replay.phase.${PHASE_SPAN[s.phase] ? s.phase : 'start'}`);
  }

  async function reveal(path) {
    try {
      await invoke('reveal_in_finder', { path });
    } catch (e) {
      state = { kind: 'done', path, revealError: e };
      draw();
    }
  }

  function draw() {
    clear(panel);
    trigger.disabled = state?.kind === 'running';
    panel.hidden = !state;
    if (!state) return;
    if (state.kind === 'note') {
      panel.append(h('p', { class: 'replay-note', 'data-testid': 'history-replay-note' }, state.text), closeButton());
    } else if (state.kind === 'running') {
      const value = replayPercent(state);
      panel.append(h('div', { class: 'replay-progress', 'data-testid': 'history-replay-progress',
        'data-phase': state.phase },
      h('progress', { class: 'replay-bar', max: '100', value: String(value), 'data-testid': 'history-replay-bar',
        'aria-label': t('replay.progressLabel') }),
      h('p', { class: 'replay-phase', 'data-testid': 'history-replay-phase' }, phaseText(state)),
      state.note ? h('p', { class: 'replay-note' }, state.note) : null));
    } else if (state.kind === 'done') {
      // append() of the page's kit leaves an absent problem out (the DOM's own would
      // write it as the word "null").
      append(panel, [h('p', { class: 'replay-done', 'data-testid': 'history-replay-done', 'data-path': state.path },
        t('replay.done', { name: baseName(state.path), folder: folderOf(state.path) })),
      h('div', { class: 'replay-actions' },
        h('button', { type: 'button', class: 'btn btn-primary', 'data-testid': 'history-replay-reveal',
          onClick: () => reveal(state.path) }, t('replay.reveal')),
        closeButton()),
      state.revealError ? problemBox({ testid: 'replay-problem', title: t('replay.revealError'), reason: state.revealError }) : null]);
    } else if (state.kind === 'error') {
      panel.append(problemBox({ testid: 'replay-problem', title: state.title, reason: state.reason }), closeButton());
    }
  }

  async function start() {
    if (state?.kind === 'running') return;
    const versions = sameFile(hctx.file, file) ? hctx.versions.filter((v) => v && v.id) : [];
    if (versions.length < 2) {
      state = { kind: 'note', text: t('replay.needTwo') };
      draw();
      return;
    }
    const chosen = versions.slice(0, kReplayMostVersions);
    let picked;
    try {
      picked = await invoke('plugin:dialog|save', {
        title: t('replay.dialogTitle'),
        defaultPath: t('replay.defaultName', { name: stem(file.fileName) }),
        filters: [{ name: t('replay.filterName'), extensions: ['mp4'] }],
      });
    } catch (e) {
      state = { kind: 'error', title: t('replay.error'), reason: e };
      draw();
      return;
    }
    if (typeof picked !== 'string' || !picked.trim()) return;
    const outputPath = mp4Path(picked);
    const note = versions.length > chosen.length ? t('replay.newestOnly', { n: formatNumber(chosen.length) }) : null;
    state = { kind: 'running', phase: 'start', current: 0, total: 1, note };
    draw();
    const unlisten = await listen(kProgressEvent, (p) => {
      if (state?.kind !== 'running' || !p || typeof p !== 'object') return;
      state = { ...state, phase: String(p.phase), current: Number(p.current) || 0, total: Number(p.total) || 0 };
      draw();
    });
    try {
      const written = await invoke('export_version_replay_mp4', {
        driveId: file.driveId, fileName: file.fileName, versionIds: chosen.map((v) => v.id),
        playOrder: 'oldest_first', speed: 1, maxPx: null, outputPath,
      });
      state = { kind: 'done', path: typeof written === 'string' && written ? written : outputPath };
    } catch (e) {
      state = { kind: 'error', title: t('replay.error'), reason: e };
    } finally {
      unlisten();
    }
    draw();
    panel.querySelector('button')?.focus();
  }

  return holder;
}
