// The search of the History page's archive: versions of every file through the query
// language (words, "phrases", #memo / #tag, date words such as 오늘 or lastweek), files
// by name, and, when asked, only the versions of the period the browser shows (the
// timeline's own search). Each result says what matched: the note, a tag, the
// milestone or the name.

import { invoke } from '../core.js';
import { h, clear } from '../dom.js';
import { t, formatNumber } from '../i18n.js';
import { problemBox } from './parts.js';
import { keyList, focusInside, versionRow, noteLine } from './history_archive_rows.js';

const VERSION_LIMIT = 100;
const VERSION_LIMIT_MAX = 500;
const FILE_LIMIT = 20;
const PAGE_LIMIT = 100;
const MAX_QUERY_BYTES = 8192;

const NOTE_MARKERS = new Set(['#memo', '#메모']);
const TAG_MARKERS = new Set(['#tag', '#tags', '#태그']);
// The date words and forms the core reads as a time range (see the hint).
const DATE_TERM = /^(today|오늘|yesterday|어제|recent|최근|lastweek|지난주|1달전|한달전|지난달|\d+일전|\d+주전|\d+달전|\d{4}(-\d{1,2}(-\d{1,2})?)?)$/;

// The typed line as the core splits it: terms at spaces and tabs, a quotation mark
// opening a phrase that runs to the next one. Returns { words, note, tags, dates }:
// the folded text terms, whether #memo / #tag were asked, whether a date was given.
export function readQuery(text) {
  const terms = [];
  const re = /"([^"]*)"?|[^\s"]+/g;
  let m;
  while ((m = re.exec(String(text))) !== null) {
    const term = (m[1] !== undefined ? m[1] : m[0]).trim();
    if (term) terms.push({ term, quoted: m[1] !== undefined });
  }
  const out = { words: [], note: false, tags: false, dates: false };
  for (const { term, quoted } of terms) {
    const folded = term.normalize('NFC').toLowerCase();
    if (!quoted && DATE_TERM.test(folded)) out.dates = true;
    else if (!quoted && NOTE_MARKERS.has(folded)) out.note = true;
    else if (!quoted && TAG_MARKERS.has(folded)) out.tags = true;
    else out.words.push(folded);
  }
  return out;
}

function fold(text) {
  return String(text || '').normalize('NFC').toLowerCase();
}

// `text` with the first occurrence of `word` marked.
function marked(text, word) {
  const at = word ? fold(text).indexOf(word) : -1;
  if (at < 0 || fold(text).length !== text.length) return [text];
  return [text.slice(0, at), h('mark', null, text.slice(at, at + word.length)), text.slice(at + word.length)];
}

// What to say under a found version: the part of it the query matched.
function matchDetail(row, query) {
  const note = String(row.note || '');
  const tags = Array.isArray(row.tags) ? row.tags.map(String) : [];
  const line = (kind, ...content) => h('span', { class: 'archive-row-match', 'data-testid': 'history-search-match',
    'data-match': kind }, h('span', { class: 'archive-match-kind' }, t(`archive.match.${kind}`)), ' ', ...content);
  for (const word of query.words) {
    const noteText = note.split(/\r?\n/).find((l) => fold(l).includes(word));
    if (noteText) return line('note', ...marked(noteLine(noteText, 120), word));
  }
  for (const word of query.words) {
    const tag = tags.find((tg) => fold(tg).includes(word));
    if (tag) return line('tag', ...marked(`#${tag}`, word));
  }
  for (const word of query.words) {
    if (row.milestoneTitle && fold(row.milestoneTitle).includes(word)) {
      return line('milestone', ...marked(String(row.milestoneTitle), word));
    }
  }
  for (const word of query.words) {
    if (fold(row.fileName).includes(word)) return line('name');
  }
  if (note) return line('note', noteLine(note));
  if (tags.length) return line('tag', tags.map((tg) => `#${tg}`).join(' '));
  return null;
}

function fileDetail(hit) {
  const kind = hit.matchKind === 'note' ? 'note' : 'name';
  return h('span', { class: 'archive-row-match', 'data-testid': 'history-search-match', 'data-match': kind },
    t('archive.fileVersions', { n: formatNumber(hit.versionCount ?? 0) }), kind === 'note' && hit.matchSnippet ? h('span', { class: 'archive-row-note' }, noteLine(hit.matchSnippet)) : null);
}

// Mounts the results into `el`; `onPick(file, versionId)` opens a version.
// Returns { run(text, scope), runTerms(terms), stop() }: `scope` ({ scope, key } of the
// browser, or null) limits the search to that period; runTerms searches terms read
// elsewhere (the everyday-language search).
export function mountArchiveSearch(el, { onPick }) {
  let alive = true;
  let token = 0;

  function section(title, testid, list, more) {
    return h('section', { class: 'archive-results-section', 'data-testid': testid },
      h('h3', { class: 'archive-results-title' }, title), list, more || null);
  }

  async function run(text, scope) {
    const mine = ++token;
    const hadFocus = focusInside(el);
    searchingNow();
    if (new TextEncoder().encode(text).length > MAX_QUERY_BYTES) {
      el.removeAttribute('aria-busy');
      clear(el).append(problemBox({ testid: 'archive-search-problem', title: t('archive.search.failed'),
        reason: 'search_query_too_long' }));
      return;
    }
    const query = readQuery(text);
    const inPeriod = scope ? periodScope(scope) : null;
    const versions = inPeriod ? searchTimeline(query, { periodScope: inPeriod }, 0) : searchAll(text, VERSION_LIMIT);
    const files = query.words.length && !inPeriod ? searchFiles(text) : Promise.resolve(null);
    await present(mine, hadFocus, query, versions, files, inPeriod, scope);
  }

  // The search of terms given one by one (words, and a time window of ms since the
  // epoch whose ends may be null): every word is text, never a date word.
  async function runTerms({ words, fromMs = null, toMs = null }) {
    const mine = ++token;
    const hadFocus = focusInside(el);
    searchingNow();
    const list = (words || []).map((w) => String(w).replace(/"/g, '').trim()).filter(Boolean);
    const query = { words: list.map(fold), note: false, tags: false, dates: fromMs !== null || toMs !== null };
    const quoted = list.map((w) => `"${w}"`).join(' ');
    const versions = query.dates
      ? searchTimeline(query, { filterDateFromMs: fromMs, filterDateToMs: toMs }, 0)
      : searchAll(quoted, VERSION_LIMIT);
    const files = list.length && !query.dates ? searchFiles(list.join(' ')) : Promise.resolve(null);
    await present(mine, hadFocus, query, versions, files, null, null);
  }

  function searchingNow() {
    clear(el).append(h('p', { class: 'archive-loading', 'data-testid': 'archive-searching' }, t('archive.searching')));
    el.setAttribute('aria-busy', 'true');
  }

  function searchFiles(text) {
    return invoke('search_history_files', { query: text, limit: FILE_LIMIT, offset: 0 }).catch((e) => ({ failed: e }));
  }

  async function present(mine, hadFocus, query, versions, files, inPeriod, scope) {
    let found;
    let failure = null;
    try {
      found = await versions;
    } catch (e) {
      failure = e;
    }
    const fileHits = await files;
    if (!alive || mine !== token) return;
    el.removeAttribute('aria-busy');
    clear(el);
    if (failure) {
      el.append(problemBox({ testid: 'archive-search-problem', title: t('archive.search.failed'), reason: failure }));
      return;
    }
    const list = versionSection(found, query, inPeriod, scope);
    el.append(list);
    // While the archive is rebuilt after damage its answers may lack versions: say so.
    if (found.partial || (fileHits && fileHits.partial)) {
      el.append(h('p', { class: 'archive-partial', role: 'status', 'data-testid': 'archive-search-partial' },
        t('archive.search.partial')));
    }
    if (fileHits && fileHits.failed) {
      el.append(problemBox({ testid: 'archive-search-problem', title: t('archive.search.filesFailed'), reason: fileHits.failed }));
    } else if (fileHits && Array.isArray(fileHits.hits) && fileHits.hits.length) {
      el.append(fileSection(fileHits.hits));
    }
    if (hadFocus) el.querySelector('[tabindex="0"]')?.focus();

    function versionSection(page, q, period, sc) {
      const rows = page.rows;
      if (!rows.length) {
        return h('div', { class: 'archive-none', 'data-testid': 'history-search-none' },
          h('p', null, period ? t('archive.search.noneInPeriod') : t('archive.search.none')));
      }
      const items = rows.map((row) => versionRow({ row, testid: 'history-search-result', withDate: true,
        detail: matchDetail(row, q), onPick }));
      let more = null;
      if (page.more) {
        more = h('button', { type: 'button', class: 'btn btn-ghost archive-more', 'data-testid': 'history-search-more',
          onClick: async () => {
            more.disabled = true;
            try {
              const next = await page.more();
              if (!alive || mine !== token) return;
              el.replaceChild(versionSection(next, q, period, sc), el.firstChild);
            } catch (e) {
              more.replaceWith(problemBox({ testid: 'archive-search-problem', title: t('archive.search.failed'), reason: e }));
            }
          } }, t('archive.search.more'));
      }
      // With more to come, or more than the most listed, the count shown is a floor: "{n} or more".
      const key = period ? 'archive.search.versionsIn' : 'archive.search.versions';
      const title = t(more || page.atLeast ? `${key}.more` : key, { n: formatNumber(rows.length) });
      return section(title, 'history-search-versions',
        keyList({ testid: 'history-search-results', label: title, items }), more);
    }
  }

  // One row past the page is asked for, so that the count shown is exact when it can
  // be, and "or more" when more match than the core lists at most.
  async function searchAll(text, limit) {
    const rows = await invoke('search_all_local_versions', { query: text, limit: Math.min(limit + 1, VERSION_LIMIT_MAX) });
    const list = Array.isArray(rows) ? rows.filter((r) => r && typeof r === 'object') : [];
    const beyond = list.length > limit || list.length >= VERSION_LIMIT_MAX;
    const page = { rows: list.slice(0, limit), more: null, atLeast: beyond };
    if (beyond && limit < VERSION_LIMIT_MAX) page.more = () => searchAll(text, VERSION_LIMIT_MAX);
    return page;
  }

  // The timeline's search inside one period or time window (`within`: its periodScope,
  // or filterDateFromMs / filterDateToMs), page after page; a period stands for any
  // date word typed.
  async function searchTimeline(query, within, offset, before = []) {
    const reply = await invoke('timeline_search_versions', { params: {
      query: query.words.join(' '), filterHasNote: query.note, filterHasTags: query.tags,
      ...within, offset, limit: PAGE_LIMIT,
    } });
    const got = Array.isArray(reply?.rows) ? reply.rows.filter((r) => r && typeof r === 'object') : [];
    const rows = [...before, ...got];
    const page = { rows, more: null, partial: reply?.partial === true };
    if (reply?.hasMore) page.more = () => searchTimeline(query, within, offset + got.length, rows);
    return page;
  }

  function fileSection(hits) {
    const items = hits.map((hit) => versionRow({
      row: { driveId: hit.driveId, driveName: hit.driveName, fileName: hit.fileName,
        versionId: hit.latestVersionId || null, timestampMs: hit.lastTimestampMs, savedAtMs: hit.lastSavedAtMs },
      testid: 'history-search-file', withDate: true, detail: fileDetail(hit), onPick,
    }));
    const title = t('archive.search.files', { n: formatNumber(hits.length) });
    return section(title, 'history-search-files', keyList({ testid: 'history-search-file-list', label: title, items }));
  }

  return {
    run,
    runTerms,
    stop() { alive = false; token += 1; },
  };
}

// The browser's period as the timeline search's scope ("month:2026-12").
function periodScope(step) {
  return `${step.scope === 'dayAll' ? 'day' : step.scope}:${step.key}`;
}
