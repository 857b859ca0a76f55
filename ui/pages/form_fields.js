// Form rows for the settings page. Each builder returns { row, input, ... } where
// row is the laid-out element and input the control itself (id = data-testid).

import { h } from '../dom.js';
import { t } from '../i18n.js';

export const U32_MAX = 4294967295;

function labelBlock(id, label, hint) {
  return h('div', { class: 'field-label' },
    h('label', { for: id }, label),
    hint ? h('p', { class: 'field-hint', id: `${id}-hint` }, hint) : null);
}

// A row with a label on the left and controls on the right.
export function fieldRow({ id, label, hint, controls, extra }) {
  return h('div', { class: 'field-row', 'data-field': id },
    labelBlock(id, label, hint),
    h('div', { class: 'field-control' }, controls, extra || null));
}

// An on/off switch; onChange(checked) when the user flips it.
export function toggleField({ id, label, hint, onChange }) {
  const input = h('input', { type: 'checkbox', class: 'switch-input', id, 'data-testid': id,
    role: 'switch', 'aria-describedby': hint ? `${id}-hint` : false });
  if (onChange) input.addEventListener('change', () => onChange(input.checked));
  const control = h('span', { class: 'switch' }, input, h('span', { class: 'switch-track', 'aria-hidden': 'true' }));
  return {
    row: fieldRow({ id, label, hint, controls: control }),
    input,
    set(value) { input.checked = Boolean(value); },
    get() { return input.checked; },
  };
}

// A choice list; options [{value, label}]. A stored value that is not among the
// options is shown as it is, so it is never silently replaced.
export function selectField({ id, label, hint, options, onChange }) {
  const input = h('select', { class: 'select', id, 'data-testid': id,
    'aria-describedby': hint ? `${id}-hint` : false },
  options.map((o) => h('option', { value: o.value }, o.label)));
  if (onChange) input.addEventListener('change', () => onChange(input.value));
  return {
    row: fieldRow({ id, label, hint, controls: input }),
    input,
    set(value) {
      const text = String(value ?? '');
      if (![...input.options].some((o) => o.value === text)) {
        input.append(h('option', { value: text, 'data-extra': 'true' }, text));
      }
      input.value = text;
    },
    get() { return input.value; },
  };
}

// A whole number 0..max (or a decimal when `decimals`), with a unit and an optional
// live note beside it (for example "= 15 min"). onCommit(read()) runs when the user
// leaves the field or presses Enter after changing it. read() → {ok, value} or
// {ok: false, error}; an empty field is not a number.
export function numberField({ id, label, hint, unit, max = U32_MAX, decimals = false, note, onCommit }) {
  const input = h('input', { type: 'text', inputmode: decimals ? 'decimal' : 'numeric',
    class: 'input input--number', id, 'data-testid': id, autocomplete: 'off', spellcheck: 'false',
    'aria-describedby': hint ? `${id}-hint` : false });
  const noteEl = note ? h('span', { class: 'field-note', 'data-testid': `${id}-note` }) : null;
  const updateNote = () => {
    if (!noteEl) return;
    const r = read();
    noteEl.textContent = r.ok ? note(r.value) : '';
  };
  input.addEventListener('input', updateNote);
  if (onCommit) {
    input.addEventListener('change', () => onCommit(read()));
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); input.blur(); }
    });
  }
  const controls = h('div', { class: 'number-group' },
    input, unit ? h('span', { class: 'unit' }, unit) : null, noteEl);

  function read() {
    const text = input.value.trim();
    const pattern = decimals ? /^\d+(\.\d+)?$/ : /^\d+$/;
    if (!pattern.test(text)) {
      return { ok: false, error: t(decimals ? 'settings.status.invalidDecimal' : 'settings.status.invalidNumber') };
    }
    const value = Number(text);
    if (!Number.isFinite(value) || value > max) {
      return { ok: false, error: t('settings.status.tooLarge') };
    }
    return { ok: true, value };
  }

  return {
    row: fieldRow({ id, label, hint, controls }),
    input,
    set(value) { input.value = value === null || value === undefined ? '' : String(value); updateNote(); },
    read,
    refreshNote: updateNote,
  };
}

// A line of text; onCommit(text) when the user leaves it or presses Enter after changing it.
export function textField({ id, label, hint, placeholder, onCommit }) {
  const input = h('input', { type: 'text', class: 'input input--wide', id, 'data-testid': id,
    autocomplete: 'off', spellcheck: 'false', placeholder: placeholder || false,
    'aria-describedby': hint ? `${id}-hint` : false });
  if (onCommit) {
    input.addEventListener('change', () => onCommit(input.value));
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); input.blur(); }
    });
  }
  return {
    row: fieldRow({ id, label, hint, controls: input }),
    input,
    set(value) { input.value = value ?? ''; },
    get() { return input.value; },
  };
}

// A settings card: a title (a heading of `level`, 2 unless told: 3 under a group's
// heading), an optional lead text, rows, and an optional footer.
export function section({ id, title, lead, rows, footer, level = 2 }) {
  return h('section', { class: 'settings-section', id: `settings-${id}`, 'data-testid': `settings-section-${id}`,
    'aria-labelledby': `settings-${id}-title` },
  h('div', { class: 'section-head' },
    h(`h${level}`, { class: 'section-title', id: `settings-${id}-title` }, title),
    lead ? h('p', { class: 'section-lead' }, lead) : null),
  h('div', { class: 'section-rows' }, rows),
  footer ? h('div', { class: 'section-foot' }, footer) : null);
}

export function button({ id, label, kind = 'secondary', onClick }) {
  return h('button', { type: 'button', class: `btn btn-${kind}`, id, 'data-testid': id, onClick }, label);
}
