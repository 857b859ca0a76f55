// The History page's confirmations: a modal dialog that takes the keyboard while it is
// open, closes on Escape (or its cancel button) and gives the focus back to the control
// that opened it.
import { h, clear, append } from '../dom.js';

const FOCUSABLE = 'button:not(:disabled), input:not(:disabled), textarea:not(:disabled), select:not(:disabled), [tabindex]:not([tabindex="-1"])';

// Opens a dialog inside `host` (testid: its data-testid; title: its heading). `build(d)`
// fills it and is called again by d.redraw(); it returns the children of the body and
// may read d.busy. d.close() removes it and puts the focus back where it was (on the
// opener drawn again in its place when its panel was redrawn meanwhile); onClose
// runs once after that. Returns d.
export function openDialog({ host, testid, title, build, onClose }) {
  const opener = document.activeElement;
  // Where the opener stands among the controls of its kind, for a panel drawn again
  // while the dialog was open (an answer arriving): its new self takes the focus back.
  const openerTestid = opener?.dataset?.testid || null;
  const openerPlace = openerTestid
    ? [...document.querySelectorAll(`[data-testid="${openerTestid}"]`)].indexOf(opener) : -1;
  function focusBack() {
    if (opener && opener.isConnected && typeof opener.focus === 'function') { opener.focus(); return; }
    if (!openerTestid) return;
    const same = [...document.querySelectorAll(`[data-testid="${openerTestid}"]`)];
    (same[openerPlace] || same[0])?.focus();
  }
  const titleId = `${testid}-title`;
  const body = h('div', { class: 'hv-dialog-body' });
  const el = h('dialog', { class: 'hv-dialog', 'data-testid': testid, 'aria-labelledby': titleId },
    h('h2', { class: 'hv-dialog-title', id: titleId }, title), body);
  let open = true;
  const d = {
    el,
    busy: false,
    redraw() {
      if (!open) return;
      const had = el.contains(document.activeElement) ? document.activeElement.dataset.testid : null;
      append(clear(body), [build(d)]);
      const again = had && body.querySelector(`[data-testid="${had}"]`);
      (again && !again.disabled ? again : firstFocusable())?.focus();
    },
    close() {
      if (!open) return;
      open = false;
      if (typeof el.close === 'function' && el.open) el.close();
      el.remove();
      focusBack();
      if (onClose) onClose();
    },
  };
  function firstFocusable() {
    return body.querySelector('[data-autofocus]') || body.querySelector(FOCUSABLE);
  }
  // Escape: the native dialog sends "cancel"; the keydown covers a dialog shown without it.
  el.addEventListener('cancel', (e) => { e.preventDefault(); if (!d.busy) d.close(); });
  el.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); if (!d.busy) d.close(); }
  });
  host.append(el);
  if (typeof el.showModal === 'function') el.showModal();
  else el.setAttribute('open', '');
  d.redraw();
  return d;
}

// The row of buttons at the foot of a dialog.
export function dialogActions(...buttons) {
  return h('div', { class: 'hv-dialog-actions' }, buttons);
}

// A button of the History page's panels; `tip`: its tooltip (ui/tooltip.js).
export function button({ testid, kind = 'secondary', label, onClick, disabled = false, autofocus = false, tip }) {
  return h('button', {
    type: 'button', class: `btn btn-${kind}`, 'data-testid': testid, onClick, disabled,
    'data-autofocus': autofocus || null, 'data-tip': tip || null,
  }, label);
}
