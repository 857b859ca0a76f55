// The History page on a laptop screen, as a designer sees it: a poster with six saves
// and a branch of its own, a second poster of the same name in another folder and a
// Word document. Measures what lies above the fold, the branch box, the buttons before
// and after a version is ticked for comparison, the tooltips under the real pointer,
// the folders of the two posters in the recent files and the search, and the pictures
// of the Word document. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all } from './driver_kit.js';
import { openHistory, recentItem, reportRun, shownPicture } from './history_kit.js';

const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const rounded = (r) => [r.left, r.top, r.width, r.height].map(Math.round);
const tooltipShown = () => document.querySelector('.tooltip-layer[data-shown]');

// Moves the real pointer to the middle of `el` (or to a point) and waits for the page to
// have seen it arrive.
async function pointTo(target) {
  const r = target instanceof Element ? target.getBoundingClientRect() : null;
  const [x, y] = r ? [r.left + r.width / 2, r.top + r.height / 2] : target;
  const arrived = new Promise((resolve) => {
    const seen = (e) => {
      if (Math.abs(e.clientX - x) <= 1 && Math.abs(e.clientY - y) <= 1) {
        document.removeEventListener('pointermove', seen, true);
        resolve();
      }
    };
    document.addEventListener('pointermove', seen, true);
  });
  await invoke('e2e_pointer', { x, y });
  await Promise.race([arrived, waitFor(() => false, 'the pointer', 5000).catch(() => {})]);
  await frame();
}

// Where every button of the History page is, by what it is.
function buttonPlaces() {
  const places = {};
  for (const b of document.querySelectorAll('[data-testid="page-history"] button')) {
    if (!b.getClientRects().length) continue;
    const key = b.dataset.testid || b.id || b.textContent.trim();
    places[`${key}#${Object.keys(places).filter((k) => k.startsWith(`${key}#`)).length}`] = rounded(b.getBoundingClientRect());
  }
  return places;
}

// How much of a loaded picture is white ground and how much is dark ink.
function inkOf(img) {
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  const g = canvas.getContext('2d');
  g.drawImage(img, 0, 0);
  const { data } = g.getImageData(0, 0, canvas.width, canvas.height);
  let white = 0, dark = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (data[i] > 240 && data[i + 1] > 240 && data[i + 2] > 240) white += 1;
    else if (data[i] < 140 && data[i + 1] < 140 && data[i + 2] < 140) dark += 1;
  }
  const all = data.length / 4;
  return { width: img.naturalWidth, height: img.naturalHeight, white: white / all, dark: dark / all };
}

// What a picture frame ends up showing once it is no longer waiting.
async function finalPicture(frameEl, what) {
  // A picture that came is waited for until it is decoded.
  await waitFor(() => frameEl.isConnected && frameEl.dataset.state !== 'loading'
    && (frameEl.dataset.state !== 'ready' || shownPicture(frameEl)), what);
  const img = shownPicture(frameEl);
  return { state: frameEl.dataset.state, clock: Boolean(frameEl.querySelector('.thumb-placeholder')),
    ink: img ? inkOf(img) : null };
}

reportRun(async (seen) => {
  const given = await invoke('e2e_given', {});
  setLocale(given.locale);
  // Not mounted: the user's checkpoints record the saves, one at a time. Each poster
  // save is another picture, and versions of different content are never folded
  // together, so they are recorded one after the other.
  const drive = await invoke('add_drive', { newDrive: { name: 'Client Work', type: 'local', localMountPath: given.folder } });
  const poster = { driveId: drive.id, fileName: given.poster };
  const checkpoint = (fileName) => invoke('history_create_user_checkpoint', { driveId: drive.id, fileName });
  const save = (colour) => invoke('e2e_write_file', { path: `${given.folder}/${given.poster}`, kind: 'png', colour });
  await checkpoint(given.brief);
  await checkpoint(given.twin);
  for (const colour of ['#203060', '#a04020', '#30a050', '#806020', '#2080a0', '#602080']) {
    await save(colour);
    await checkpoint(given.poster);
  }
  // A branch from the oldest version, worked on.
  const first = await invoke('list_local_history_versions_page', poster);
  const oldest = first.versions[first.versions.length - 1];
  const made = await invoke('history_create_branch', { ...poster, fromVersionId: oldest.id, branchId: null, switchActive: true });
  await invoke('history_update_branch_meta', { ...poster, branchId: made.branchId, title: 'Night', note: null });
  await save('#101018');
  await checkpoint(given.poster);

  await openHistory();
  (await waitFor(() => recentItem(given.poster), 'the poster in the recent files')).click();
  const rows = () => all('history-version');
  await waitFor(() => rows().length >= 7, 'the seven versions');
  await waitFor(() => byTestId('branch-summary')() || document.querySelector('.branch-list'), 'the branches');
  await frame();

  // What lies above the fold with the page scrolled to its top.
  const main = document.querySelector('main.content');
  main.scrollTop = 0;
  await frame();
  const scroller = byTestId('history-timeline')();
  const box = scroller.getBoundingClientRect();
  const fold = Math.min(box.bottom, window.innerHeight);
  seen.window = [window.innerWidth, window.innerHeight];
  seen.rowsAboveFold = rows().filter((r) => {
    const rr = r.getBoundingClientRect();
    return rr.top >= box.top - 0.5 && rr.bottom <= fold + 0.5;
  }).length;
  const branches = byTestId('history-branches')();
  const toggle = byTestId('history-branches-toggle')();
  seen.branchBox = {
    height: Math.round(branches.getBoundingClientRect().height),
    toggle: toggle ? { expanded: toggle.getAttribute('aria-expanded') } : null,
    text: branches.innerText.replace(/\s+/g, ' ').trim(),
  };
  await invoke('e2e_screenshot', { name: `history-${given.locale}` });
  // Opened, the whole list is there; folded again, one line.
  if (toggle) {
    toggle.click();
    await waitFor(() => all('branch-item').length === 2, 'the two branches');
    seen.unfolded = { items: all('branch-item').length, expanded: byTestId('history-branches-toggle')().getAttribute('aria-expanded') };
    byTestId('history-branches-toggle')().click();
    await waitFor(() => !all('branch-item').length, 'the folded branches');
    await frame();
  }

  // Ticking a version for comparison, then a second one: no button moves.
  const before = buttonPlaces();
  const tick = async (row) => {
    const pick = row.querySelector('[data-testid="history-version-compare-pick"]');
    pick.click();
    await waitFor(() => pick.checked, 'the ticked box');
    await frame();
  };
  await tick(rows()[1]);
  const afterOne = buttonPlaces();
  await tick(rows()[2]);
  const afterTwo = buttonPlaces();
  const moved = (after) => Object.keys(before).filter((k) => JSON.stringify(before[k]) !== JSON.stringify(after[k]));
  seen.ticked = { buttons: Object.keys(before).length, movedAfterOne: moved(afterOne), movedAfterTwo: moved(afterTwo),
    compareEnabled: !byTestId('history-compare-selected')().disabled };

  // Tooltips under the real pointer: shown on a recent file, gone when the pointer
  // leaves it; on a version's box, gone when the list scrolls and on Escape.
  seen.titled = document.querySelectorAll('[data-testid="page-history"] [title]').length;
  const header = document.querySelector('[data-testid="page-history"] .page-header');
  await pointTo(header);
  const tips = {};
  await pointTo(recentItem(given.poster));
  tips.recentShown = Boolean(await waitFor(tooltipShown, 'the tooltip of a recent file', 5000).catch(() => null));
  tips.recentText = tooltipShown() ? byTestId('tooltip')().textContent : null;
  await pointTo(header);
  tips.goneAfterLeaving = Boolean(await waitFor(() => !tooltipShown(), 'the tooltip gone', 2000).catch(() => null));
  const pickAt = () => rows()[0].querySelector('[data-testid="history-version-compare-pick"]');
  await pointTo(pickAt());
  tips.pickShown = Boolean(await waitFor(tooltipShown, 'the tooltip of a box', 5000).catch(() => null));
  // The row drawn anew under the resting pointer (pictures arriving redraw the list):
  // the tip stays, now on the new box.
  const redrawn = pickAt().cloneNode(true);
  pickAt().replaceWith(redrawn);
  tips.keptAfterRedraw = Boolean(await waitFor(
    () => tooltipShown() && redrawn.getAttribute('aria-describedby') === 'tooltip', 'the tooltip on the new box', 2000)
    .catch(() => null));
  scroller.scrollTop += 80;
  tips.goneAfterScroll = Boolean(await waitFor(() => !tooltipShown(), 'the tooltip gone', 2000).catch(() => null));
  scroller.scrollTop = 0;
  await frame();
  await pointTo(header);
  await pointTo(pickAt());
  await waitFor(tooltipShown, 'the tooltip of a box again', 5000).catch(() => null);
  document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  tips.goneAfterEscape = Boolean(await waitFor(() => !tooltipShown(), 'the tooltip gone', 2000).catch(() => null));
  await pointTo(header);
  seen.tips = tips;

  // The two posters of one name tell apart by their folder, in the recent files and in
  // the search.
  const folderSeen = (row, testid) => {
    const folder = row && row.querySelector(`[data-testid="${testid}"]`);
    if (!folder) return null;
    const line = folder.parentElement.getBoundingClientRect();
    const r = folder.getBoundingClientRect();
    return { text: folder.textContent, whole: r.right <= line.right + 0.5 && r.width > 0 };
  };
  seen.recentFolders = [given.poster, given.twin].map((name) => folderSeen(recentItem(name), 'history-recent-folder'));
  // Every recent file's time is shown whole beside its reason.
  seen.recentTimes = all('history-recent-item').map((row) => {
    const time = row.querySelector('[data-testid="history-recent-time"]');
    const line = time.parentElement.getBoundingClientRect();
    const r = time.getBoundingClientRect();
    return { text: time.textContent, whole: r.width > 0 && r.right <= line.right + 0.5 && time.scrollWidth <= Math.ceil(r.width) };
  });
  byTestId('history-tab-archive')().click();
  const input = await waitFor(byTestId('history-search-input'), 'the search field');
  input.value = 'poster';
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.form.requestSubmit();
  await waitFor(() => all('history-search-file').length >= 2, 'the two posters found');
  seen.searchFolders = [given.poster, given.twin].map((name) => folderSeen(
    all('history-search-file').find((r) => r.dataset.fileName === name), 'history-search-file-folder'));
  byTestId('history-tab-recent')().click();

  // The Word document's pictures: the tile of its text, in the recent files and in its
  // timeline.
  const briefItem = await waitFor(() => recentItem(given.brief), 'the Word document');
  seen.briefRecent = await finalPicture(briefItem.querySelector('[data-testid="history-recent-thumb"]'), 'its recent picture');
  briefItem.click();
  const briefRow = await waitFor(() => rows().find((r) => r.closest('[data-testid="history-main"]')
    && byTestId('history-file-name')()?.textContent === given.brief.split('/').pop()), 'its timeline');
  seen.briefTimeline = await finalPicture(briefRow.querySelector('[data-testid="history-version-thumb"]'), 'its timeline picture');
});
