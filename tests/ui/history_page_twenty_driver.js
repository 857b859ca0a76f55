// A picture with twenty versions (made by the test before the start), each in a colour
// of its own, shown on the History page with the pictures of the versions on screen,
// and a screenshot of it.
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, all, text } from './driver_kit.js';
import { openHistory, recentItem, pictureFacts, reportRun } from './history_kit.js';

const onScreen = (el) => {
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.bottom > 0 && r.top < window.innerHeight && r.right > 0 && r.left < window.innerWidth;
};

reportRun(async (seen) => {
  setLocale('en');
  const drive = (await invoke('get_drives', {}))[0];
  seen.stored = (await invoke('list_local_history_versions_page', { driveId: drive.id, fileName: 'poster.png' })).totalVersions;
  await openHistory();
  (await waitFor(() => recentItem('poster.png'), 'the picture in the recent files')).click();
  seen.count = await waitFor(() => all('history-version').length > 0 && text(document, 'history-timeline-count'),
    'the versions and their count');
  // Every version picture on screen has arrived. The timeline draws its rows again
  // when a picture made in the background is announced, and the new rows wait for
  // their pictures again: the screenshot counts only when the rows it was taken of
  // are still the page's, with their pictures, once it is done.
  for (let tries = 0; ; tries += 1) {
    const visible = await waitFor(() => {
      const now = all('history-version-thumb').filter(onScreen);
      return now.length > 0 && now.every((thumb) => pictureFacts(thumb)) ? now : null;
    }, 'the pictures of the versions on screen');
    seen.rows = all('history-version').length;
    seen.visibleThumbs = visible.map((thumb) => pictureFacts(thumb).middle);
    seen.shot = await invoke('e2e_screenshot', { name: 'history-twenty-versions' });
    if (visible.every((thumb) => thumb.isConnected && pictureFacts(thumb)) || tries >= 20) break;
  }

  // Down the timeline by the keyboard to an old version: the list follows by whole
  // rows, so the row at its top is never cut in half.
  const scroller = document.querySelector('[data-testid="history-timeline"]');
  scroller.focus();
  seen.walked = [];
  for (let i = 0; i < 12; i += 1) {
    scroller.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true }));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const box = scroller.getBoundingClientRect();
    const innerTop = box.top + scroller.clientTop;
    const innerBottom = innerTop + scroller.clientHeight;
    const rows = all('history-version').filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > innerTop + 0.5 && b.top < innerBottom - 0.5;
    });
    const first = rows[0]?.getBoundingClientRect();
    seen.walked.push({ cutAtTop: first ? Math.round(innerTop - first.top) : null,
      selectedShown: rows.some((r) => r.classList.contains('is-selected')) });
  }
});
