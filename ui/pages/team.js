// Team: the team projects of the cloud history (team_collab_list_projects) and, for the
// chosen one, its main-line protection, workspace roots, members with their versions,
// activity, reviews (ask for chosen versions, approve or request changes with a
// comment, merge into the main line) and file locks (release, force after a
// confirmation). Every change is one command; the section it changed loads again.

import { invoke } from '../core.js';
import { t, has, formatDateTime } from '../i18n.js';
import { h, clear, icon, visibleName } from '../dom.js';
import { pageHeader, emptyState, errorBox } from './parts.js';
import { errorCode } from '../errors.js';
import '../texts/team.js';

const REVIEW_STATUSES = ['open', 'approved', 'changes_requested', 'merged', 'closed'];

function when(text) {
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? '' : formatDateTime(ms);
}

function reviewStatus(review) {
  if (review.mergedToMainAt) return t('team.review.status.merged');
  const status = review.decision || review.status;
  return REVIEW_STATUSES.includes(status) ? t(`team.review.status.${status}`) : t('team.review.status.other');
}

function button(testid, label, onClick, kind = 'btn-secondary') {
  return h('button', { type: 'button', class: `btn ${kind}`, 'data-testid': testid, onClick }, label);
}

function section(testid, title, ...children) {
  return h('section', { class: 'panel team-section', 'data-testid': testid, 'aria-label': title },
    h('h2', { class: 'section-title' }, title), ...children);
}

// The codes that mean nobody is signed in to the cloud history: the page asks to sign in.
const SIGNED_OUT = new Set(['cloud_history_disabled', 'missing_cloud_history_token',
  'missing_cloud_history_access_token', 'client_share_session_missing']);

export function mount(root, ctx = {}) {
  let alive = true;
  let projects = [];
  let projectId = null;
  let loadError = null;
  let notice = null;  // { kind: 'ok' | 'error', title, reason }
  let view = null;    // what the chosen project's sections show
  let forcing = null; // the lock waiting for its confirmation
  let chosen = new Set();

  const refreshBtn = button('team-refresh', [icon('refresh'), h('span', null, t('team.refresh'))], () => load());
  const body = h('div', { class: 'team-body' });
  root.append(pageHeader({ title: t('team.title'), subtitle: t('team.subtitle'), actions: [refreshBtn] }), body);

  async function settle(promise) {
    try { return { value: await promise }; } catch (reason) { return { reason }; }
  }

  async function load() {
    refreshBtn.disabled = true;
    const listed = await settle(invoke('team_collab_list_projects', {}));
    refreshBtn.disabled = false;
    if (!alive) return;
    loadError = listed.reason || null;
    projects = Array.isArray(listed.value) ? listed.value : [];
    if (!projects.some((p) => p.projectId === projectId)) projectId = projects.length ? projects[0].projectId : null;
    await loadProject();
  }

  async function loadProject() {
    view = null;
    if (projectId) {
      const p = { projectId };
      const [members, activity, reviews, locks] = await Promise.all([
        settle(invoke('team_collab_list_members', p)),
        settle(invoke('team_collab_list_activity', p)),
        settle(invoke('team_collab_list_reviews', p)),
        settle(invoke('team_collab_list_locks', p)),
      ]);
      view = { members, activity, reviews, locks, versions: view && view.versions };
    }
    if (alive) draw();
  }

  // Runs one change; on success says `done` and loads the project again.
  async function change(name, args, done, failed) {
    const result = await settle(invoke(name, args));
    if (!alive) return;
    notice = result.reason ? { kind: 'error', title: failed, reason: result.reason } : { kind: 'ok', title: done };
    forcing = null;
    if (!result.reason) {
      const fresh = await settle(invoke('team_collab_list_projects', {}));
      if (Array.isArray(fresh.value)) projects = fresh.value;
    }
    await loadProject();
  }

  async function showVersions(member) {
    const listed = await settle(invoke('team_collab_list_member_versions', { projectId, userId: member.userId }));
    if (!alive || !view) return;
    view.versions = { userId: member.userId, listed };
    chosen = new Set();
    draw();
  }

  function listOrError(result, testid, failed, emptyText, render) {
    if (result.reason) return errorBox({ testid: `${testid}-error`, title: failed, reason: result.reason });
    const items = Array.isArray(result.value) ? result.value : [];
    if (items.length === 0) return h('p', { class: 'list-meta', 'data-testid': `${testid}-empty` }, emptyText);
    return h('ul', { class: 'team-list', 'data-testid': testid }, items.map(render));
  }

  function protectionSection(project) {
    const box = h('input', { type: 'checkbox', id: 'team-main-protected', 'data-testid': 'team-main-protected',
      checked: Boolean(project.mainProtected),
      onChange: () => change('team_collab_set_main_protected', { projectId, mainProtected: box.checked },
        box.checked ? t('team.protect.on') : t('team.protect.off'), t('team.protect.failed')) });
    const roots = h('textarea', { id: 'team-roots', 'data-testid': 'team-roots', rows: 3,
      'aria-label': t('team.roots.label') }, (project.workspaceRoots || []).join('\n'));
    const save = button('team-roots-save', t('team.roots.save'), () => {
      const list = roots.value.split('\n').map((line) => line.trim()).filter(Boolean);
      change('team_collab_set_workspace_roots', { projectId, workspaceRoots: list }, t('team.roots.saved'),
        t('team.roots.failed'));
    });
    return section('team-settings', t('team.settings'),
      h('label', { class: 'check-row', for: 'team-main-protected' }, box, h('span', null, t('team.protect.label'))),
      h('label', { class: 'field-label', for: 'team-roots' }, t('team.roots.label')),
      h('p', { class: 'field-hint' }, t('team.roots.hint')), roots, h('div', { class: 'form-actions' }, save));
  }

  function membersSection() {
    const list = listOrError(view.members, 'team-members', t('team.members.failed'), t('team.members.empty'),
      (m) => h('li', { class: 'team-row', 'data-testid': 'team-member' },
        h('span', { class: 'team-name' }, visibleName(m.email || m.userId)),
        h('span', { class: 'team-meta' }, has(`team.role.${m.role}`) ? t(`team.role.${m.role}`) : t('team.role.other')),
        button('team-member-versions', t('team.members.versions'), () => showVersions(m))));
    return section('team-members-section', t('team.members'), list, versionsBlock());
  }

  function versionsBlock() {
    if (!view.versions) return null;
    const { listed } = view.versions;
    if (listed.reason) return errorBox({ testid: 'team-versions-error', title: t('team.versions.failed'), reason: listed.reason });
    const items = (listed.value && Array.isArray(listed.value.items)) ? listed.value.items : [];
    const idOf = (item, i) => String(item.versionId || item.id || `#${i + 1}`);
    const message = h('input', { type: 'text', id: 'team-review-message', 'data-testid': 'team-review-message',
      'aria-label': t('team.review.message') });
    const ask = button('team-review-ask', t('team.review.ask'), () => change('team_collab_create_review',
      { projectId, versionIds: [...chosen], message: message.value || null },
      t('team.review.asked'), t('team.review.askFailed')), 'btn-primary');
    ask.disabled = chosen.size === 0;
    return h('div', { class: 'team-versions', 'data-testid': 'team-versions' },
      h('p', { class: 'list-meta' }, t('team.versions.count', { n: items.length })),
      h('ul', { class: 'team-list' }, items.map((item, i) => {
        const id = idOf(item, i);
        const box = h('input', { type: 'checkbox', 'data-testid': 'team-version-pick', 'aria-label': t('team.versions.pick'),
          onChange: () => { if (box.checked) chosen.add(id); else chosen.delete(id); ask.disabled = chosen.size === 0; } });
        return h('li', { class: 'team-row' }, box,
          h('span', { class: 'team-name' }, item.createdAt ? when(item.createdAt) : t('team.versions.one', { n: i + 1 })));
      })),
      h('label', { class: 'field-label', for: 'team-review-message' }, t('team.review.message')), message,
      h('div', { class: 'form-actions' }, ask));
  }

  function reviewRow(review) {
    const comment = h('input', { type: 'text', 'data-testid': 'team-review-comment',
      'aria-label': t('team.review.comment'), placeholder: t('team.review.comment') });
    const respond = (decision, done) => change('team_collab_respond_review',
      { projectId, reviewId: review.reviewId, decision, comment: comment.value || null }, done, t('team.review.respondFailed'));
    const open = !review.mergedToMainAt && !review.decision && review.status === 'open';
    const approved = !review.mergedToMainAt && (review.decision === 'approved' || review.status === 'approved');
    return h('li', { class: 'team-row team-review', 'data-testid': 'team-review', 'data-status': review.status },
      h('span', { class: 'team-name' }, review.message ? visibleName(review.message) : t('team.review.untitled')),
      h('span', { class: 'team-meta', 'data-testid': 'team-review-status' }, reviewStatus(review)),
      h('span', { class: 'team-meta' }, t('team.review.versions', { n: (review.versionIds || []).length })),
      open ? comment : null,
      open ? button('team-review-approve', t('team.review.approve'), () => respond('approved', t('team.review.approved')), 'btn-primary') : null,
      open ? button('team-review-changes', t('team.review.changes'), () => respond('changes_requested', t('team.review.changesAsked'))) : null,
      approved ? button('team-review-merge', t('team.review.merge'), () => change('team_collab_merge_review_to_main',
        { projectId, reviewId: review.reviewId }, t('team.review.merged'), t('team.review.mergeFailed')), 'btn-primary') : null);
  }

  function lockRow(lock) {
    const release = button('team-lock-release', t('team.locks.release'), () => change('team_collab_release_lock',
      { stableFileId: lock.stableFileId }, t('team.locks.released'), t('team.locks.failed')));
    const force = button('team-lock-force', t('team.locks.force'), () => { forcing = lock.stableFileId; notice = null; draw(); },
      'btn-danger-ghost');
    const rows = [h('span', { class: 'team-name' }, t('team.locks.heldBy', { who: visibleName(lock.holderUserId) })),
      h('span', { class: 'team-meta' }, t('team.locks.until', { when: when(lock.expiresAt) })), release, force];
    if (forcing === lock.stableFileId) {
      const yes = button('team-lock-force-confirm', t('team.locks.forceYes'), () => change('team_collab_force_release_lock',
        { projectId, stableFileId: lock.stableFileId }, t('team.locks.released'), t('team.locks.failed')), 'btn-danger');
      const no = button('team-lock-force-cancel', t('common.cancel'), () => { forcing = null; draw(); }, 'btn-ghost');
      rows.push(h('div', { class: 'confirm-bar', role: 'alertdialog', 'data-testid': 'team-lock-force-bar' },
        icon('alert'), h('span', { class: 'confirm-text' }, t('team.locks.forceAsk')), h('div', { class: 'confirm-actions' }, no, yes)));
    }
    return h('li', { class: 'team-row', 'data-testid': 'team-lock' }, ...rows);
  }

  function activityRow(event) {
    return h('li', { class: 'team-row', 'data-testid': 'team-activity-item' },
      h('span', { class: 'team-name' }, t('team.activity.by', { who: visibleName(event.userId) })),
      h('span', { class: 'team-meta' }, when(event.createdAt)));
  }

  function draw() {
    clear(body);
    if (notice) {
      body.append(notice.kind === 'ok'
        ? h('p', { class: 'status-line', 'data-state': 'ok', 'data-testid': 'team-status', role: 'status' }, notice.title)
        : errorBox({ testid: 'team-change-error', title: notice.title, reason: notice.reason }));
    }
    if (loadError && SIGNED_OUT.has(errorCode(loadError))) {
      body.append(h('section', { class: 'panel panel--fill' }, emptyState({ testid: 'team-signed-out', iconName: 'team',
        title: t('team.signedOut.title'), body: t('team.signedOut.body'),
        action: button('team-sign-in', t('team.signedOut.open'), () => ctx.navigate?.('settings'), 'btn-primary') })));
      return;
    }
    if (loadError) {
      body.append(errorBox({ testid: 'team-error', title: t('team.loadError'), reason: loadError }));
      return;
    }
    if (projects.length === 0) {
      body.append(h('section', { class: 'panel panel--fill' }, emptyState({ testid: 'team-empty', iconName: 'team',
        title: t('team.empty.title'), body: t('team.empty.body') })));
      return;
    }
    const picker = h('select', { id: 'team-project', 'data-testid': 'team-project',
      onChange: () => { projectId = picker.value; notice = null; loadProject(); } },
    projects.map((p) => h('option', { value: p.projectId, selected: p.projectId === projectId }, visibleName(p.name))));
    body.append(h('div', { class: 'field-row' }, h('label', { class: 'field-label', for: 'team-project' }, t('team.project')), picker));
    const project = projects.find((p) => p.projectId === projectId);
    if (!project || !view) return;
    body.append(
      protectionSection(project),
      section('team-reviews-section', t('team.reviews'),
        listOrError(view.reviews, 'team-reviews', t('team.reviews.failed'), t('team.reviews.empty'), reviewRow)),
      section('team-locks-section', t('team.locks'),
        listOrError(view.locks, 'team-locks', t('team.locks.loadFailed'), t('team.locks.empty'), lockRow)),
      membersSection(),
      section('team-activity-section', t('team.activity'),
        listOrError(view.activity, 'team-activity', t('team.activity.failed'), t('team.activity.empty'), activityRow)));
  }

  load();
  return () => { alive = false; };
}
