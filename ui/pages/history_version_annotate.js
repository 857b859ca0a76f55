// Marks the user puts on a version: the pin, a note with tags, the milestone and its
// title, and the list of annotations (notes added over time, each with its tags).
import { invoke } from '../core.js';
import { h } from '../dom.js';
import { t, formatShortDateTime } from '../i18n.js';
import { problemBox } from './parts.js';
import { button } from './history_version_dialog.js';

// "a, b ,, c" → ["a", "b", "c"]
export function parseTags(text) {
  return String(text ?? '').split(/[,，]/).map((s) => s.trim()).filter(Boolean);
}

function sameList(a, b) {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// The section for `version` of `file`. `saved(reply, message)` gets the core's answer
// after an edit and the sentence to show; `failed(reason)` a failure. `state` carries
// what the panel shows across redraws ({ status, problem }).
export function annotateSection({ file, version, state, saved, failed }) {
  const args = { driveId: file.driveId, fileName: file.fileName, versionId: version.id };
  let busy = false;

  async function call(name, extra, message) {
    if (busy) return;
    busy = true;
    try {
      saved(await invoke(name, { ...args, ...extra }), message);
    } catch (e) {
      failed(e);
    } finally {
      busy = false;
    }
  }

  // A pin sent alone would make the version a milestone too: the milestone goes along as it is.
  const pin = h('button', {
    type: 'button', class: `btn btn-secondary hv-pin${version.pinned ? ' is-on' : ''}`, 'data-testid': 'version-pin',
    'aria-pressed': version.pinned ? 'true' : 'false',
    onClick: () => call('history_update_version_meta', { pinned: !version.pinned, isMilestone: Boolean(version.isMilestone) },
      t(version.pinned ? 'version.pin.removed' : 'version.pin.added')),
  }, t(version.pinned ? 'version.pin.on' : 'version.pin.off'));

  const note = h('textarea', { id: 'version-note', class: 'hv-input', 'data-testid': 'version-note', rows: '3',
    placeholder: t('version.note.placeholder') });
  note.value = version.note || '';
  const tags = h('input', { id: 'version-tags', class: 'hv-input', 'data-testid': 'version-tags', type: 'text',
    value: (version.tags || []).join(', '), placeholder: t('version.tags.placeholder') });
  const milestone = h('input', { id: 'version-milestone', type: 'checkbox', 'data-testid': 'version-milestone',
    checked: Boolean(version.isMilestone) });
  const milestoneTitle = h('input', { id: 'version-milestone-title', class: 'hv-input', type: 'text',
    'data-testid': 'version-milestone-title', value: version.milestoneTitle || '',
    placeholder: t('version.milestone.titlePlaceholder'), disabled: !version.isMilestone,
    'aria-label': t('version.milestone.title') });
  milestone.addEventListener('change', () => { milestoneTitle.disabled = !milestone.checked; });

  // Only what changed goes to the core: a field it is given re-derives others.
  function saveMarks() {
    const change = {};
    if (note.value.trim() !== String(version.note || '').trim()) change.note = note.value;
    const newTags = parseTags(tags.value);
    if (!sameList(newTags, version.tags || [])) change.tags = newTags;
    if (milestone.checked !== Boolean(version.isMilestone)) change.isMilestone = milestone.checked;
    const title = milestoneTitle.value.trim();
    if (milestone.checked && title !== String(version.milestoneTitle || '')) {
      change.isMilestone = true;
      change.milestoneTitle = title;
    }
    if (!Object.keys(change).length) { saved(null, t('version.marks.unchanged')); return; }
    call('history_update_version_meta', change, t('version.marks.saved'));
  }

  const form = h('form', { class: 'hv-marks', onSubmit: (e) => { e.preventDefault(); saveMarks(); } },
    h('label', { class: 'hv-label', for: 'version-note' }, t('version.note.label')), note,
    h('label', { class: 'hv-label', for: 'version-tags' }, t('version.tags.label')), tags,
    h('p', { class: 'hv-hint' }, t('version.tags.hint')),
    h('div', { class: 'hv-milestone' },
      h('label', { class: 'hv-check', for: 'version-milestone' }, milestone, t('version.milestone.label')),
      milestoneTitle),
    h('div', { class: 'hv-row' },
      h('button', { type: 'submit', class: 'btn btn-primary', 'data-testid': 'version-note-save' }, t('version.marks.save')),
      state.status ? h('span', { class: 'hv-status', 'data-testid': 'version-marks-status', role: 'status' }, state.status) : null));

  const annotations = Array.isArray(version.annotations) ? [...version.annotations] : [];
  annotations.sort((a, b) => Number(b.createdAt || 0) - Number(a.createdAt || 0));
  const list = h('ul', { class: 'hv-annotations', 'data-testid': 'version-annotations' },
    annotations.map((a) => h('li', { class: 'hv-annotation', 'data-testid': 'version-annotation', 'data-annotation-id': a.id },
      h('div', { class: 'hv-annotation-body' },
        h('span', { class: 'hv-annotation-time' }, formatShortDateTime(a.createdAt)),
        a.note ? h('span', { class: 'hv-annotation-note' }, a.note) : null,
        (a.tags || []).length ? h('span', { class: 'hv-tags' }, a.tags.map((tag) => h('span', { class: 'hv-tag' }, tag))) : null),
      h('button', {
        type: 'button', class: 'btn btn-ghost hv-annotation-delete', 'data-testid': 'version-annotation-delete',
        'aria-label': t('version.annotation.deleteLabel', { time: formatShortDateTime(a.createdAt) }),
        onClick: () => call('history_delete_version_annotation', { annotationId: a.id }, t('version.annotation.deleted')),
      }, t('version.annotation.delete')))));

  const addNote = h('input', { id: 'version-annotation-note', class: 'hv-input', type: 'text',
    'data-testid': 'version-annotation-note', placeholder: t('version.annotation.placeholder'),
    'aria-label': t('version.annotation.add') });
  const addTags = h('input', { id: 'version-annotation-tags', class: 'hv-input', type: 'text',
    'data-testid': 'version-annotation-tags', placeholder: t('version.tags.placeholder'),
    'aria-label': t('version.tags.label') });
  const addForm = h('form', { class: 'hv-annotation-add', onSubmit: (e) => {
    e.preventDefault();
    const text = addNote.value.trim();
    const newTags = parseTags(addTags.value);
    if (!text && !newTags.length) { addNote.focus(); return; }
    call('history_append_version_annotation', { note: text, tags: newTags }, t('version.annotation.added'));
  } }, addNote, addTags,
  h('button', { type: 'submit', class: 'btn btn-secondary', 'data-testid': 'version-annotation-add' }, t('version.annotation.add')));

  return h('section', { class: 'hv-section hv-annotate', 'aria-label': t('version.marks.heading') },
    h('h3', { class: 'hv-heading' }, t('version.marks.heading')),
    h('div', { class: 'hv-row' }, pin, h('span', { class: 'hv-hint' }, t('version.pin.hint'))),
    form,
    h('h3', { class: 'hv-heading' }, t('version.annotation.heading')),
    annotations.length ? list : h('p', { class: 'hv-hint', 'data-testid': 'version-annotations-empty' }, t('version.annotation.none')),
    addForm,
    state.problem ? problemBox({ testid: 'version-marks-problem', title: t('version.marks.failed'), reason: state.problem }) : null);
}
