// The compare view on the History page: two versions of a PNG side by side with both
// pictures drawn, then two versions of a text file with the changed line as one change,
// the sides swapped, a line appended counted alone (in both languages), Escape and the
// close button, and where the focus goes. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all } from './driver_kit.js';

const compareView = () => document.querySelector('[data-testid="history-compare"]');
const isOpen = () => compareView() && !compareView().hidden;

// Opens the file `name` from the recent files and compares the versions `older` and
// `newer` through the timeline's pick boxes.
async function openComparison(name, older, newer) {
  const item = await waitFor(() => all('history-recent-item').find((el) => el.dataset.fileName === name),
    `${name} in the recent files`);
  item.click();
  for (const id of [older, newer]) {
    const box = await waitFor(() => document.querySelector(
      `[data-testid="history-version"][data-version-id="${id}"] [data-testid="history-version-compare-pick"]`),
    `the pick box of ${name} ${id}`);
    box.click();
  }
  const button = await waitFor(() => {
    const b = byTestId('history-compare-selected')();
    return b && !b.disabled ? b : null;
  }, 'the compare button');
  button.focus();
  button.click();
  await waitFor(isOpen, 'the compare view');
  return button;
}

function pictureState(side) {
  const frame = document.querySelector(`[data-testid="compare-${side}"] [data-testid="compare-${side}-picture"]`);
  const img = frame?.querySelector('img');
  return { state: frame?.dataset.state ?? null, width: img?.naturalWidth ?? 0, height: img?.naturalHeight ?? 0,
    version: document.querySelector(`[data-testid="compare-${side}"]`)?.dataset.versionId ?? null };
}

function hunks() {
  return all('compare-hunk').map((el) => ({
    kind: el.dataset.kind,
    left: el.querySelector('[data-testid="compare-hunk-left"]')?.textContent ?? null,
    right: el.querySelector('[data-testid="compare-hunk-right"]')?.textContent ?? null,
  }));
}

const closeButtonFocus = () => byTestId('compare-close')().focus();
const focusedTestId = () => document.activeElement?.dataset?.testid ?? document.activeElement?.tagName ?? null;

async function run() {
  const seen = {};
  setLocale('en');
  const given = await invoke('e2e_given', {});
  seen.given = given;

  // Pictures: both versions drawn at a large size, each side labelled.
  const pngButton = await openComparison(given.png.name, given.png.older, given.png.newer);
  seen.focusOnOpen = focusedTestId();
  // Each side settles on its picture drawn (or on none, which the test reports).
  await waitFor(() => ['left', 'right'].every((s) => {
    const p = pictureState(s);
    return p.state === 'none' || (p.state === 'ready' && p.width > 0);
  }), 'both pictures');
  seen.png = { left: pictureState('left'), right: pictureState('right'),
    leftTime: document.querySelector('[data-testid="compare-left-time"]')?.textContent ?? null,
    rightReason: document.querySelector('[data-testid="compare-right-reason"]')?.textContent ?? null,
    hunks: all('compare-hunk').length };
  seen.shot = await invoke('e2e_screenshot', { name: 'compare-pictures' });
  // Overlaid: the after picture over the before one, as opaque as the slider says.
  byTestId('compare-mode-overlay')().click();
  const over = await waitFor(() => {
    const img = document.querySelector('[data-testid="compare-overlay"] .compare-stack-over img');
    return img && img.complete && img.naturalWidth > 0 ? img : null;
  }, 'the overlaid pictures');
  const slider = byTestId('compare-overlay-slider')();
  const opacityAt = (value) => {
    slider.value = String(value);
    slider.dispatchEvent(new Event('input', { bubbles: true }));
    return getComputedStyle(over.closest('.compare-stack-over')).opacity;
  };
  seen.overlay = { under: document.querySelectorAll('[data-testid="compare-overlay"] img').length,
    opacity: [opacityAt(0), opacityAt(3), opacityAt(10)] };
  byTestId('compare-mode-side')().click();
  closeButtonFocus();

  // Tab from the last control goes round to the first and back; focus moved out of the
  // view comes back in.
  const key = (k, shiftKey = false) => document.activeElement.dispatchEvent(
    new KeyboardEvent('keydown', { key: k, shiftKey, bubbles: true, cancelable: true }));
  key('Tab');
  seen.focusAfterTab = focusedTestId();
  key('Tab', true);
  seen.focusAfterShiftTab = focusedTestId();
  document.querySelector('[data-testid="nav-history"]').focus();
  seen.focusAfterLeaving = focusedTestId();
  document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  seen.pngClosedByEscape = !isOpen();
  seen.focusAfterEscape = document.activeElement === pngButton ? 'history-compare-selected' : focusedTestId();

  // Text: the changed line as a removed and an added hunk, then the other way round.
  await openComparison(given.txt.name, given.txt.older, given.txt.newer);
  await waitFor(() => all('compare-hunk').length > 0, 'the hunks');
  seen.txt = { hunks: hunks(), summary: byTestId('compare-summary')()?.textContent ?? null,
    pictures: document.querySelectorAll('[data-testid="history-compare"] img').length };
  await invoke('e2e_screenshot', { name: 'compare-text' });
  byTestId('compare-swap')().click();
  await waitFor(() => document.querySelector('[data-testid="compare-left"]')?.dataset.versionId === given.txt.newer
    && all('compare-hunk').length > 0 && hunks()[0].left !== seen.txt.hunks[0].left, 'the swapped hunks');
  seen.swapped = hunks();
  byTestId('compare-close')().click();
  seen.txtClosed = !isOpen();

  // A line appended: the summary counts that line alone, in both languages.
  await openComparison(given.log.name, given.log.older, given.log.newer);
  await waitFor(() => all('compare-hunk').length > 0, 'the appended line');
  seen.log = { hunks: hunks(), summary: byTestId('compare-summary')()?.textContent ?? null };
  byTestId('compare-close')().click();
  setLocale('ko');
  await openComparison(given.logKo.name, given.logKo.older, given.logKo.newer);
  await waitFor(() => all('compare-hunk').length > 0, 'the appended line in Korean');
  seen.log.summaryKo = byTestId('compare-summary')()?.textContent ?? null;
  byTestId('compare-close')().click();
  setLocale('en');

  // A timeline: the clip that moved, with its times, and the media in one version only.
  await openComparison(given.cut.name, given.cut.older, given.cut.newer);
  await waitFor(() => all('compare-block').length > 0, 'the clip changes');
  seen.cut = {
    blocks: all('compare-block').map((el) => ({ kind: el.dataset.kind, text: el.textContent })),
    media: all('compare-media-warning').map((el) => ({ kind: el.dataset.kind, text: el.textContent })),
    summary: byTestId('compare-summary')()?.textContent ?? null,
  };
  byTestId('compare-close')().click();
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
