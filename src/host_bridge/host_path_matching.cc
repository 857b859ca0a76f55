/*
 * Decides whether a host application's path belongs to a known document, and turns an absolute
 * path into a drive and relative name. The matching rules compare base names and ignore the
 * folders. The locating code compares whole folder prefixes against the drive registry and lets
 * the stored history settle ties. The stable id lookup and the rebind work on the open-version
 * context, which they read or replace, so both depend on the caller's ordering of context access.
 */
#include "host_bridge/host_path_matching.h"

#include <algorithm>
#include <vector>

#include "archive/version_location.h"
#include "base/text.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"
#include "drives/drive_registry.h"
#include "history/documents/document_get.h"
#include "history/documents/file_key.h"
#include "history/location/stable_file_ids.h"
#include "history/opened_copies/open_context.h"
#include "history/opened_copies/save_temp_names.h"
#include "host_bridge/host_request_helpers.h"

namespace kelvo {

namespace {

// Caps the folder comparisons and also the history reads that follow, since each distinct
// candidate costs one. Two folders a drive make 512 candidates at most.
constexpr size_t kMaxDrivesSearched = 256;

// Empty pieces are skipped, so leading, doubled and trailing slashes do not count as segments:
// "/a//b/" gives "a" and "b". An empty key gives an empty list.
std::vector<std::string> key_segments(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= key.size()) {
    size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) slash = key.size();
    if (slash > start) out.emplace_back(key.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// `depth` is the number of segments in the matching folder. `versions` stays 0 until duplicates
// are gone, because filling it takes a history read.
struct Candidate {
  std::string drive_id;
  std::string file_name;
  size_t depth = 0;
  size_t versions = 0;
};

}  // namespace

// A text holding either kind of slash is returned untouched, so callers cut a path to its base
// name before asking.
std::string strip_open_copy_marker(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return std::string(name);
  }
  return history::source_path_for_kelvo_new_copy(name);
}

bool host_path_matches_file(std::string_view tracked, std::string_view host) {
  if (trim_unicode_whitespace(tracked).empty()) return false;
  const std::string host_name = host_path_base_name(host);
  if (host_name.empty()) return false;
  // The save temporary test needs the name as the host wrote it, so it comes before the marker is
  // stripped.
  if (history::is_save_temp_sibling_of(tracked, host_name)) return true;
  const std::string stripped = strip_open_copy_marker(host_name);
  const std::string tracked_name = host_path_base_name(tracked);
  return !stripped.empty() && !tracked_name.empty() && stripped.size() == tracked_name.size() &&
         ascii_equal_ignoring_case(stripped, tracked_name);
}

bool host_path_is_cloud_open_copy(const history::OpenContext& context, std::string_view host) {
  if (trim_unicode_whitespace(context.drive_id) != archive::kCloudHistoryDriveId) return false;
  if (trim_unicode_whitespace(context.file_name).empty()) return false;
  const std::string host_name = host_path_base_name(host);
  if (host_name.empty()) return false;
  // The prefix is case-sensitive and enough by itself: the rest of the name is not compared with
  // the context's file.
  if (host_name.starts_with("KELVON_")) return true;
  const std::string own = host_path_base_name(context.file_name);
  return !own.empty() && ascii_equal_ignoring_case(host_name, own);
}

std::optional<std::string> stable_file_id_for_document(const AppState& state, std::string_view drive_id,
                                                       std::string_view file_name) {
  // Loading the fresh context clears an expired one, so this lookup can change stored state.
  if (auto context = open_context_load_fresh(state)) {
    const std::string_view id = trim_unicode_whitespace(context->stable_file_id);
    const bool same_file = trim_unicode_whitespace(context->file_name) == trim_unicode_whitespace(file_name) ||
                           history::file_stems_equal(context->file_name, file_name);
    const std::string_view context_drive = trim_unicode_whitespace(context->drive_id);
    // A context on the cloud history's drive passes for whichever drive is asked about. The file
    // name alone then decides whether its id applies.
    const bool same_drive =
        context_drive == trim_unicode_whitespace(drive_id) || context_drive == archive::kCloudHistoryDriveId;
    if (!id.empty() && same_file && same_drive) return std::string(id);
  }
  return history::stable_file_id_get(state.root, drive_id, file_name);
}

Status open_context_rebind_to_host_path(const AppState& state, const history::OpenContext& context,
                                        std::string_view host) {
  const std::string_view stable = trim_unicode_whitespace(context.stable_file_id);
  // A blank id is handed on as none. The view points into `context`, which must stay alive until
  // the call returns.
  std::optional<std::string_view> id;
  if (!stable.empty()) id = stable;
  auto written = history::open_context_begin(state, context.drive_id, context.file_name,
                                             context.opened_from_version_id, host, id);
  if (!written.ok()) return failure(io_error_code(written.error()));
  return {};
}

Result<std::optional<TrackedFile>> locate_tracked_file_by_path(const AppState& state, std::string_view path) {
  if (auto ensured = ensure_drives_file(state.root); !ensured.ok()) return failure(io_error_code(ensured.error()));
  auto drives = load_drives(state.root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));
  const std::string path_key = history::normalize_file_key(path);
  if (path_key.empty()) return std::optional<TrackedFile>{};
  const std::vector<std::string> path_segments = key_segments(path_key);
  // Lower-cased copies serve the comparison alone. The relative name is built from
  // `path_segments`, so its letter case survives.
  std::vector<std::string> lowered_path;
  lowered_path.reserve(path_segments.size());
  for (const std::string& s : path_segments) lowered_path.push_back(to_unicode_lower(s));

  std::vector<Candidate> found;
  const size_t drive_count = std::min(drives->size(), kMaxDrivesSearched);
  for (size_t d = 0; d < drive_count; ++d) {
    const Drive& drive = (*drives)[d];
    std::vector<std::string> folders;
    const std::string local = drive.local_mount_path ? std::string(trim_unicode_whitespace(*drive.local_mount_path)) : "";
    if (!local.empty()) folders.push_back(local);
    if (ascii_lower(drive.type) == "webdav" && drive.system_mount_path) {
      const std::string system(trim_unicode_whitespace(*drive.system_mount_path));
      // Equal texts would search the same folder twice.
      if (!system.empty() && system != local) folders.push_back(system);
    }
    for (const std::string& folder : folders) {
      const std::string folder_key = history::normalize_file_key(folder);
      if (folder_key.empty()) continue;
      const std::vector<std::string> folder_segments = key_segments(folder_key);
      // The path needs at least one segment beyond the folder, since the folder itself is no file:
      // a folder of two segments can match a path of three or more.
      if (folder_segments.empty() || path_segments.size() <= folder_segments.size()) continue;
      bool inside = true;
      for (size_t i = 0; i < folder_segments.size() && inside; ++i) {
        // Whole segments are compared, so a folder ending in "art" does not claim a path that
        // continues with "artwork", as a plain prefix test would.
        inside = to_unicode_lower(folder_segments[i]) == lowered_path[i];
      }
      if (!inside) continue;
      std::string relative;
      bool dotted = false;
      for (size_t i = folder_segments.size(); i < path_segments.size(); ++i) {
        // A ".." after the matched folder could lead out of it again, so the match would prove
        // nothing about where the file lies.
        if (path_segments[i] == "." || path_segments[i] == "..") dotted = true;
        if (!relative.empty()) relative.push_back('/');
        relative += path_segments[i];
      }
      if (dotted) continue;
      found.push_back(Candidate{drive.id, std::move(relative), folder_segments.size(), 0});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.depth > b.depth; });
  std::vector<Candidate> distinct;
  for (Candidate& c : found) {
    // One drive can yield the same name twice, for instance when its two folders differ only in
    // letter case. Dropping the repeat saves a second history read.
    const bool seen = std::any_of(distinct.begin(), distinct.end(), [&](const Candidate& o) {
      return o.drive_id == c.drive_id && o.file_name == c.file_name;
    });
    if (!seen) distinct.push_back(std::move(c));
  }
  if (distinct.empty()) return std::optional<TrackedFile>{};
  for (Candidate& c : distinct) {
    history::LocalHistoryGetOptions options;
    options.resolve_pool_refs = true;
    auto doc = history::local_history_get(state, c.drive_id, c.file_name, options);
    // A history that cannot be read counts as 0 versions instead of ending the search, so a file
    // without history can still be located.
    c.versions = doc.ok() ? doc->versions.size() : 0;
  }
  // With folders "/work" and "/work/art" both holding the path, 3 versions against 0 pick "/work"
  // although it is shallower. At 0 each, "/work/art" wins. The sort is stable, so full ties keep
  // registry order.
  std::stable_sort(distinct.begin(), distinct.end(), [](const Candidate& a, const Candidate& b) {
    if (a.versions != b.versions) return a.versions > b.versions;
    return a.depth > b.depth;
  });
  return std::optional<TrackedFile>(TrackedFile{distinct.front().drive_id, distinct.front().file_name});
}

}  // namespace kelvo
