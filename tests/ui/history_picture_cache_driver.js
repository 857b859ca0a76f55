// The pictures the History page keeps in memory stay within their bounds: at most four
// hundred answers, and at most 16 MiB of data addresses, the oldest dropped first, while
// every frame still shows the picture it was given. A small picture asked for at 421
// sizes fills the count; a picture of noise (which no encoder shrinks) asked for at a
// few sizes fills the bytes. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor } from './driver_kit.js';
import { versionPicture, pictureCacheUse } from './pages/history_thumbs.js';

const file = { driveId: 'studio', fileName: 'poster.png' };
const noiseFile = { driveId: 'studio', fileName: 'noise.png' };

// A PNG of random pixels, side × side, as base64.
function noisePngBase64(side) {
  const canvas = document.createElement('canvas');
  canvas.width = side;
  canvas.height = side;
  const context = canvas.getContext('2d');
  const pixels = context.createImageData(side, side);
  for (let at = 0; at < pixels.data.length; at += 65536) {
    crypto.getRandomValues(pixels.data.subarray(at, Math.min(at + 65536, pixels.data.length)));
  }
  for (let at = 3; at < pixels.data.length; at += 4) pixels.data[at] = 255;
  context.putImageData(pixels, 0, 0);
  return canvas.toDataURL('image/png').split(',')[1];
}

// Frames for `versionId` of `of` at each size, put in the page; resolves once every one
// has its answer, with the states they show.
async function showAt(of, versionId, sizes) {
  const box = document.createElement('div');
  document.body.append(box);
  const frames = sizes.map((maxPx) => versionPicture({ file: of, versionId, maxPx }));
  box.append(...frames);
  await waitFor(() => frames.every((f) => f.dataset.state !== 'loading'), 'every picture answered', 180000);
  const states = {};
  for (const f of frames) states[f.dataset.state] = (states[f.dataset.state] || 0) + 1;
  return states;
}

async function run() {
  setLocale('en');
  await invoke('e2e_write_file', { path: 'Studio/poster.png', kind: 'png', width: 64, height: 48 });
  const small = (await invoke('history_create_user_checkpoint', file)).id;
  const seen = {};
  seen.smallStates = await showAt(file, small, Array.from({ length: 421 }, (_, i) => 128 + i));
  seen.afterSmall = pictureCacheUse();

  await invoke('e2e_write_file', { path: 'Studio/noise.png', base64: noisePngBase64(800) });
  const noise = (await invoke('history_create_user_checkpoint', noiseFile)).id;
  seen.noiseStates = await showAt(noiseFile, noise, [800, 801, 802, 803, 804, 805, 806, 807]);
  seen.afterNoise = pictureCacheUse();
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e) } }));
