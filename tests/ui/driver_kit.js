// What every page driver needs: waiting for the page to show something, and finding
// elements by their test ids. Copied beside the driver into the interface under test.

// Long enough for a busy two-core machine; only a page that never shows `what` reaches it.
const LIMIT_MS = 60000;

// Resolves with the first truthy result of `find`, polled every 50 ms; rejects after
// `limitMs` (60 s unless told) naming `what`.
export function waitFor(find, what, limitMs = LIMIT_MS) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      const found = find();
      if (found) { resolve(found); return; }
      if (Date.now() - started > limitMs) { reject(new Error(`timed out waiting for ${what}`)); return; }
      setTimeout(poll, 50);
    };
    poll();
  });
}

// Resolves with the first truthy answer of the asynchronous `find` (a call to the
// program), asked every 50 ms; rejects after `limitMs` (60 s unless told) naming `what`.
export async function until(find, what, limitMs = LIMIT_MS) {
  const started = Date.now();
  for (;;) {
    const found = await find();
    if (found) return found;
    if (Date.now() - started > limitMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const byTestId = (id) => () => document.querySelector(`[data-testid="${id}"]`);
export const all = (id) => [...document.querySelectorAll(`[data-testid="${id}"]`)];
export const text = (root, id) => root.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;
