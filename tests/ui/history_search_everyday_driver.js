// The History search in everyday language against the stand-in hub (signed in with a
// cloud history token): the option turned on with the keyboard, a sentence typed in the
// box is read by the AI into words, dates and a file type shown for editing, and the
// search run with them finds the version of the poster (and not the logo's); with the
// switch off the option says why. English without Hangul or missing texts. Reports
// through "e2e_report".
import { invoke } from './core.js';
import { setLocale, missingTexts } from './i18n.js';
import { waitFor, byTestId, all } from './driver_kit.js';
import { reportRun, protectFolder, submitSearch } from './history_kit.js';

reportRun(async (seen) => {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  seen.today = given.today;
  const drive = await protectFolder('Posters', given.folder);
  const made = {};
  for (const [name, colour] of [['poster.png', '#d02020'], ['logo.png', '#2040d0']]) {
    await invoke('e2e_write_file', { path: `${given.folder}/${name}`, kind: 'png', width: 64, height: 48, colour });
    made[name] = (await invoke('history_create_user_checkpoint', { driveId: drive.id, fileName: name })).id;
  }
  seen.made = made;
  await invoke('set_ai_version_summary_enabled', { enabled: true });

  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  (await waitFor(byTestId('history-tab-archive'), 'the archive tab')).click();
  const option = await waitFor(byTestId('archive-search-everyday'), 'the everyday-language option');
  seen.optionLabel = option.closest('label')?.textContent ?? null;
  option.focus();
  seen.optionFocused = document.activeElement === option;
  option.click();

  await submitSearch(given.sentence);
  const form = await waitFor(byTestId('everyday-form'), 'the terms to edit');
  const value = (id) => form.querySelector(`[data-testid="${id}"]`).value;
  seen.read = { words: value('everyday-words'), from: value('everyday-from'), to: value('everyday-to'),
    extension: value('everyday-extension') };
  seen.focusOnWords = document.activeElement?.dataset?.testid ?? null;
  seen.resultsBeforeRun = all('history-search-result').length;

  // An edit the search must honour: a word the poster's version does not have finds
  // nothing; the word as read finds the poster.
  const words = form.querySelector('[data-testid="everyday-words"]');
  words.value = 'nothing-like-this';
  form.requestSubmit();
  await waitFor(byTestId('history-search-none'), 'no version for the edited word');
  seen.editedFindsNone = true;
  words.value = seen.read.words;
  form.requestSubmit();
  const hit = await waitFor(byTestId('history-search-result'), 'the found version');
  seen.found = all('history-search-result').map((r) => r.dataset.fileName);
  hit.click();
  const picked = await waitFor(() => document.querySelector(
    '[data-testid="history-version"][aria-selected="true"]'), 'the version opened');
  seen.opened = picked.dataset.versionId;

  const side = byTestId('history-side')();
  seen.englishHangul = side.innerText.match(/[\uAC00-\uD7A3]+/g) || [];
  seen.overflows = side.scrollWidth > side.clientWidth;
  seen.missingTexts = missingTexts().filter((key) => /^\w+:(archive|version)\./.test(key));

  // Off: the option says why, and the way to Settings.
  await invoke('set_ai_version_summary_enabled', { enabled: false });
  option.click();
  option.click();
  const why = await waitFor(byTestId('archive-everyday-unavailable'), 'the reason it is off');
  seen.offWhy = why.dataset.why;
  seen.offText = why.textContent;
  seen.offSettings = byTestId('archive-everyday-settings')()?.textContent ?? null;
});
