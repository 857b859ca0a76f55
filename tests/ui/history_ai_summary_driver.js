// The selected version's AI summary against the stand-in hub (signed in with a cloud
// history token): with the switch off the panel says why and where to turn it on; on,
// "Summarise with AI", reached with the keyboard, shows progress and then the summary
// among the version's facts, kept in the file's history; English without Hangul or
// missing texts, then Korean. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale, missingTexts } from './i18n.js';
import { waitFor } from './driver_kit.js';
import { reportRun } from './history_kit.js';
import { q, twoVersions, versionColumn } from './history_version_kit.js';
import { mountVersionPanel } from './pages/history_version_panel.js';

reportRun(async (seen) => {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  const { file, ids } = await twoVersions(given);
  const { column, hctx } = await versionColumn(file);
  const versionId = ids[1];
  let unmount = mountVersionPanel(column, hctx);
  hctx.selectVersion(versionId);
  const inPanel = (id) => () => column.querySelector(`[data-version-id="${versionId}"] [data-testid="${id}"]`);
  const remount = () => {
    unmount();
    column.replaceChildren();
    unmount = mountVersionPanel(column, hctx);
  };

  // Off: a sentence, and the way to Settings.
  const off = await waitFor(inPanel('version-ai-unavailable'), 'the reason summaries are off');
  seen.offWhy = off.dataset.why;
  seen.offText = off.textContent;
  seen.settingsButton = inPanel('version-ai-settings')()?.textContent ?? null;
  seen.offButton = Boolean(inPanel('version-ai-summarise')());

  // On: the button, by the keyboard; its progress while the hub answers.
  seen.status = await invoke('set_ai_version_summary_enabled', { enabled: true });
  remount();
  const summarise = await waitFor(inPanel('version-ai-summarise'), 'the summarise button');
  seen.buttonText = summarise.textContent;
  const progress = [];
  const watch = new MutationObserver(() => {
    const bar = inPanel('version-ai-progress')();
    if (bar && !progress.includes(bar.textContent)) progress.push(bar.textContent);
  });
  watch.observe(column, { childList: true, subtree: true });
  summarise.focus();
  seen.buttonFocused = document.activeElement === summarise;
  summarise.click();
  const fact = await waitFor(inPanel('version-ai-summary'), 'the summary in the facts');
  watch.disconnect();
  seen.progress = progress;
  seen.fact = fact.textContent;
  seen.factLabel = fact.previousElementSibling?.textContent ?? null;
  seen.result = (await waitFor(inPanel('version-ai-result'), 'the result line')).textContent;
  seen.againText = (await waitFor(inPanel('version-ai-summarise'), 'the button again')).textContent;
  seen.focusAfter = document.activeElement?.dataset?.testid ?? null;
  const history = await invoke('get_local_history_quick', file);
  seen.stored = history.history.versions.find((v) => v.id === versionId)?.aiSummary ?? null;
  const panel = q('history-version-panel', column);
  seen.englishHangul = panel.innerText.match(/[\uAC00-\uD7A3]+/g) || [];
  seen.overflows = panel.scrollWidth > panel.clientWidth;
  seen.missingTexts = missingTexts().filter((key) => /^\w+:version\./.test(key));

  // The same panel in Korean, the stored summary read from the history.
  setLocale('ko');
  remount();
  const koFact = await waitFor(inPanel('version-ai-summary'), 'the Korean facts');
  seen.koLabel = koFact.previousElementSibling?.textContent ?? null;
  seen.koFact = koFact.textContent;
  seen.koButton = (await waitFor(inPanel('version-ai-summarise'), 'the Korean button')).textContent;
});
