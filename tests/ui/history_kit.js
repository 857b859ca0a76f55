// What the History page's drivers share: a protected folder, the page opened from the
// sidebar, its recent files and pictures, and its text.
import { invoke } from './core.js';
import { waitFor, byTestId, all } from './driver_kit.js';

// Adds `folder` as a local drive named `name` and mounts it, as the Protection page
// does; returns the drive.
export async function protectFolder(name, folder) {
  const added = await invoke('add_drive', { newDrive: { name, type: 'local', localMountPath: folder } });
  await invoke('mount_drive', { id: added.id });
  return added;
}

// Opens the History page from the sidebar (through another page, so it is built anew
// with the drives it has now) and waits for its three columns.
export async function openHistory() {
  (await waitFor(byTestId('nav-protection'), 'the sidebar')).click();
  (await waitFor(byTestId('nav-history'), 'the sidebar')).click();
  return waitFor(byTestId('history-layout'), 'the History page');
}

// Types `text` in the archive's search box and submits it, as Enter does.
export async function submitSearch(text) {
  const input = await waitFor(byTestId('history-search-input'), 'the search box');
  input.focus();
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.form.requestSubmit();
}

export const recentItem = (fileName) =>
  all('history-recent-item').find((item) => item.dataset.fileName === fileName) || null;

// The picture of a versionPicture frame (or any element holding one) once it shows:
// the loaded <img>, or null while it is still a placeholder.
export function shownPicture(root) {
  if (!root) return null;
  const frame = root.matches('[data-state]') ? root : root.querySelector('[data-state]');
  if (frame && frame.dataset.state !== 'ready') return null;
  const img = [...root.querySelectorAll('img')].find((i) => i.complete && i.naturalWidth > 0);
  return img || null;
}

// The colour in the middle of a loaded picture, as "#rrggbb".
export function middleColour(img) {
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  const g = canvas.getContext('2d');
  g.drawImage(img, 0, 0);
  const [r, gr, b] = g.getImageData(img.naturalWidth >> 1, img.naturalHeight >> 1, 1, 1).data;
  return `#${[r, gr, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
}

// What a picture shows: its size and middle colour (null while not loaded).
export function pictureFacts(root) {
  const img = shownPicture(root);
  return img ? { width: img.naturalWidth, height: img.naturalHeight, middle: middleColour(img) } : null;
}

// The visible text of the History page (header and columns, not the sidebar), for
// checks of its language.
export const historyText = () => (byTestId('page-history')() || document.body).innerText;

// Runs `run(seen)` and reports `seen`: what it filled in, and on a failure also the
// error and the text of the page it stopped on.
export function reportRun(run) {
  const seen = {};
  run(seen).then(
    () => invoke('e2e_report', { seen }),
    (e) => invoke('e2e_report', {
      seen: { ...seen, error: String((e && e.message) || e), page: (document.body.innerText || '').slice(0, 3000) },
    }));
}

// Whether two "#rrggbb" colours are alike (each channel within `tolerance`), as a
// picture's colour stays through scaling and JPEG thumbnails.
export function sameColour(a, b, tolerance = 24) {
  if (!a || !b) return false;
  const ch = (c, i) => parseInt(c.slice(1 + 2 * i, 3 + 2 * i), 16);
  return [0, 1, 2].every((i) => Math.abs(ch(a, i) - ch(b, i)) <= tolerance);
}

// Whether `el` is shown (present, not hidden, laid out).
export const isShown = (el) => Boolean(el && !el.hidden && el.getClientRects().length > 0);
