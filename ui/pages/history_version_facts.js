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
