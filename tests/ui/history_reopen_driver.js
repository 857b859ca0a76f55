// The window closed and opened again. While it is closed the page and its web process
// end; the page that comes back shows the file and the version that were in view.
// The driver runs in both pages: the first picks the older of two versions and closes
// the window, the second reports what it shows. Reports through "e2e_report".
// With given.changing the first page asks the program to announce changes from then on
// (history_timeline_test.cc: every 100 ms, each page of versions answered late), and
// the second page also waits for the timeline to be drawn again twice and reports the
// selection then. With given.deep the first page records twelve versions and picks the
// oldest with the End key, further down than the timeline shows; the second reports
// whether its row is in view.
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId } from './driver_kit.js';

function selectedRowElement() {
  return document.querySelector('[data-testid="history-timeline"] [data-testid="history-version"][aria-selected="true"]');
}

function selectedRow() {
  const row = selectedRowElement();
  return row ? row.dataset.versionId : null;
}

async function pickOlderAndClose() {
  const file = { driveId: 'studio', fileName: 'poster.png' };
  const ids = [];
  const colours = deep ? Array.from({ length: 12 }, (_, i) => `#${(0x102030 + i * 0x0a0a0a).toString(16)}`)
    : ['#d02020', '#2040d0'];
  for (const colour of colours) {
    await invoke('e2e_write_file', { path: 'Studio/poster.png', kind: 'png', width: 64, height: 48, colour });
    ids.push((await invoke('history_create_user_checkpoint', file)).id);
  }
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  (await waitFor(() => document.querySelector(
    '[data-testid="history-recent-item"][data-file-name="poster.png"]'), 'the file in the recent files')).click();
  if (deep) {
    await waitFor(() => selectedRow() === ids[ids.length - 1], 'the newest version selected');
    byTestId('history-timeline')().dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true }));
  } else {
    const older = await waitFor(() => document.querySelector(
      `[data-testid="history-timeline"] [data-testid="history-version"][data-version-id="${ids[0]}"]`), 'the older version');
    older.click();
  }
  await waitFor(() => selectedRow() === ids[0] && byTestId('version-time')(), 'the older version in the panel');
  if (changing) await invoke('e2e_announce_changes', {});
  await invoke('e2e_close_and_reopen', {});
}

async function reportWhatCameBack() {
  const seen = {};
  seen.fileName = (await waitFor(byTestId('history-file-name'), 'the file in view')).textContent;
  // The drive the header names as the file first appears, in the same drawing.
  seen.driveAtFirst = document.querySelector('[data-testid="history-file-where"] .history-file-drive')?.textContent;
  seen.selected = await waitFor(selectedRow, 'a selected version');
  seen.panelShown = Boolean(await waitFor(byTestId('version-time'), 'the version panel'));
  seen.versions = [...document.querySelectorAll('[data-testid="history-timeline"] [data-testid="history-version"]')]
    .map((row) => row.dataset.versionId);
  if (deep) {
    // The selected row is brought into view at the timeline's first layout, in the frame
    // after it is drawn: measured after that frame, not at the first poll that sees it.
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const box = byTestId('history-timeline')().getBoundingClientRect();
    const at = selectedRowElement().getBoundingClientRect();
    seen.selectedIndex = Number(selectedRowElement().dataset.index);
    seen.selectedInView = at.top >= box.top - 1 && at.bottom <= box.bottom + 1;
  }
  if (changing) {
    // Each reload draws the rows anew: the selected row is another element after it.
    seen.reloadsSeen = 0;
    for (let i = 0; i < 2; i += 1) {
      const drawn = selectedRowElement();
      await waitFor(() => selectedRowElement() !== drawn, 'the timeline drawn again');
      seen.reloadsSeen += 1;
    }
    seen.selectedAfterReloads = await waitFor(selectedRow, 'a selected version after the reloads');
  }
  return seen;
}

let changing = false;
let deep = false;

async function run() {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  changing = Boolean(given?.changing);
  deep = Boolean(given?.deep);
  if ((await invoke('e2e_reopened', {})) === 0) {
    await pickOlderAndClose();
    return null;  // this page ends with the window's closing
  }
  return reportWhatCameBack();
}

run().then(
  (seen) => (seen ? invoke('e2e_report', { seen }) : null),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e),
    html: (document.querySelector('[data-testid="history-layout"]') || document.body).innerHTML.slice(0, 4000) } }));
