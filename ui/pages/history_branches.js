// A file's branches: the active one, switching, creating, renaming, deleting, merging.
// A branch is a line of versions that starts at one version of the file; the saves made
// while it is active go on it. Switching does not change the file on disk.
//
// Folded, the part is one line (the branch worked on and how many there are) with a
// button that opens the whole list, so that the timeline below keeps the room; open or
// folded stays as the user left it while the program runs.
import { invoke } from '../core.js';
import { h, clear } from '../dom.js';
import { t, formatShortDateTime, formatNumber } from '../i18n.js';
import '../texts/history_branches.js';
import { problemBox } from './parts.js';
import { sameFile, savedTime } from './history_context.js';

// The id as the core compares it: trimmed; "main" for none, blank and "main" in any case.
export function normalizeBranchId(id) {
  const trimmed = String(id ?? '').trim();
  return trimmed === '' || trimmed.toLowerCase() === 'main' ? 'main' : trimmed;
}

// The name people see: the branch's own title, else one made from its id. The main
// line has its name in the page's language (a title that only repeats "main" is none).
export function branchTitle(branch) {
  const title = String(branch?.title ?? '').trim();
  const id = normalizeBranchId(branch?.branchId);
  if (id === 'main' && (!title || title.toLowerCase() === 'main')) return t('branch.main');
  if (title) return title;
  if (id.startsWith('take/')) {
    const rest = id.slice(5).trim();
    if (/^\d{10,}$/.test(rest)) return t('branch.takeAt', { time: formatShortDateTime(Number(rest)) });
    return rest ? `${t('branch.take')} ${rest}` : t('branch.take');
  }
  if (id.startsWith('experiment/')) {
    const rest = id.slice(11).trim();
    return rest ? t('branch.experimentNamed', { name: rest }) : t('branch.experiment');
  }
  return id;
}

// The branch table of a version page, "main" first and always there.
function branchesOf(page) {
  const list = Array.isArray(page?.branches) ? page.branches.filter((b) => b && typeof b === 'object') : [];
  const main = list.filter((b) => normalizeBranchId(b.branchId) === 'main');
  const others = list.filter((b) => normalizeBranchId(b.branchId) !== 'main');
  return [main[0] || { branchId: 'main', branchType: 'main' }, ...others];
}

// How many of the loaded versions sit on each branch (versions without one are on main).
function versionCounts(versions) {
  const counts = new Map();
  for (const v of versions || []) {
    const id = normalizeBranchId(v?.branchId);
    counts.set(id, (counts.get(id) || 0) + 1);
  }
  return counts;
}

// Whether the list is open; the same for every file and every visit of the page.
let listOpen = false;

export function mountBranches(el, hctx) {
  let alive = true;
  // form: null | {kind: 'create', name, switchTo} | {kind: 'rename', id, title, note}
  //       | {kind: 'delete', id} | {kind: 'merge', id} | {kind: 'main'}
  let form = null;
  let focusForm = false;
  let busy = false;
  let notice = null;  // {text} or {title, reason}
  const root = h('section', {
    class: 'history-branches', 'data-testid': 'history-branches', 'aria-labelledby': 'history-branches-title',
  });
  el.append(root);

  function page() {
    return hctx.page && hctx.file ? hctx.page : null;
  }

  function activeId() {
    return normalizeBranchId(page()?.activeBranchId);
  }

  function findBranch(id) {
    return branchesOf(page()).find((b) => normalizeBranchId(b.branchId) === id) || null;
  }

  function countText(id, counts) {
    const p = page();
    const onlyMain = branchesOf(p).length === 1;
    const n = onlyMain && Number.isFinite(p?.totalVersions) ? p.totalVersions : (counts.get(id) || 0);
    if (!n) return t('branch.countNone');
    if (p?.hasMore && !onlyMain) return t('branch.countMore', { n: formatNumber(n) });
    if (n === 1) return t('branch.countOne');
    return t('branch.count', { n: formatNumber(n) });
  }

  // Opens a form below the list or an item; `opener` is the key of the button that opened
  // it, which gets the focus back when the form is left.
  function open(next, opener) {
    form = { ...next, opener };
    focusForm = true;
    notice = null;
    draw();
  }

  function closeForm() {
    const back = form?.opener;
    form = null;
    draw();
    if (back) root.querySelector(`[data-key="${CSS.escape(back)}"]`)?.focus();
  }

  // Runs one branch command; afterwards the timeline reloads and the list follows.
  async function act(work, okText, errorTitle) {
    if (busy) return;
    busy = true;
    notice = null;
    draw();
    const file = hctx.file;
    // Where the focus goes back to: the button that opened the form, else the one pressed.
    const back = form?.opener || document.activeElement?.getAttribute?.('data-key');
    try {
      await work(file);
      form = null;
      notice = { text: okText() };
    } catch (e) {
      notice = { title: errorTitle, reason: e };
    } finally {
      busy = false;
      if (alive) draw();
    }
    if (alive && !form && back) root.querySelector(`[data-key="${CSS.escape(back)}"]`)?.focus();
    // Also after a failure: a creation whose title did not save has still made the branch.
    if (alive && sameFile(file, hctx.file)) hctx.changed('branch', file);
  }

  function createBranch() {
    const name = form.name.trim();
    if (!name) {
      notice = { text: t('branch.create.nameMissing'), invalid: true };
      draw();
      return;
    }
    const fromVersionId = hctx.versionId;
    const switchActive = Boolean(form.switchTo);
    act(async (file) => {
      const made = await invoke('history_create_branch', {
        driveId: file.driveId, fileName: file.fileName, fromVersionId, branchId: null, switchActive,
      });
      await invoke('history_update_branch_meta', {
        driveId: file.driveId, fileName: file.fileName, branchId: made.branchId, title: name, note: null,
      });
    }, () => t(switchActive ? 'branch.createdSwitched' : 'branch.created', { name }), t('branch.createError'));
  }

  function switchTo(branch) {
    const name = branchTitle(branch);
    act((file) => invoke('history_set_active_branch', {
      driveId: file.driveId, fileName: file.fileName, branchId: branch.branchId,
    }), () => t('branch.switched', { name }), t('branch.switchError'));
  }

  function saveMeta(branch) {
    const title = form.title.trim();
    const note = form.note.trim();
    act((file) => invoke('history_update_branch_meta', {
      driveId: file.driveId, fileName: file.fileName, branchId: branch.branchId,
      title: title || null, note: note || null,
    }), () => t('branch.renamed', { name: title || branchTitle({ branchId: branch.branchId }) }),
    t('branch.renameError'));
  }

  function deleteBranch(branch) {
    const name = branchTitle(branch);
    act((file) => invoke('history_delete_branch', {
      driveId: file.driveId, fileName: file.fileName, branchId: branch.branchId,
    }), () => t('branch.deleted', { name }), t('branch.deleteError'));
  }

  function mergeBranch(branch) {
    const source = branchTitle(branch);
    const target = branchTitle(findBranch(activeId()));
    act((file) => invoke('history_merge_branch', {
      driveId: file.driveId, fileName: file.fileName, sourceBranchId: branch.branchId,
    }), () => t('branch.merged', { source, target }), t('branch.mergeError'));
  }

  // A button; `key` tells it apart from the same button of another branch, so that focus
  // comes back to it when the list is drawn again.
  function labelled(testid, label, onClick, kind = 'btn-secondary', key = testid) {
    return h('button', { type: 'button', class: `btn ${kind} branch-btn`, 'data-testid': testid,
      'data-key': key, disabled: busy, onClick }, label);
  }

  // Escape leaves an open form.
  function escapable(node) {
    node.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !busy) { e.stopPropagation(); closeForm(); }
    });
    return node;
  }

  function confirmBox(testid, text, confirmLabel, onConfirm, danger) {
    return escapable(h('div', { class: 'branch-form branch-confirm', role: 'group', 'data-testid': `${testid}-box` },
      h('p', { class: 'branch-form-text', 'data-testid': `${testid}-explain` }, text),
      h('div', { class: 'branch-form-actions' },
        labelled(`${testid}-confirm`, confirmLabel, onConfirm, danger ? 'btn-danger' : 'btn-primary'),
        labelled(`${testid}-cancel`, t('branch.cancel'), closeForm))));
  }

  function renameForm(branch) {
    const titleInput = h('input', { class: 'input branch-input', id: 'branch-rename-title', type: 'text',
      'data-testid': 'branch-rename-title', 'data-key': 'branch-rename-title', maxlength: '200', value: form.title,
      onInput: (e) => { form.title = e.target.value; } });
    const noteInput = h('textarea', { class: 'input branch-note-input', id: 'branch-rename-note', rows: '2',
      'data-testid': 'branch-rename-note', 'data-key': 'branch-rename-note', maxlength: '2000',
      onInput: (e) => { form.note = e.target.value; } });
    noteInput.value = form.note;
    titleInput.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); saveMeta(branch); } });
    return escapable(h('div', { class: 'branch-form', role: 'group', 'data-testid': 'branch-rename-box' },
      h('label', { class: 'branch-label', for: 'branch-rename-title' }, t('branch.rename.titleLabel')), titleInput,
      h('label', { class: 'branch-label', for: 'branch-rename-note' }, t('branch.rename.noteLabel')), noteInput,
      h('div', { class: 'branch-form-actions' },
        labelled('branch-rename-save', t('branch.rename.save'), () => saveMeta(branch), 'btn-primary'),
        labelled('branch-rename-cancel', t('branch.cancel'), closeForm))));
  }

  function createForm() {
    const version = hctx.versionById(hctx.versionId);
    const nameInput = h('input', { class: 'input branch-input', id: 'branch-create-name', type: 'text',
      'data-testid': 'branch-create-name', 'data-key': 'branch-create-name', maxlength: '200', value: form.name,
      onInput: (e) => { form.name = e.target.value; } });
    nameInput.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); createBranch(); } });
    const switchBox = h('input', { type: 'checkbox', id: 'branch-create-switch', 'data-testid': 'branch-create-switch', 'data-key': 'branch-create-switch',
      checked: form.switchTo, onChange: (e) => { form.switchTo = e.target.checked; } });
    return escapable(h('div', { class: 'branch-form', role: 'group', 'data-testid': 'branch-create-box' },
      h('p', { class: 'branch-form-text', 'data-testid': 'branch-create-explain' },
        t('branch.create.from', { time: version ? formatShortDateTime(savedTime(version)) : '' })),
      h('label', { class: 'branch-label', for: 'branch-create-name' }, t('branch.create.nameLabel')), nameInput,
      h('label', { class: 'branch-check', for: 'branch-create-switch' }, switchBox,
        h('span', null, t('branch.create.switchLabel'))),
      h('div', { class: 'branch-form-actions' },
        labelled('branch-create-confirm', t('branch.create.confirm'), createBranch, 'btn-primary'),
        labelled('branch-create-cancel', t('branch.cancel'), closeForm))));
  }

  function item(branch, counts) {
    const id = normalizeBranchId(branch.branchId);
    const isActive = id === activeId();
    const isMain = id === 'main';
    const name = branchTitle(branch);
    const base = branch.baseVersionId && !isMain ? hctx.versionById(branch.baseVersionId) : null;
    const actions = [];
    if (!isActive) actions.push(labelled('branch-switch', t('branch.switch'), () => switchTo(branch), 'btn-primary', `switch:${id}`));
    actions.push(labelled('branch-rename', t('branch.rename'), () => open({
      kind: 'rename', id, title: String(branch.title ?? ''), note: String(branch.note ?? ''),
    }, `rename:${id}`), 'btn-secondary', `rename:${id}`));
    if (!isActive) actions.push(labelled('branch-merge', t('branch.merge'), () => open({ kind: 'merge', id }, `merge:${id}`), 'btn-secondary', `merge:${id}`));
    actions.push(labelled('branch-delete', t('branch.delete'),
      () => open(isMain ? { kind: 'main' } : { kind: 'delete', id }, `delete:${id}`), 'btn-danger-ghost', `delete:${id}`));

    let below = null;
    if (form && form.id === id && form.kind === 'rename') below = renameForm(branch);
    if (form && form.id === id && form.kind === 'delete') {
      below = confirmBox('branch-delete', t('branch.delete.explain', { name }),
        t('branch.delete.confirm'), () => deleteBranch(branch), true);
    }
    if (form && form.id === id && form.kind === 'merge') {
      below = confirmBox('branch-merge', t('branch.merge.explain', { source: name, target: branchTitle(findBranch(activeId())) }),
        t('branch.merge.confirm'), () => mergeBranch(branch), false);
    }
    if (form && form.kind === 'main' && isMain) {
      below = escapable(h('p', { class: 'branch-form branch-main-note', role: 'note', tabindex: '-1',
        'data-testid': 'branch-delete-main' }, t('branch.delete.main')));
    }
    return h('li', {
      class: `branch-item${isActive ? ' is-active' : ''}`, 'data-testid': 'branch-item',
      'data-branch-id': branch.branchId, 'aria-current': isActive ? 'true' : null,
    },
    h('div', { class: 'branch-row' },
      h('div', { class: 'branch-text' },
        h('span', { class: 'branch-name', 'data-testid': 'branch-title' }, name),
        isActive ? h('span', { class: 'branch-badge', 'data-testid': 'branch-active' }, t('branch.active')) : null,
        h('span', { class: 'branch-count', 'data-testid': 'branch-count' }, countText(id, counts)),
        base ? h('span', { class: 'branch-base' }, t('branch.from', { time: formatShortDateTime(savedTime(base)) })) : null,
        branch.note ? h('p', { class: 'branch-note', 'data-testid': 'branch-note' }, branch.note) : null),
      h('div', { class: 'branch-actions' }, actions)),
    below);
  }

  // The folded line: the branch worked on, and how many the file has.
  function foldedSummary(p) {
    if (!p) return h('span', { class: 'branch-summary' }, t('branch.loading'));
    const count = branchesOf(p).length;
    const active = findBranch(activeId());
    const name = branchTitle(active || { branchId: 'main' });
    // The branch worked on as a chip; its whole sentence in the tooltip.
    return h('span', { class: 'branch-summary', 'data-testid': 'branch-summary' },
      h('span', { class: 'branch-badge branch-summary-active', 'data-tip': t('branch.folded.active', { name }) }, name),
      h('span', { class: 'branch-summary-count' }, count === 1 ? t('branch.folded.countOne') : t('branch.folded.count', { n: formatNumber(count) })));
  }

  function draw() {
    if (!alive) return;
    const focused = document.activeElement && root.contains(document.activeElement)
      ? document.activeElement.getAttribute('data-key') : null;
    clear(root);
    root.setAttribute('aria-busy', busy ? 'true' : 'false');
    const p = page();
    root.hidden = !hctx.file;
    if (!hctx.file) return;
    root.classList.toggle('is-folded', !listOpen);
    root.append(h('div', { class: 'branch-head' },
      h('h2', { class: 'branch-heading', id: 'history-branches-title' }, t('branch.title')),
      listOpen ? null : foldedSummary(p),
      h('button', { type: 'button', class: 'btn btn-ghost branch-btn branch-toggle', 'data-testid': 'history-branches-toggle',
        'data-key': 'branch-toggle', 'aria-expanded': listOpen ? 'true' : 'false', 'aria-controls': 'history-branches-list',
        onClick: () => { listOpen = !listOpen; if (!listOpen) { form = null; notice = null; } draw(); } },
      t(listOpen ? 'branch.fold' : 'branch.unfold'))));
    if (!listOpen) return;
    root.append(h('p', { class: 'branch-explain', 'data-testid': 'branch-explain' }, t('branch.explain')));
    if (!p) {
      root.append(h('p', { class: 'branch-loading' }, t('branch.loading')));
      return;
    }
    const counts = versionCounts(hctx.versions);
    root.append(h('ul', { class: 'branch-list', id: 'history-branches-list', 'aria-label': t('branch.listLabel') },
      branchesOf(p).map((b) => item(b, counts))));

    const canCreate = Boolean(hctx.versionId && hctx.versionById(hctx.versionId));
    const createButton = labelled('branch-create', t('branch.create'), () => open({
      kind: 'create', name: t('branch.create.defaultName', { n: branchesOf(p).length }), switchTo: true,
    }, 'branch-create'));
    createButton.disabled = busy || !canCreate;
    if (!canCreate) createButton.setAttribute('aria-describedby', 'branch-create-need');
    root.append(h('div', { class: 'branch-foot' }, createButton,
      canCreate ? null : h('span', { class: 'branch-hint', id: 'branch-create-need' }, t('branch.create.needVersion'))));
    if (form && form.kind === 'create') root.append(createForm());

    if (notice && notice.reason !== undefined) {
      root.append(problemBox({ testid: 'branch-problem', title: notice.title, reason: notice.reason }));
    } else if (notice) {
      root.append(h('p', { class: `branch-result${notice.invalid ? ' is-invalid' : ''}`, role: 'status',
        'data-testid': 'branch-result' }, notice.text));
    }

    if (focusForm) {
      focusForm = false;
      const target = root.querySelector('.branch-form input, .branch-form [data-testid$="-cancel"], .branch-main-note');
      if (target) target.focus();
    } else if (focused) {
      root.querySelector(`[data-key="${CSS.escape(focused)}"]`)?.focus();
    }
  }

  const offs = [
    hctx.on('versions', () => draw()),
    hctx.on('version', () => draw()),
    hctx.on('file', () => { form = null; notice = null; draw(); }),
  ];
  draw();

  return () => {
    alive = false;
    for (const off of offs) off();
  };
}
