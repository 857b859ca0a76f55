// The selected version's large picture is shown as soon as the core answers it, while
// the page's smaller pictures are still on their way: the test holds every answer of a
// picture under 400 px until the driver asks for them ("e2e_release_pictures"). Two
// cases: the large picture asked for ahead (a view brought back) and then framed, and
// one framed as the picture the page is about. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor } from './driver_kit.js';
import { versionPicture, askPictureAhead } from './pages/history_thumbs.js';

const file = { driveId: 'studio', fileName: 'poster.png' };
const LIMIT_MS = 20000;

// The state `frame` reaches within LIMIT_MS ("loading" when it never gets an answer).
async function settled(frame) {
  try {
    await waitFor(() => frame.dataset.state !== 'loading', 'the large picture', LIMIT_MS);
  } catch (e) {
    // Reported as still loading.
  }
  return frame.dataset.state;
}

async function run() {
  setLocale('en');
  await invoke('e2e_write_file', { path: 'Studio/poster.png', kind: 'png', width: 640, height: 480 });
  const id = (await invoke('history_create_user_checkpoint', file)).id;
  const box = document.createElement('div');
  document.body.append(box);
  // More small pictures than the page asks for at a time: the queue is full, its
  // requests held by the test.
  const small = [128, 129, 130, 131, 132, 133].map((maxPx) => versionPicture({ file, versionId: id, maxPx }));
  box.append(...small);
  const seen = {};

  askPictureAhead(file, id, 800);
  const ahead = versionPicture({ file, versionId: id, maxPx: 800 });
  box.append(ahead);
  seen.ahead = await settled(ahead);

  const first = versionPicture({ file, versionId: id, maxPx: 900, first: true });
  box.append(first);
  seen.first = await settled(first);

  seen.smallWhileLarge = small.filter((f) => f.dataset.state === 'loading').length;
  await invoke('e2e_release_pictures', {});
  await waitFor(() => small.every((f) => f.dataset.state !== 'loading'), 'the small pictures', 60000);
  seen.smallAfter = small.map((f) => f.dataset.state);
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e) } }));
