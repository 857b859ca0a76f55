// What the parts of the History page share: the file and the version in view, the
// versions the timeline has loaded, and the changes the parts tell each other about.
// One context per mounted page; every part listens through on() and is told to stop
// through the cleanup the page runs when it is left.
//
// A file is always { driveId, fileName } (fileName: the path inside the drive, as the
// core gives it), plus driveName when it is known.
//
// Events (payloads):
//   'file'     the file in view changed (file or null)
//   'version'  the selected version changed (versionId or null)
//   'versions' the timeline loaded or reloaded the file's versions (the version list)
//   'compare'  two versions are to be compared ({ file, leftId, rightId }) or the
//              comparison closed (null)
//   'changed'  an action changed history on disk ({ file, what }); the recent list,
//              the timeline and the panels reload what they show

export function sameFile(a, b) {
  return Boolean(a && b && a.driveId === b.driveId && a.fileName === b.fileName);
}

// The file's name without its folders, for titles.
// The time a version (or a recent item, an archive row) is shown at: when its file was
// saved (savedAtMs), else, for one recorded before that was kept, when it was captured
// (timestampMs, which stays the order of a file's versions).
export function savedTime(v) {
  const saved = Number(v?.savedAtMs);
  return Number.isFinite(saved) && saved > 0 ? saved : v?.timestampMs;
}

export function baseName(fileName) {
  const parts = String(fileName ?? '').split(/[\\/]/);
  return parts[parts.length - 1] || String(fileName ?? '');
}

// The folders of the file inside its drive ("Print/2026" of "Print/2026/poster.png"),
// "" for a file at the top of the drive.
export function folderOf(fileName) {
  const parts = String(fileName ?? '').split(/[\\/]/).filter(Boolean);
  return parts.slice(0, -1).join('/');
}

// The folder as a list shows it beside a name, so that two files of the same name tell
// apart: the innermost folders that fit in `max` characters, "…/" before them when the
// outer ones are left out (the innermost one is always there, however long).
export function shortFolder(fileName, max = 30) {
  const parts = folderOf(fileName).split('/').filter(Boolean);
  if (!parts.length) return '';
  let shown = parts[parts.length - 1];
  let i = parts.length - 2;
  while (i >= 0 && shown.length + parts[i].length + 1 <= max) { shown = `${parts[i]}/${shown}`; i -= 1; }
  return i >= 0 ? `…/${shown}` : shown;
}

export function createHistoryContext(app) {
  const listeners = new Map();
  const hctx = {
    app,              // the shell's page context: navigate(pageId), rerender()
    file: null,
    versionId: null,
    drives: null,     // the drives the page was mounted with (get_drives), or null
    versions: [],     // newest first, as list_local_history_versions_page gives them
    page: null,       // the last version page reply of the file in view (branches, totals)

    // Shows `file` (or nothing) and selects `versionId` when given.
    selectFile(file, versionId = null) {
      const same = sameFile(file, hctx.file);
      if (!same) {
        hctx.file = file ? { ...file } : null;
        hctx.versions = [];
        hctx.page = null;
        emit('file', hctx.file);
      }
      hctx.selectVersion(versionId);
    },

    // Selects a version of the file in view (null: none).
    selectVersion(versionId) {
      if (versionId === hctx.versionId) return;
      hctx.versionId = versionId || null;
      emit('version', hctx.versionId);
    },

    // The timeline reports what it loaded.
    setVersions(versions, page) {
      hctx.versions = Array.isArray(versions) ? versions : [];
      hctx.page = page || null;
      emit('versions', hctx.versions);
    },

    versionById(id) {
      return hctx.versions.find((v) => v && v.id === id) || null;
    },

    // Opens the comparison of two versions of the file in view; compare(null) closes it.
    compare(leftId, rightId) {
      emit('compare', leftId && rightId ? { file: hctx.file, leftId, rightId } : null);
    },

    // Tells every part that history on disk changed (after a restore, an annotation, a
    // capture the core announced, …).
    changed(what, file = hctx.file) {
      emit('changed', { file, what });
    },

    // Subscribes to one event; returns the function that unsubscribes.
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name)?.delete(fn);
    },

    dispose() {
      listeners.clear();
    },
  };

  function emit(name, payload) {
    for (const fn of [...(listeners.get(name) || [])]) {
      try { fn(payload); } catch (e) { console.error(`history ${name} listener`, e); }
    }
  }

  return hctx;
}
