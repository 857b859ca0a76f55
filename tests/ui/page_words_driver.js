// A designer's walk through every page and dialog in one language (given.locale): a
// picture saved twice, its versions, a restore over the file and one as a new file,
// the backup the overwrite kept, a version opened in its application, the delete and
// compare dialogs, a second branch, the archive down to one hour and back to the
// version clicked, Protection with its forms, Activity, Settings and the first run's
// two steps. At each stop the
// visible words are read (the text on screen, with the tooltips and placeholders) and
// what looks like an id, a code, a raw field or a millisecond count is reported, as is
// a sentence of the other language. At the end, the texts either language lacks.
// Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale, missingTexts } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';
import { openHistory, recentItem, isShown, reportRun } from './history_kit.js';
import * as firstRun from './pages/first_run.js';

// What must never be on screen: each with the words it found.
const NOT_WORDS = [
  ['an id', /\b(?:ev|bk|ann|br|drive_local|drive_webdav|drive)_[A-Za-z0-9_-]+/g],
  ['an activity kind', /\b(?:history|drive|archive|delta|os|cloud_history|diagnostics)\.[a-z_]+(?:\.[a-z_]+)*/g],
  ['a snake_case code', /\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b/g],
  ['a raw value', /\b(?:null|undefined|NaN)\b|\[object Object\]/g],
  ['a millisecond count', /\d+(?:[.,]\d+)? ?ms\b/g],
  ['a raw time', /\b\d{12,}\b/g],
  ['JSON', /[{[]\s*"[^"]*"\s*[:,\]]/g],
  ['an error code label', /Error code|오류 코드/g],
];
// A sentence of the other language: Hangul on the English page; three English words in
// a row on the Korean page.
const OTHER_LANGUAGE = {
  en: /[\uAC00-\uD7A3]+(?:\s+[\uAC00-\uD7A3]+)*/g,
  ko: /\b[A-Za-z]{2,}(?:\s+[A-Za-z]{2,}){2,}\b/g,
};
// Words that are names in every language: the language picker's own names.
const NAMES = ['한국어', 'English'];

const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

// The words on screen now: the rendered text, and the tooltips and placeholders of what
// is shown.
function wordsOnScreen() {
  const parts = [document.body.innerText];
  for (const el of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
    if (el.getClientRects().length === 0) continue;
    for (const attr of ['title', 'placeholder', 'aria-label']) if (el.getAttribute(attr)) parts.push(el.getAttribute(attr));
  }
  return parts.join('\n');
}

reportRun(async (seen) => {
  const given = await invoke('e2e_given', {});
  const locale = given.locale;
  setLocale(locale);
  seen.stops = [];
  seen.problems = [];
  // The user's own names (files, folders, the drive) are theirs, whatever they hold.
  const own = [given.folder, given.elsewhere, given.driveName, 'poster.png', 'Posters'];

  // `bilingual`: a stop that offers both languages (the first run's language step).
  async function stop(name, bilingual = false) {
    await frame();
    let words = wordsOnScreen();
    for (const name of [...own].sort((a, b) => b.length - a.length)) words = words.split(name).join(' ');
    words = words.replace(/[\w\- ()]*_kelvo_new(?:_\d+)?\.png/g, ' ');
    for (const n of NAMES) words = words.split(n).join(' ');
    // The usage report's payload is shown as it is sent, on purpose: JSON there is the
    // truth the page owes; everywhere else it is a raw field.
    let prose = words;
    for (const block of document.querySelectorAll('pre.code-block')) {
      if (block.textContent) prose = prose.split(block.textContent).join(' ');
    }
    for (const [what, pattern] of NOT_WORDS) {
      for (const m of (what === 'JSON' ? prose : words).matchAll(pattern)) seen.problems.push({ stop: name, what, found: m[0] });
    }
    for (const m of bilingual ? [] : words.matchAll(OTHER_LANGUAGE[locale])) {
      seen.problems.push({ stop: name, what: 'the other language', found: m[0] });
    }
    seen.stops.push(name);
  }

  // A picture saved twice, each save kept as a version.
  const drive = await invoke('add_drive', { newDrive: { name: given.driveName, type: 'local', localMountPath: given.folder } });
  await invoke('mount_drive', { id: drive.id });
  own.push(drive.name);
  const file = { driveId: drive.id, fileName: 'poster.png' };
  const ids = [];
  // Two different pictures: versions of different content are never folded together.
  for (const colour of ['#d02020', '#2040d0']) {
    await invoke('e2e_write_file', { path: `${given.folder}/poster.png`, kind: 'png', width: 64, height: 48, colour });
    ids.push((await invoke('history_create_user_checkpoint', file)).id);
  }

  await openHistory();
  (await waitFor(() => recentItem('poster.png'), 'poster.png in the recent files')).click();
  const rows = () => all('history-version');
  await waitFor(() => rows().length >= 2, 'the timeline');
  await stop('history');

  // The older version, then restored over the file.
  const older = () => rows().find((r) => r.dataset.versionId === ids[0]);
  (await waitFor(older, 'the older version')).click();
  const panelShows = (id) => () => byTestId('history-version-panel')()?.dataset.versionId === id;
  await waitFor(panelShows(ids[0]), 'the older version in the panel');
  await stop('version');
  byTestId('version-restore')().click();
  await waitFor(byTestId('restore-dialog'), 'the restore dialog');
  await stop('restore-dialog');
  byTestId('restore-mode-overwrite')().click();
  await stop('restore-dialog-overwrite');
  // Work no version holds yet, which the overwrite keeps as a version first (work a
  // version already holds needs no copy).
  await invoke('e2e_write_file', { path: `${given.folder}/poster.png`, kind: 'png', width: 64, height: 48,
    colour: '#20a040' });
  byTestId('restore-confirm')().click();
  const result = await waitFor(() => {
    const el = byTestId('restore-result')();
    return el && el.dataset.backupVersionId ? el : null;
  }, 'the overwrite result');
  await stop('restored-over');
  seen.overwrite = { result: result.firstChild.textContent, backupId: result.dataset.backupVersionId,
    link: text(result, 'restore-backup-show') };
  await waitFor(() => rows().length >= 4, 'the backup and the restored content in the timeline');
  seen.timelineTop = rows().slice(0, 2).map((r) => ({ id: r.dataset.versionId,
    label: text(r, 'history-version-reason'), time: text(r, 'history-version-time') }));

  // The link shows the backup, not the newest version.
  byTestId('restore-backup-show')().click();
  await waitFor(panelShows(seen.overwrite.backupId), 'the backup in the panel');
  seen.backupShown = { time: text(document, 'version-time'), reason: text(document, 'version-reason'),
    detail: text(document, 'version-detail'), selected: document.querySelector('.history-version.is-selected')?.dataset.versionId };
  await stop('backup');

  // The restored content, now the newest version.
  const restoredId = seen.timelineTop[0].id;
  rows()[0].click();
  await waitFor(panelShows(restoredId), 'the restored version in the panel');
  seen.restoredShown = { reason: text(document, 'version-reason'), detail: text(document, 'version-detail') };
  const support = byTestId('version-support')();
  if (support) {
    support.open = true;
    seen.restoredShown.support = text(support, 'version-support-ids');
    support.open = false;
  }
  await stop('restored-version');

  // As a new file.
  byTestId('version-restore')().click();
  await waitFor(byTestId('restore-dialog'), 'the restore dialog again');
  byTestId('restore-mode-new')().click();
  byTestId('restore-confirm')().click();
  seen.copyName = (await waitFor(() => byTestId('restore-result')()?.dataset.copyName, 'the copy')).toString();
  own.push(seen.copyName);
  await stop('restored-new');

  // Opened in its application (the test's opener starts nothing).
  byTestId('version-open')().click();
  seen.opened = await waitFor(() => text(document, 'version-open-result'), 'the open result');
  await stop('opened');

  // The delete dialogs, left without deleting.
  byTestId('version-delete')().click();
  await waitFor(byTestId('version-delete-dialog'), 'the delete dialog');
  await stop('delete-dialog');
  byTestId('version-delete-cancel')().click();
  byTestId('history-delete-file')().click();
  await waitFor(byTestId('history-delete-file-dialog'), 'the delete-history dialog');
  await stop('delete-file-dialog');
  byTestId('history-delete-file-cancel')().click();

  // Two versions compared.
  for (const pick of all('history-version-compare-pick').slice(0, 2)) pick.click();
  byTestId('history-compare-selected')().click();
  await waitFor(() => isShown(byTestId('history-compare')()), 'the comparison');
  await waitFor(() => !byTestId('compare-loading')(), 'the comparison loaded');
  await stop('compare');
  byTestId('compare-close')().click();

  // A second branch: the chips name both lines in the page's language.
  await invoke('history_create_branch', { ...file, fromVersionId: ids[1], branchId: 'idea', switchActive: false });
  await openHistory();
  (await waitFor(() => recentItem('poster.png'), 'poster.png again')).click();
  await waitFor(() => rows().length >= 4 && byTestId('history-branches')(), 'the branches');
  seen.branchBadges = all('history-version-branch').map((b) => b.textContent);
  await stop('branches');
  // The branch box is folded to one line at first: its list, open.
  const toggle = await waitFor(byTestId('history-branches-toggle'), 'the branches button');
  if (toggle.getAttribute('aria-expanded') !== 'true') toggle.click();
  await waitFor(() => byTestId('history-branches-toggle')()?.getAttribute('aria-expanded') === 'true', 'the open list');
  await stop('branches-open');
  // The branch box's forms, each left without a change.
  const branchItem = (id) => all('branch-item').find((li) => li.dataset.branchId === id);
  for (const [action, box, from] of [['branch-create', 'branch-create-box', null], ['branch-rename', 'branch-rename-box', 'idea'],
    ['branch-merge', 'branch-merge-box', 'idea'], ['branch-delete', 'branch-delete-box', 'idea'],
    ['branch-delete', 'branch-delete-main', 'main']]) {
    const root = from ? await waitFor(() => branchItem(from), `the branch ${from}`) : document;
    root.querySelector(`[data-testid="${action}"]`).click();
    const shown = await waitFor(byTestId(box), `the ${box}`);
    await stop(`${box}${from ? `-${from}` : ''}`);
    const cancel = shown.querySelector('[data-testid$="-cancel"]');
    if (cancel) cancel.click();
    else shown.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await waitFor(() => !byTestId(box)(), `the ${box} closed`);
  }

  // The archive, down to the hour of the versions: it lists what the timeline lists,
  // and a click opens the version clicked.
  const timelineIds = rows().map((r) => r.dataset.versionId).sort();
  byTestId('history-tab-archive')().click();
  await waitFor(byTestId('archive-year'), 'the archive years');
  await stop('archive');
  for (const scope of ['archive-year', 'archive-period', 'archive-period', 'archive-period']) {
    (await waitFor(byTestId(scope), `a ${scope}`)).click();
    await waitFor(() => !byTestId('archive-loading')(), 'the next level');
  }
  await waitFor(byTestId('archive-version'), 'the versions of the hour');
  await stop('archive-hour');
  const archived = all('archive-version').filter((r) => r.dataset.fileName === 'poster.png');
  seen.archive = { ids: archived.map((r) => r.dataset.versionId).sort(), timeline: timelineIds };
  const pick = archived[archived.length - 1];
  pick.click();
  await waitFor(panelShows(pick.dataset.versionId), 'the version clicked in the panel');
  await frame();
  seen.archive.clicked = pick.dataset.versionId;
  seen.archive.opened = byTestId('history-version-panel')().dataset.versionId;
  seen.archive.selected = document.querySelector('.history-version.is-selected')?.dataset.versionId ?? null;

  // Protection, with its forms.
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  await waitFor(byTestId('drive-item'), 'the drive');
  await stop('protection');
  document.querySelector(`[data-testid="drive-remove-${drive.id}"]`).click();
  await waitFor(byTestId('drive-remove-bar'), 'the remove bar');
  await stop('protection-remove');
  byTestId('drive-remove-cancel')().click();
  byTestId('add-webdav-drive')().click();
  await waitFor(byTestId('webdav-form'), 'the WebDAV form');
  await stop('protection-webdav');

  // Activity.
  (await waitFor(byTestId('nav-activity'), 'the sidebar')).click();
  await waitFor(byTestId('activity-item'), 'the activity');
  await stop('activity');
  byTestId('activity-clear')().click();
  await waitFor(byTestId('activity-clear-bar'), 'the clear bar');
  await stop('activity-clear');
  byTestId('activity-clear-cancel')().click();

  // Team, signed out: it asks to sign in.
  (await waitFor(byTestId('nav-team'), 'the sidebar')).click();
  await waitFor(byTestId('team-signed-out'), 'the Team page signed out');
  await stop('team');
  seen.team = document.querySelector('[data-testid="team-signed-out"]').innerText;

  // Settings.
  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  await waitFor(() => document.querySelector('[data-testid^="settings-section-"]'), 'the settings');
  await waitFor(() => !document.querySelector('.loading-panel, [data-state="busy"]'), 'the settings loaded');
  await stop('settings');
  // Moving the history asks first (the test answers the folder dialog).
  byTestId('storage-move')().click();
  await waitFor(byTestId('storage-move-confirm'), 'the move confirmation');
  await stop('settings-move');
  byTestId('storage-move-cancel')().click();
  // The update check, with no update server to reach.
  byTestId('about-check-update')().click();
  const update = await waitFor(() => {
    const el = byTestId('about-update-status')();
    return el && el.getAttribute('role') === 'alert' ? el : null;
  }, 'the update check\'s outcome', 60000);
  seen.update = { text: update.textContent, code: update.dataset.code };
  await stop('settings-update');

  // The first run's two steps, as a new user meets them, shown in place of the page.
  const app = document.getElementById('app');
  app.hidden = true;
  for (const step of ['language', 'welcome']) {
    const holder = document.body.appendChild(document.createElement('div'));
    const stopPage = firstRun.mount(holder, { step, launchAtLogin: true, setLaunchAtLogin() {}, languageChosen() {},
      back() {}, finished() {} });
    await waitFor(byTestId(step === 'language' ? 'firstrun-language' : 'firstrun-welcome'), `the ${step} step`);
    await stop(`first-run-${step}`, step === 'language');
    if (typeof stopPage === 'function') stopPage();
    holder.remove();
  }
  app.hidden = false;

  seen.missingTexts = missingTexts();
  seen.lang = document.documentElement.lang;
});
