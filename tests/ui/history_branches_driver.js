// A poster saved three times, opened on the History page: a branch from its oldest
// version, switched to, saved on, renamed with a note, the main line again, the branch
// merged into it and deleted, a branch deleted elsewhere; then a replay video of its
// versions, shown in the file manager. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale, missingTexts } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';

const items = () => all('branch-item');
const summary = () => ({
  titles: items().map((li) => text(li, 'branch-title')),
  counts: items().map((li) => text(li, 'branch-count')),
  current: items().filter((li) => li.getAttribute('aria-current') === 'true').map((li) => li.dataset.branchId),
});
const item = (id) => items().find((li) => li.dataset.branchId === id);
const within = (li, id) => li.querySelector(`[data-testid="${id}"]`);

function type(input, value) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

// Waits for the result line of the action that was just confirmed.
async function resultAfter(click) {
  const before = byTestId('branch-result')();
  click();
  const line = await waitFor(() => {
    const now = byTestId('branch-result')() || byTestId('branch-problem')();
    return now && now !== before && !document.querySelector('[data-testid="history-branches"][aria-busy="true"]') ? now : null;
  }, 'the outcome of a branch action');
  if (line.dataset.testid === 'branch-problem') throw new Error(`branch action failed: ${line.dataset.code}`);
  return line.textContent;
}

const seen = {};

async function run() {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  const drive = await invoke('add_drive', { newDrive: { name: 'Posters', type: 'local', localMountPath: given.folder } });
  // Not mounted: no watcher records the saves; the user's checkpoints do.
  const file = { driveId: drive.id, fileName: given.file };
  const checkpoint = () => invoke('history_create_user_checkpoint', file);
  // The user saves the poster, each time another picture: versions of different
  // content are never folded together, so they are recorded one after the other.
  const save = (colour) => invoke('e2e_write_file', { path: `${given.folder}/${given.file}`, kind: 'png', colour });
  await save('#203060');
  await checkpoint();
  await save('#a04020');
  await checkpoint();
  await save('#30a050');
  await checkpoint();

  // The History page with the poster in view.
  const openPoster = async () => {
    (await waitFor(() => document.querySelector(
      `[data-testid="history-recent-item"][data-file-name="${given.file}"]`), 'the poster in the recent files')).click();
    await waitFor(byTestId('history-branches'), 'the branches of the poster');
    // Folded to one line at first; opened, it stays open while the program runs.
    const toggle = await waitFor(byTestId('history-branches-toggle'), 'the branches button');
    if (toggle.getAttribute('aria-expanded') !== 'true') toggle.click();
    await waitFor(() => byTestId('history-branches-toggle')()?.getAttribute('aria-expanded') === 'true', 'the open list');
  };
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  await openPoster();
  const rows = () => all('history-version');
  await waitFor(() => rows().length === 3, 'the three versions');
  let page = await invoke('list_local_history_versions_page', file);
  await waitFor(() => items().length === 1, 'the main line');
  seen.before = summary();

  // A branch from the oldest version, not switched to yet.
  const oldest = page.versions[page.versions.length - 1];
  seen.oldestId = oldest.id;
  rows().find((row) => row.dataset.versionId === oldest.id).click();
  await waitFor(() => rows().find((row) => row.dataset.versionId === oldest.id && row.getAttribute('aria-selected') === 'true'),
    'the oldest version selected');
  (await waitFor(() => !byTestId('branch-create')().disabled && byTestId('branch-create')(), 'creating')).click();
  type(await waitFor(byTestId('branch-create-name'), 'the name field'), 'Night version');
  byTestId('branch-create-switch')().click();
  const created = await resultAfter(() => byTestId('branch-create-confirm')().click());
  // The branch is made, then named: the list may show it a moment under the name it was
  // made with before it follows the second change.
  await waitFor(() => items().length === 2 && summary().titles[1] === 'Night version', 'the new branch');
  seen.created = { ...summary(), result: created };
  const branch = items()[1];
  seen.branchId = branch.dataset.branchId;
  page = await invoke('list_local_history_versions_page', file);
  seen.created.base = page.branches.find((b) => b.branchId === seen.branchId)?.baseVersionId;

  // Switched to it; the next save goes on it.
  const switched = await resultAfter(() => within(item(seen.branchId), 'branch-switch').click());
  seen.switched = { result: switched };
  await save('#101018');
  await checkpoint();
  // The timeline follows the save: its newest row is on the branch, and says so.
  await waitFor(() => rows().length === 4 && summary().counts[1] === '1 version', 'the save on the branch');
  page = await invoke('list_local_history_versions_page', file);
  const newestRow = rows().find((row) => row.dataset.versionId === page.versions[0].id);
  seen.onBranch = {
    ...summary(),
    newestBranch: page.versions[0].branchId,
    timelineBadge: newestRow ? text(newestRow, 'history-version-branch') : null,
  };

  // Renamed, with a note.
  within(item(seen.branchId), 'branch-rename').click();
  type(await waitFor(byTestId('branch-rename-title'), 'the name field'), 'Night poster');
  type(byTestId('branch-rename-note')(), 'darker sky');
  await resultAfter(() => byTestId('branch-rename-save')().click());
  await waitFor(() => summary().titles[1] === 'Night poster', 'the new name');
  page = await invoke('list_local_history_versions_page', file);
  const stored = page.branches.find((b) => b.branchId === seen.branchId);
  seen.renamed = { ...summary(), stored: { title: stored.title, note: stored.note } };

  // The main line refuses deletion in words; back on it, the branch is deleted.
  within(item('main'), 'branch-delete').click();
  seen.mainDelete = (await waitFor(byTestId('branch-delete-main'), 'the main line note')).textContent;
  await resultAfter(() => within(item('main'), 'branch-switch').click());
  await waitFor(() => summary().current[0] === 'main', 'the main line current');
  seen.back = summary();

  // Merged into the main line: a new version there whose parents hold the branch's head.
  page = await invoke('list_local_history_versions_page', file);
  const branchHead = page.versions.find((v) => v.branchId === seen.branchId).id;
  const mainHead = page.versions.find((v) => (v.branchId || 'main') === 'main').id;
  // The merge records the working file as the user's checkpoint, which is listed even
  // beside a save of the same content: no wait before it.
  within(item(seen.branchId), 'branch-merge').click();
  seen.mergeExplain = (await waitFor(byTestId('branch-merge-explain'), 'the merge confirmation')).textContent;
  const merged = await resultAfter(() => byTestId('branch-merge-confirm')().click());
  page = await invoke('list_local_history_versions_page', file);
  const joined = page.versions.find((v) => v.commitKind === 'merge') || page.versions[0];
  seen.merged = {
    result: merged,
    branchId: joined.branchId,
    commitKind: joined.commitKind,
    bringsInBranchHead: (joined.parentIds || []).includes(branchHead),
  };
  // The merge version says what it is in the page's words.
  const joinedRow = await waitFor(() => rows().find((r) => r.dataset.versionId === joined.id), 'the merge version');
  seen.merged.label = text(joinedRow, 'history-version-reason');
  joinedRow.click();
  await waitFor(() => byTestId('history-version-panel')()?.dataset.versionId === joined.id, 'the merge version shown');
  seen.merged.detail = text(document, 'version-detail');

  // Escape leaves the confirmation, and the focus is back on the button that opened it.
  within(item(seen.branchId), 'branch-delete').click();
  const box = await waitFor(byTestId('branch-delete-box'), 'the confirmation');
  box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  seen.escape = {
    closed: !byTestId('branch-delete-box')(),
    focusBack: document.activeElement === within(item(seen.branchId), 'branch-delete'),
  };
  within(item(seen.branchId), 'branch-delete').click();
  seen.deleteExplain = (await waitFor(byTestId('branch-delete-explain'), 'the confirmation')).textContent;
  await resultAfter(() => byTestId('branch-delete-confirm')().click());
  await waitFor(() => items().length === 1, 'the branch gone');
  page = await invoke('list_local_history_versions_page', file);
  seen.deleted = {
    ...summary(),
    versions: page.versions.length,
    branchesOfVersions: [...new Set(page.versions.map((v) => v.branchId || 'main'))],
  };

  // A branch deleted behind the page's back: switching to it says why it failed, in
  // words, and the list catches up.
  const stale = await invoke('history_create_branch', { ...file, fromVersionId: mainHead, branchId: 'gone', switchActive: false });
  // The page learns of it with the next save.
  await save('#f0f0f0');
  await checkpoint();
  // The button the user sees: the page may draw its list again at any moment (a
  // version's picture done in the background reloads the timeline), and a list drawn
  // after the deletion no longer has it.
  const staleSwitch = within(await waitFor(() => item(stale.branchId), 'the branch made elsewhere'), 'branch-switch');
  await invoke('history_delete_branch', { ...file, branchId: stale.branchId });
  staleSwitch.click();
  const problem = await waitFor(byTestId('branch-problem'), 'the failed switch');
  await waitFor(() => items().length === 1, 'the list without the stale branch');
  seen.stale = { code: problem.dataset.code, text: problem.textContent, titles: summary().titles };
  seen.missingTexts = missingTexts().filter((key) => /:(branch|replay)\./.test(key));
  // In Korean once the list is drawn again.
  setLocale('ko');
  await waitFor(() => !byTestId('history-branches')() || summary().titles[0] === '기본 흐름', 'the page again');
  if (!byTestId('history-branches')()) await openPoster();
  await waitFor(() => summary().titles[0] === '기본 흐름', 'the Korean list');
  seen.korean = { title: summary().titles[0], explain: byTestId('branch-explain')().textContent };
  setLocale('en');
  if (!byTestId('history-branches')() || summary().titles[0] !== 'Main line') {
    await waitFor(() => !byTestId('history-branches')() || summary().titles[0] === 'Main line', 'the page again');
    if (!byTestId('history-branches')()) await openPoster();
  }
  await waitFor(() => rows().length > 0, 'the timeline');

  // The replay video of the four versions.
  const phases = [];
  // Every text the panel shows on the way, to be read as sentences.
  const panelTexts = [];
  const watch = new MutationObserver(() => {
    const phase = byTestId('history-replay-progress')()?.dataset.phase;
    if (phase && phases[phases.length - 1] !== phase) phases.push(phase);
    const text = byTestId('history-replay-panel')()?.textContent ?? '';
    if (text && panelTexts[panelTexts.length - 1] !== text) panelTexts.push(text);
  });
  watch.observe(document.body, { subtree: true, childList: true, attributes: true });
  byTestId('history-replay-export')().click();
  // Drawing and encoding every frame is the longest step of the walk: minutes on a busy
  // two-core machine.
  const done = await waitFor(() => byTestId('history-replay-done')() || byTestId('replay-problem')(), 'the video',
    180000);
  watch.disconnect();
  if (done.dataset.testid === 'replay-problem') throw new Error(`replay failed: ${done.dataset.code}`);
  seen.replay = { done: done.textContent, phases: phases.filter((p) => p !== 'start' && p !== 'done'),
    panelTexts, buttonTip: byTestId('history-replay-export')()?.dataset.tip ?? null };
  byTestId('history-replay-reveal')().click();
  for (let tries = 0; tries < 100 && !seen.openerCalls?.length; tries += 1) {
    await new Promise((r) => setTimeout(r, 50));
    seen.openerCalls = await invoke('e2e_opener_calls', {});
  }
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', {
    seen: { ...seen, error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 6000) },
  }));
