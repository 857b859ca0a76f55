// What the core wrote into a version's record, said in the page's language. The core
// keeps a few fixed sentences in a version (a restore's backup, the restored content,
// a restored copy's first version, the size checks, a merge of two branches), written
// once in one language and some with a version id inside; the page knows them, says its own
// sentence for each, and keeps the ids for the support line alone. A save whose size
// changed sharply from the one before is a large change ("large_change"; the versions
// older programs recorded for the same rule as "risk_checkpoint" carry the rule's older
// sentences and read the same): its label and sentence say which, as information.
import { h } from '../dom.js';
import { t, has, formatDateTime } from '../i18n.js';
import '../texts/history.js';
import '../texts/history_version.js';
import { savedTime } from './history_context.js';
import { reasonSentence } from './history_version_facts.js';

// The core's fixed sentences: the detail kind each stands for, with the version id it
// names when it names one.
const restoredFrom = (m) => ({ sourceId: m[1] || null });
const CORE_DETAILS = [
  ['restoreBackup', /^덮어쓰기 복구 전에 현재 파일을 자동 백업했어요\.$/],
  ['restored', /^작업 파일을 버전\((.*)\)으로 복구했어요\.$/, restoredFrom],
  ['restored', /^Working file restored from version \((.*)\)\.$/, restoredFrom],
  ['restoredCopy', /^복구한 버전\((.*)\)에서 새 파일로 저장했어요\.$/, restoredFrom],
  ['restoredCopy', /^Saved as a new file from recovered version \((.*)\)\.$/, restoredFrom],
  ['emptyFile', /^파일이 비어 저장됐어요\./],
  ['emptyFile', /^파일이 빈 채로 저장됐어요\./],
  ['halved', /^파일 크기가 50% 이상 감소했어요\./],
  ['halved', /^이전 저장보다 훨씬 작아졌어요\./],
  ['largeChange', /^파일 크기가 80% 이상 변경됐어요\./],
  ['largeChange', /^이전 저장보다 훨씬 커졌어요\./],
  // The core names the branches by their ids' Korean titles: the page says it without them.
  ['merged', /^.+의 최신 (?:변경 ".*"을|버전을) .+에 합쳤어요\.$/],
];

// The kind of the core's sentence in `v` ({ kind, sourceId, ... }), or null.
export function coreDetail(v) {
  const text = String(v?.riskDetail ?? '').trim();
  if (!text) return null;
  for (const [kind, pattern, named] of CORE_DETAILS) {
    const m = pattern.exec(text);
    if (m) return { kind, sourceId: null, ...(named ? named(m) : {}) };
  }
  return null;
}

// The shown label of a save reason: the reason's own text in the page's language, else
// the label stored with it (a label someone wrote), else "Other".
export function reasonLabel(reason, storedLabel) {
  const code = String(reason ?? '').trim();
  if (code && has(`history.reason.${code}`)) return t(`history.reason.${code}`);
  const label = String(storedLabel ?? '').trim();
  if (label && label !== '기타' && label !== code) return label;
  return t('history.reason.other');
}

// The short label of `v` (a version, or a recent item, which carries the same
// riskDetail): what a restore made, else its reason's label.
export function versionLabel(v) {
  const detail = coreDetail(v);
  if (detail && has(`version.kind.${detail.kind}`)) return t(`version.kind.${detail.kind}`);
  return reasonLabel(v?.reason, v?.reasonLabel);
}

// The panel's sentence of why `v` is there; `versions` are the ones the page has, to
// name the time of a restored version.
export function versionSentence(v, versions = []) {
  const detail = coreDetail(v);
  if (detail && detail.kind === 'restored') {
    const source = detail.sourceId ? versions.find((x) => x && x.id === detail.sourceId) : null;
    return source ? t('version.why.restoredAt', { time: formatDateTime(savedTime(source)) }) : t('version.why.restored');
  }
  if (detail && has(`version.why.${detail.kind}`)) return t(`version.why.${detail.kind}`);
  return reasonSentence(v);
}

// The line under the sentence: the size check's words, or a text of the core's that
// the page does not know (as it is); none for what the sentence already said.
export function versionDetailText(v) {
  const detail = coreDetail(v);
  if (detail) return has(`version.detail.${detail.kind}`) ? t(`version.detail.${detail.kind}`) : null;
  const text = String(v?.riskDetail ?? '').trim();
  return text || null;
}

// The ids of `v` for support, folded away under a summary.
export function supportLine(v) {
  const detail = coreDetail(v);
  const ids = [t('version.support.version', { id: v.id })];
  if (detail && detail.sourceId) ids.push(t('version.support.source', { id: detail.sourceId }));
  return h('details', { class: 'hv-support', 'data-testid': 'version-support' },
    h('summary', null, t('version.support.summary')),
    h('p', { class: 'hv-hint', 'data-testid': 'version-support-ids' }, ids.join(' · ')));
}
