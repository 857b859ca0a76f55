// What a stored version is, in words: why it was recorded, how it is stored, on which
// branch it lies; and the version record as the edit commands answer it merged into
// the one the timeline loaded.
import { t, has } from '../i18n.js';
import { baseName } from './history_context.js';

const MANIFEST = '.manifest.json';

// The sentence of the version's reason ("You saved the file in its application.").
export function reasonSentence(v) {
  const code = String(v?.reason ?? '').trim();
  if (code && has(`version.reason.${code}`)) return t(`version.reason.${code}`);
  const label = String(v?.reasonLabel ?? '').trim();
  return label ? t('version.reason.otherNamed', { label }) : t('version.reason.other');
}

// How the version's content is kept: "full", "changes", "cloud" or "none".
export function storageKind(v) {
  if (v?.storage?.type === 'cloud' || v?.source === 'cloud') return 'cloud';
  if (v?.source === 'catalog_stub') return 'none';
  const rel = String(v?.snapshotRel ?? '');
  if (v?.commitKind === 'delta' || rel.endsWith(MANIFEST)) return 'changes';
  if (!rel) return 'none';
  return 'full';
}

// Where the version stands with the cloud history: "synced" once it has a cloud
// version id, else its recorded upload state ("pending", "failed"), else none.
export function cloudUploadState(v) {
  if (typeof v?.cloudVersionId === 'string' && v.cloudVersionId.trim() !== '') return 'synced';
  const state = v?.cloudUploadState;
  return state === 'synced' || state === 'pending' || state === 'failed' ? state : null;
}

// Upload failure codes read as the same reason.
const CLOUD_FAILURE_GROUPS = {
  quota_exceeded_after_upload: 'quota_exceeded',
  network_error: 'connection_failed',
  cancelled: 'connection_failed',
  unauthorized: 'signed_out',
  cloud_history_session_replaced: 'signed_out',
  missing_cloud_history_token: 'signed_out',
  missing_cloud_history_access_token: 'signed_out',
  snapshot_not_available: 'snapshot_hash_mismatch',
  snapshot_file_missing: 'snapshot_hash_mismatch',
  manifest_too_large: 'cloud_upload_init_body_too_large',
  response_body_too_large: 'invalid_data',
  cloud_upload_strategy_unsupported: 'invalid_data',
  insecure_url: 'invalid_data',
};

// The version's cloud state in words: in the cloud, waiting, or failed and why (the
// recorded reason's code, before any " — " detail; a service refusal
// "<label>_http_<status>" names its status). None when it has no cloud state.
export function cloudStateText(v) {
  const state = cloudUploadState(v);
  if (!state) return null;
  if (state !== 'failed') return t(`version.cloud.${state}`);
  const reason = typeof v?.cloudUploadError === 'string' ? v.cloudUploadError.trim() : '';
  if (!reason) return t('version.cloud.failed');
  const code = reason.split(' ')[0].split(':')[0];
  const http = /_http_(\d{3})$/.exec(code);
  let why;
  if (http) why = t('version.cloudWhy.http', { status: http[1] });
  else {
    const key = CLOUD_FAILURE_GROUPS[code] || code;
    why = has(`version.cloudWhy.${key}`) ? t(`version.cloudWhy.${key}`) : t('version.cloudWhy.other');
  }
  return t('version.cloud.failedWhy', { why });
}

// The branch's name for people: its title, "main line" for "main", else its id.
export function branchName(branchId, page) {
  const id = branchId || 'main';
  const row = (page?.branches || []).find((b) => b && b.branchId === id);
  const title = row && typeof row.title === 'string' ? row.title.trim() : '';
  if (id === 'main' && (!title || title.toLowerCase() === 'main')) return t('version.branch.main');
  return title || id;
}

// The version that came before `v`: its first parent when the timeline has it (a
// parent may have been deleted since), else the next older one loaded.
export function previousVersionId(v, versions) {
  if (!v) return null;
  const loaded = (id) => versions.some((x) => x && x.id === id);
  const parent = Array.isArray(v.parentIds) ? v.parentIds.find((id) => typeof id === 'string' && loaded(id)) : null;
  if (parent) return parent;
  const at = versions.findIndex((x) => x && x.id === v.id);
  return at >= 0 && at + 1 < versions.length ? versions[at + 1].id : null;
}

// `reply` of history_update_version_meta / the annotation commands over `current`. A
// whole record (it has a time) replaces the fields it carries and clears those the
// core leaves out when empty; the archive's short answer carries only the milestone.
export function mergeVersionReply(current, reply) {
  if (!reply || typeof reply !== 'object') return current;
  if (Number(reply.timestampMs) > 0) {
    const merged = { ...current, ...reply };
    for (const key of ['tags', 'annotations']) if (!(key in reply)) merged[key] = [];
    for (const key of ['milestoneTitle', 'reasonLabel', 'riskDetail', 'savedAtMs']) if (!(key in reply)) delete merged[key];
    if (!('note' in reply)) merged.note = '';
    return merged;
  }
  const merged = { ...current, isMilestone: Boolean(reply.isMilestone) };
  if (reply.milestoneTitle) merged.milestoneTitle = reply.milestoneTitle;
  else delete merged.milestoneTitle;
  return merged;
}

// The name of a restored or opened file from the path the core answers (a WebDAV
// restore answers "WebDAV: <drive> / <remote path>").
export function pathBaseName(path) {
  return baseName(String(path ?? '').replace(/^WebDAV:\s*/, ''));
}

// "<stem> (<word> …)<ext>": the shape of the name a restored copy gets.
export function copyNamePattern(fileName) {
  const name = baseName(fileName);
  const dot = name.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  return `${stem} (${t('version.restore.copyWord')} …)${ext}`;
}
