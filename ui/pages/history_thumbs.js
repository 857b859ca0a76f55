// Pictures of versions: a frame that shows a placeholder at once and the version's
// picture when the core has drawn it (history_get_version_preview_png_base64). Every
// part of the History page that shows a version's picture takes it from here, so
// requests are shared and the ones on screen go first.
//
// The loader behind the frames:
//  - a cache of answers by drive, file, version and size (the newest MAX_CACHED kept,
//    and at most MAX_CACHED_BYTES of pictures' data addresses: two bytes a character);
//  - one request per picture however many frames show it;
//  - a queue that asks for at most MAX_RUNNING pictures at a time, the frames on
//    screen (IntersectionObserver) before the others; frames taken out of the page
//    leave the queue;
//  - the core is asked to draw the versions on screen ahead of its own order
//    (history_warm_version_thumbs), and the selected one first of all
//    (focusVersionPicture → history_focus_version_for_thumbs);
//  - when the core announces new pictures ("history:timeline-changed"), the versions
//    that had none are asked again and their frames filled in place.

import { invoke, listen } from '../core.js';
import { h, clear, icon } from '../dom.js';

const MAX_CACHED = 400;
const MAX_CACHED_BYTES = 16 * 1024 * 1024;
const MAX_RUNNING = 3;
const WARM_DELAY_MS = 120;
// A frame made but not yet in the page stays queued this long.
const DETACHED_GRACE_MS = 2000;

const cache = new Map();      // key → { state: 'ready', src } | { state: 'none' }
const running = new Map();    // key → Promise of the cache entry
const waiting = new Set();    // frames queued, each with frame._thumb = { key, file, versionId, maxPx }
const onScreen = new WeakSet();
let active = 0;
let observer = null;
let warmTimer = null;
const warmAsked = new Map();  // file key → Set of version ids to warm
let listening = false;

function fileKey(file) {
  return `${file.driveId}\u0000${file.fileName}`;
}

function pictureKey(file, versionId, maxPx) {
  return `${fileKey(file)}\u0000${versionId}\u0000${maxPx}`;
}

let cachedBytes = 0;

function entryBytes(entry) {
  return entry && entry.src ? entry.src.length * 2 : 0;
}

function forget(key) {
  if (!cache.has(key)) return;
  cachedBytes -= entryBytes(cache.get(key));
  cache.delete(key);
}

function remember(key, entry) {
  forget(key);
  const bytes = entryBytes(entry);
  if (bytes > MAX_CACHED_BYTES) return;  // shown by its frames, never kept
  cache.set(key, entry);
  cachedBytes += bytes;
  while (cache.size > MAX_CACHED || cachedBytes > MAX_CACHED_BYTES) forget(cache.keys().next().value);
}

// What the kept pictures hold: { entries, bytes } (bytes never over MAX_CACHED_BYTES).
export function pictureCacheUse() {
  return { entries: cache.size, bytes: cachedBytes, maxBytes: MAX_CACHED_BYTES, maxEntries: MAX_CACHED };
}

// The tile of a version without a picture: a page with the file's extension, never the
// clock that stands for a picture on its way.
function kindTile(fileName) {
  const name = String(fileName ?? '').split(/[\\/]/).pop();
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 && name.length - dot <= 6 ? name.slice(dot + 1).toUpperCase() : '';
  return h('div', { class: 'thumb-kind', 'data-testid': 'thumb-kind' }, icon('file'),
    ext ? h('span', { class: 'thumb-kind-ext' }, ext) : null);
}

function show(frame, entry, alt) {
  if (entry.state === 'ready') {
    clear(frame).append(h('img', { src: entry.src, alt, draggable: 'false' }));
  } else if (entry.state === 'none') {
    clear(frame).append(kindTile(frame._thumb?.file?.fileName));
  }
  frame.dataset.state = entry.state;
}

function fetchPicture(job) {
  if (running.has(job.key)) return running.get(job.key);
  const { file, versionId, maxPx } = job;
  const asked = invoke('history_get_version_preview_png_base64',
    { driveId: file.driveId, fileName: file.fileName, versionId, maxPx })
    .then((base64) => (typeof base64 === 'string' && base64
      ? { state: 'ready', src: `data:image/png;base64,${base64}` }
      : { state: 'none' }))
    .catch(() => ({ state: 'none' }))
    .then((entry) => {
      running.delete(job.key);
      remember(job.key, entry);
      serveWaiting(job.key, entry);
      return entry;
    });
  running.set(job.key, asked);
  return asked;
}

// The next frame to serve: one on screen if any, else any frame still in the page.
function nextFrame() {
  let fallback = null;
  for (const frame of [...waiting]) {
    if (!frame.isConnected) {
      // Taken out of the page, or never put in it: no longer waited for.
      if (frame._thumb.attached || Date.now() - frame._thumb.born > DETACHED_GRACE_MS) drop(frame);
      continue;
    }
    frame._thumb.attached = true;
    if (onScreen.has(frame)) return frame;
    if (!fallback && frame.isConnected) fallback = frame;
  }
  return fallback;
}

// The frames still queued for `key` take its answer without asking again (a picture
// asked for ahead answers the frames made meanwhile).
function serveWaiting(key, entry) {
  for (const other of [...waiting]) {
    if (other._thumb.key === key) {
      drop(other);
      show(other, entry, other._thumb.alt);
    }
  }
}

// `frame` shows the answer of a request on its way, outside the queue.
function follow(frame, asked) {
  asked.then((entry) => {
    drop(frame);
    show(frame, entry, frame._thumb.alt);
  });
}

function drop(frame) {
  waiting.delete(frame);
  if (observer) observer.unobserve(frame);
}

function pump() {
  while (active < MAX_RUNNING) {
    const frame = nextFrame();
    if (!frame) return;
    drop(frame);
    const job = frame._thumb;
    const known = cache.get(job.key);
    if (known) {
      show(frame, known, job.alt);
      continue;
    }
    active += 1;
    fetchPicture(job).then((entry) => {
      active -= 1;
      show(frame, entry, job.alt);
      pump();
    });
  }
}

function askWarm(job) {
  const key = fileKey(job.file);
  if (!warmAsked.has(key)) warmAsked.set(key, { file: job.file, ids: new Set() });
  warmAsked.get(key).ids.add(job.versionId);
  if (warmTimer) return;
  warmTimer = setTimeout(() => {
    warmTimer = null;
    const batches = [...warmAsked.values()];
    warmAsked.clear();
    for (const { file, ids } of batches) {
      invoke('history_warm_version_thumbs',
        { driveId: file.driveId, fileName: file.fileName, versionIds: [...ids] }).catch(() => {});
    }
  }, WARM_DELAY_MS);
}

function watch() {
  if (observer || typeof IntersectionObserver !== 'function') return;
  observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      const frame = entry.target;
      if (entry.isIntersecting) {
        onScreen.add(frame);
        if (waiting.has(frame)) askWarm(frame._thumb);
      } else {
        onScreen.delete(frame);
      }
    }
    pump();
  }, { rootMargin: '120px' });
}

// New pictures drawn by the core: forget the "none" answers and ask again for the
// frames in the page that show one.
function listenForNewPictures() {
  if (listening) return;
  listening = true;
  listen('history:timeline-changed', () => retryMissingPictures());
}

// Asks again for every picture that had none (cached answers and frames in the page).
export function retryMissingPictures() {
  for (const [key, entry] of [...cache]) if (entry.state === 'none') forget(key);
  for (const frame of document.querySelectorAll('.thumb[data-state="none"]')) {
    if (frame._thumb) enqueue(frame);
  }
}

// Forgets the pictures of one version and asks again for the frames that show it: the
// newest version's picture may have been drawn from the file on disk, which a later save
// changed, so once a newer version exists its own picture is asked for.
export function forgetVersionPictures(file, versionId) {
  if (!file || !versionId) return;
  const prefix = `${fileKey(file)}\u0000${versionId}\u0000`;
  for (const key of [...cache.keys()]) if (key.startsWith(prefix)) forget(key);
  for (const frame of document.querySelectorAll('.thumb')) {
    if (frame._thumb && frame._thumb.key.startsWith(prefix)) enqueue(frame);
  }
}

function enqueue(frame) {
  if (frame.dataset.state === 'none') clear(frame).append(h('div', { class: 'thumb-placeholder' }, icon('clock')));
  frame.dataset.state = 'loading';
  waiting.add(frame);
  if (observer) observer.observe(frame);
  // Without an observer every frame counts as on screen.
  else onScreen.add(frame);
  // Let the caller put the frame in the page before the queue looks at it.
  queueMicrotask(pump);
}

// A frame for the picture of `versionId` of `file`, at most `maxPx` on its longer side.
// data-state: "loading" (a clock), then "ready" (an <img> inside) or "none" (no picture
// can be made for this version: a page with the file's extension).
// `first`: the picture the page is about (the selected version's) is asked for at once,
// never behind the queue of smaller pictures.
export function versionPicture({ file, versionId, maxPx = 256, className = '', alt = '', testid = 'version-picture',
  first = false }) {
  watch();
  listenForNewPictures();
  const frame = h('div', { class: `thumb ${className}`.trim(), 'data-testid': testid, 'data-state': 'loading',
    'data-version-id': versionId });
  frame.append(h('div', { class: 'thumb-placeholder' }, icon('clock')));
  const key = pictureKey(file, versionId, maxPx);
  frame._thumb = { key, file: { driveId: file.driveId, fileName: file.fileName }, versionId, maxPx, alt,
    attached: false, born: Date.now() };
  const known = cache.get(key);
  if (known && known.state === 'ready') {
    remember(key, known);
    show(frame, known, alt);
  } else if (running.has(key)) {
    // Asked for ahead (a view brought back) or by another frame: its answer, not a turn
    // in the queue behind every other picture.
    follow(frame, running.get(key));
  } else if (first && known) {
    show(frame, known, alt);
  } else if (first) {
    follow(frame, fetchPicture(frame._thumb));
  } else {
    enqueue(frame);
  }
  return frame;
}

// Asks for the picture of `versionId` of `file` at `maxPx` before any frame shows it
// (a view brought back knows its version before the timeline lists it): the frame made
// later takes the answer, or the request on its way, without asking again.
export function askPictureAhead(file, versionId, maxPx) {
  if (!file || !versionId) return;
  const key = pictureKey(file, versionId, maxPx);
  if (cache.has(key) || running.has(key)) return;
  listenForNewPictures();
  fetchPicture({ key, file: { driveId: file.driveId, fileName: file.fileName }, versionId, maxPx });
}

// Asks the core to draw this version's pictures before any other (the selected one).
export function focusVersionPicture(file, versionId) {
  if (!file || !versionId) return;
  invoke('history_focus_version_for_thumbs',
    { driveId: file.driveId, fileName: file.fileName, versionId }).catch(() => {});
}
