// The only way the interface reaches the core: window.__KELVO__, which the desktop
// program injects into its own pages. Opened anywhere else (a plain browser), the
// bridge is absent; every call then fails with the code "not_connected" and the
// shell shows that state instead of breaking.

export const NOT_CONNECTED = 'not_connected';

// A failed command. `code` is the core's short error text ("invalid_input",
// "io_error", …) or NOT_CONNECTED; `command` names the call that failed.
export class CoreError extends Error {
  constructor(code, command) {
    super(code);
    this.name = 'CoreError';
    this.code = code;
    this.command = command;
  }
}

function bridge() {
  const k = window.__KELVO__;
  return k && typeof k.invoke === 'function' ? k : null;
}

export function isConnected() {
  return bridge() !== null;
}

// Resolves true once the bridge is there, false after `timeoutMs`. The desktop
// program injects it before any page script runs, so this normally settles at once.
export function whenConnected(timeoutMs = 1500) {
  if (isConnected()) return Promise.resolve(true);
  return new Promise((resolve) => {
    const started = Date.now();
    const poll = () => {
      if (isConnected()) resolve(true);
      else if (Date.now() - started >= timeoutMs) resolve(false);
      else setTimeout(poll, 50);
    };
    setTimeout(poll, 50);
  });
}

// Turns whatever a rejection carries into a short code text.
export function errorText(reason) {
  if (reason instanceof CoreError) return reason.code;
  if (typeof reason === 'string') return reason || 'unknown_error';
  if (reason && typeof reason === 'object') {
    for (const key of ['code', 'error', 'message']) {
      if (typeof reason[key] === 'string' && reason[key]) return reason[key];
    }
    try { return JSON.stringify(reason); } catch (_) { /* fall through */ }
  }
  return String(reason ?? 'unknown_error');
}

// A step of the page's opening as a performance mark (read by the window process with
// the developer switch KELVO_OPENING_TRACE). Only in the page's first ten seconds: a
// long session adds none.
const OPENING_MARKS_MS = 10000;
export function markOpening(name) {
  if (performance.now() < OPENING_MARKS_MS) performance.mark(name);
}

// invoke('get_setup_status') → Promise of the reply value; rejects with CoreError.
export async function invoke(name, args = {}) {
  const k = bridge();
  if (!k) throw new CoreError(NOT_CONNECTED, name);
  try {
    return await k.invoke(name, args);
  } catch (reason) {
    throw new CoreError(errorText(reason), name);
  }
}

// The desktop layer may hand listeners either the payload itself or an envelope
// {event, payload[, id]}; callbacks here always get the payload.
function unwrapEvent(message, event) {
  if (message && typeof message === 'object' && !Array.isArray(message)
      && 'payload' in message && message.event === event) {
    return message.payload;
  }
  return message;
}

// listen('menu:navigate', cb) → Promise of an unlisten function (a no-op when the
// bridge is absent or refuses the subscription).
export async function listen(event, callback) {
  const k = bridge();
  if (!k || typeof k.listen !== 'function') return () => {};
  try {
    const un = await k.listen(event, (message) => callback(unwrapEvent(message, event)));
    return typeof un === 'function' ? un : () => {};
  } catch (_) {
    return () => {};
  }
}
