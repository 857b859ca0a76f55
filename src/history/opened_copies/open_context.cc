/*
 * Ties the copy of a stored version that was last opened to the file it came from, and tells which
 * file a save at some path stands for. Reads go through load_at, which reuses the parsed record
 * while the file keeps its stamp. Changing operations other than open_context_begin start at
 * load_fresh_or_clear, edit their own copy of the record and hand it to write_record, which
 * replaces the whole file. The materialisation flag links the calls: open_context_begin sets it,
 * open_context_note_write uses it up on the first write of the copy, and touch, update_ids and
 * set_branch clear it early.
 */
#include "history/opened_copies/open_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>
#include <vector>

#include "base/file_stamp.h"
#include "base/move_aside.h"
#include "base/stamped_file_cache.h"
#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "core/json_file.h"
#include "history/branches/branch_head_cache.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/file_key.h"
#include "history/location/stable_file_ids.h"
#include "history/opened_copies/save_temp_names.h"
#include "os/folders/private_temp_dir.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

constexpr size_t kIdCut = 8192;
constexpr size_t kPathCut = 262144;
// A write this soon after the open (ms) is the materialisation of the copy itself.
constexpr uint64_t kMaterializationWindowMs = 2500;
// The name test in deletable_copy rests on this prefix and is case-sensitive; a copy named
// otherwise survives open_context_clear.
constexpr std::string_view kCopyPrefix = "KELVON_";

// The wall time in Unix ms, or none while the clock reads before 1970.
std::optional<uint64_t> wall_ms(const Clock& clock) {
  const auto now = clock.wall_now();
  if (now.time_since_epoch().count() < 0) return std::nullopt;
  return unix_ms_from(now);
}

// Falls back to 0 instead of failing, so an operation can still write its record under an unusable
// clock. fresh_at compares no times in that state, so the 0 has no effect until the clock
// recovers.
uint64_t stamp_ms(const Clock& clock) { return wall_ms(clock).value_or(0); }

// Without a usable time nothing can be called expired; this keeps load_fresh_or_clear from
// deleting a record merely because the clock is wrong.
bool fresh_at(const OpenContext& record, const Clock& clock) {
  const auto now = wall_ms(clock);
  return !now || open_context_is_fresh(record, *now);
}

const Clock& clock_of(const AppState& state) { return *state.services->clock; }

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// The size cap comes before parsing, so an oversized file is never parsed, and the field cuts come
// after it, so the record that load_at caches is already cut.
IoResult<OpenContext> load_uncached(const fs::path& data_root) {
  auto bytes = read_file_capped(data_root, kOpenContextRel, kOpenContextMaxBytes);
  if (!bytes.ok()) {
    // Only the size failure is turned into not_found. Other read errors keep their kind, and
    // load_fresh_or_clear passes them on unless they are not_found themselves.
    if (bytes.error().message != "file_too_large") return std::move(bytes).take_failure();
    // The caller gets not_found whether or not the move works; the outcome of the move shows only
    // in the log line, as the new name or an error code.
    if (auto path = resolve_data_path(data_root, kOpenContextRel); path.ok()) {
      auto kept = move_aside(*path, "oversized");
      std::cerr << "[history_store] OpenContext.json over " << kOpenContextMaxBytes << " bytes, moved aside ("
                << (kept.ok() ? kept->filename().string() : io_error_code(kept.error())) << ")" << std::endl;
    }
    return failure(IoError::with_message(IoErrorKind::not_found, std::string(kOpenContextTooLarge)));
  }
  auto record = kit::read_json_text<OpenContext>(*bytes);
  if (!record.ok()) return failure(json_parse_failure(kOpenContextRel, record.error()));
  kit::apply_load_limits(*record);
  return std::move(record).value();
}

// Read several times by every capture (the watcher's classification, the checkpoint's
// decisions, the new version's branch): a record whose file still has the stamp it had
// when it was parsed is not read again. Another process's save replaces the file (a
// new stamp) and a write in place changes its change time, so either is read at the
// next load; only a record that loaded is kept, so a missing, oversized or damaged
// file meets the loader every time. The file is looked at once before the lookup (the
// stamp the lookup compares) and, on a miss where it is there, once after the load.
IoResult<OpenContext> load_at(const fs::path& data_root) {
  // One cache serves every caller in the process. Entries are looked up by the resolved path, so
  // records of different data roots do not mix.
  static StampedFileCache<OpenContext> parsed;
  auto path = resolve_data_path(data_root, kOpenContextRel);
  // Without a resolved path there is no key to look up, so the loader runs and reports the failure
  // itself.
  if (!path.ok()) return load_uncached(data_root);
  const FileStamp before = parsed.stamp_of(*path);
  // No file: nothing to keep, and the loader's own open answers not_found.
  if (before == FileStamp{}) return load_uncached(data_root);
  if (auto kept = parsed.get(*path, before)) return std::move(*kept);
  auto record = load_uncached(data_root);
  // Kept only when the load left the file as it found it.
  if (record.ok() && parsed.stamp_of(*path) == before) parsed.put(*path, before, *record);
  return record;
}

// Leaves the cache in load_at alone: the replaced file has a new stamp, so the next load parses it
// again.
IoStatus write_record(const AppState& state, const OpenContext& record) {
  return write_json_atomic(state.root, kOpenContextRel, record);
}

// The record a changing operation works on: none for no context or an expired one
// (which is cleared first), the load error for any other failure.
IoResult<std::optional<OpenContext>> load_fresh_or_clear(const AppState& state) {
  // The result has two layers: the outer one is a load failure, the inner optional says whether
  // there is a context. Callers must test ok() first, then the optional, before using **loaded.
  auto record = open_context_load(state);
  if (!record.ok()) {
    if (record.error().kind == IoErrorKind::not_found) return std::optional<OpenContext>();
    return std::move(record).take_failure();
  }
  if (!fresh_at(*record, clock_of(state))) {
    (void)open_context_clear(state);
    return std::optional<OpenContext>();
  }
  return std::optional<OpenContext>(std::move(record).value());
}

// The drive must match exactly, but folder and extension of the name do not count: "logo.svg"
// matches a record for "art/logo.png", as both stems are "logo".
bool names_same_file(const OpenContext& record, std::string_view drive_id, std::string_view file_name) {
  return record.drive_id == drive_id && file_stems_equal(file_name, record.file_name);
}

// A non-blank optional text, trimmed and cut to `max_bytes`.
std::optional<std::string> given_text(std::optional<std::string_view> text, size_t max_bytes) {
  if (!text) return std::nullopt;
  // Trimming comes before the cut, so leading white space does not use up the byte limit, and a
  // text of nothing but white space counts as not given.
  const std::string_view t = trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return truncate_utf8_to(t, max_bytes);
}

// The materialised copy the record names, when clearing may delete it: a regular
// file (not a link) named "KELVON_..." directly in the private temporary folder.
std::optional<fs::path> deletable_copy(const OpenContext& record) {
  // Each test that fails, and each file system error, ends in none, so in doubt the copy stays.
  // The name is checked first because that needs no file access.
  const std::string opened = trimmed(record.opened_path);
  if (opened.empty()) return std::nullopt;
  const fs::path copy(opened);
  const std::string name = copy.filename().string();
  if (!is_valid_utf8(name) || !name.starts_with(kCopyPrefix)) return std::nullopt;
  std::error_code ec;
  // The folder is resolved, not the copy itself: resolving the copy would follow a link and judge
  // its target. Resolving both folders lets two spellings of the same place compare equal, for
  // instance when one runs through a linked directory.
  const fs::path folder = fs::canonical(copy.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path temp = fs::canonical(desktop::private_temp_dir_path(), ec);
  if (ec || folder != temp) return std::nullopt;
  // symlink_status looks at the entry itself, so a link in the temporary folder is refused even
  // when its target is a regular file.
  if (!fs::is_regular_file(fs::symlink_status(copy, ec)) || ec) return std::nullopt;
  return copy;
}

// The modification time of a stat result in Unix ms, or none before 1970.
std::optional<uint64_t> mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Parts of a millisecond are dropped: 12 s and 345678901 ns give 12345. The check above is
  // needed because a negative second count would wrap to a huge unsigned value.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// The answer for a write of the opened copy once the flag has been cleared.
bool is_materialization_write(const AppState& state, const OpenContext& record, const fs::path& written) {
  struct stat st;
  if (::stat(written.c_str(), &st) != 0) return true;
  const auto version_size =
      local_history_version_lookup(state.root, record.drive_id, record.file_name, record.opened_from_version_id);
  // A size that differs from the stored version settles the matter however soon the write came. An
  // equal size proves nothing, since an edit can keep the length, so that case goes on to the time
  // test, as does a version whose size is not found.
  if (version_size && *version_size != static_cast<uint64_t>(st.st_size)) return false;
  const auto modified = mtime_ms(st);
  if (!modified) return true;
  // The comparison guards the unsigned subtraction, which would wrap for a file older than the
  // open. With an open at 10000, a modification at 9990 counts as 0 and one at 12500 as 2500, both
  // still materialisation; 12501 is not.
  const uint64_t after_open = *modified > record.opened_at_ms ? *modified - record.opened_at_ms : 0;
  return after_open <= kMaterializationWindowMs;
}

// Equal component by component: "." components and a separator at the end count for
// nothing, repeated separators are one.
bool same_components(const fs::path& a, const fs::path& b) {
  // "/tmp//a/./b/" becomes "/", "tmp", "a", "b"; the separator at the end would otherwise yield an
  // empty component. ".." stays as it is and links are not resolved, so this is a comparison of
  // text without file access.
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p) {
      if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

// Only the last extension goes: "art/logo.final.png" gives "logo.final". A path that ends in "/"
// gives an empty stem, which file_stems_equal refuses. Backslashes are not separators here, unlike
// in path_last_segment.
std::string_view stem_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without this case the last dot, at index 1, would cut the name down to ".".
  if (name == "..") return name;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// A record with a blank drive or file name belongs to no file, so the matching tests answer no
// before they compare paths.
bool names_a_file(const OpenContext& record) {
  return !trim_unicode_whitespace(record.drive_id).empty() && !trim_unicode_whitespace(record.file_name).empty();
}

}  // namespace

// Hands back an expired record as well; the caller has to test freshness.
IoResult<OpenContext> open_context_load(const AppState& state) { return load_at(state.root); }

IoStatus open_context_clear(const AppState& state) {
  // The load must come before the record is deleted, because the path of the copy is stored
  // nowhere else here. When it fails, the copy is skipped and the record file is still removed; an
  // oversized file that the load has just moved aside then counts as already gone.
  if (auto record = open_context_load(state); record.ok()) {
    if (auto copy = deletable_copy(*record)) {
      std::error_code ignored;
      fs::remove(*copy, ignored);
    }
  }
  return open_context_remove_record(state);
}

IoStatus open_context_remove_record(const AppState& state) {
  auto path = resolve_data_path(state.root, kOpenContextRel);
  if (!path.ok()) return std::move(path).take_failure();
  // Accepting ENOENT lets two clears overlap: the one that comes second finds the file gone and
  // still succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return failure(IoError::from_errno(errno));
  return {};
}

IoStatus open_context_begin(const AppState& state, std::string_view drive_id, std::string_view file_name,
                            std::string_view opened_from_version_id, std::string_view opened_path,
                            std::optional<std::string_view> stable_file_id) {
  // The mapped name is used for the stable id, the branch lookup and the record alike, so all
  // three speak of the same file.
  const std::string source_name = source_path_for_kelvo_new_copy(file_name);
  const std::string stable_id = stable_file_id ? trimmed(*stable_file_id) : std::string();
  if (!stable_id.empty()) (void)set_stable_file_id(state.root, drive_id, source_name, stable_id);
  OpenContext record;
  record.drive_id = std::string(drive_id);
  record.file_name = source_name;
  // Both the fresh period and the window in is_materialization_write are counted from this moment.
  record.opened_at_ms = stamp_ms(clock_of(state));
  record.opened_from_version_id = std::string(opened_from_version_id);
  // An empty branch is a valid state of the record; open_context_update_ids can fill it in later,
  // once the file has an active branch.
  record.branch_id = history_active_branch_id(state, drive_id, source_name).value_or("");
  record.opened_path = trimmed(opened_path);
  record.ignore_initial_materialization_write = true;
  record.stable_file_id = stable_id;
  return write_record(state, record);
}

IoResult<bool> open_context_set_opened_path(const AppState& state, std::string_view path) {
  auto loaded = load_fresh_or_clear(state);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  if (!*loaded) return false;
  OpenContext& record = **loaded;
  record.opened_path = truncate_utf8_to(trim_unicode_whitespace(path), kPathCut);
  // Restarts the fresh period and, while the flag is still set, the materialisation window too, so
  // the first write of the new copy is measured from here and not from the original open.
  record.opened_at_ms = stamp_ms(clock_of(state));
  if (auto written = write_record(state, record); !written) return std::move(written).take_failure();
  return true;
}

IoStatus open_context_touch(const AppState& state, std::string_view version_id) {
  auto loaded = load_fresh_or_clear(state);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  // Checked after the load, so an expired record is cleared even when the version id is blank.
  const auto version = given_text(version_id, kIdCut);
  if (!*loaded || !version) return {};
  OpenContext& record = **loaded;
  record.opened_at_ms = stamp_ms(clock_of(state));
  record.opened_from_version_id = *version;
  // From here on open_context_note_write answers false at once, so a save that follows quickly is
  // not mistaken for the materialisation.
  record.ignore_initial_materialization_write = false;
  return write_record(state, record);
}

IoResult<bool> open_context_update_ids(const AppState& state, std::string_view drive_id,
                                       std::string_view file_name, std::string_view version_id,
                                       std::optional<std::string_view> branch_id) {
  auto loaded = load_fresh_or_clear(state);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  if (!*loaded || !names_same_file(**loaded, drive_id, file_name)) return false;
  OpenContext& record = **loaded;
  // A given branch wins, then the one already in the record, then the active branch. With "b1"
  // recorded, passing "b2" stores "b2" and passing nothing keeps "b1"; the active branch is looked
  // up only when both are blank.
  if (auto branch = given_text(branch_id, kIdCut)) {
    record.branch_id = *branch;
  } else if (trim_unicode_whitespace(record.branch_id).empty()) {
    if (auto active = history_active_branch_id(state, drive_id, file_name)) record.branch_id = *active;
  }
  if (auto version = given_text(version_id, kIdCut)) record.opened_from_version_id = *version;
  // The open time is not refreshed, so repeated id updates do not stretch the fresh period.
  record.ignore_initial_materialization_write = false;
  if (auto written = write_record(state, record); !written) return std::move(written).take_failure();
  return true;
}

IoResult<bool> open_context_set_branch(const AppState& state, std::string_view drive_id,
                                       std::string_view file_name, std::string_view branch_id,
                                       std::optional<std::string_view> version_id) {
  auto loaded = load_fresh_or_clear(state);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  if (!*loaded || !names_same_file(**loaded, drive_id, file_name)) return false;
  // Tested after the load and the match, so a call with a blank branch id returns false but may
  // already have cleared an expired record.
  const auto branch = given_text(branch_id, kIdCut);
  if (!branch) return false;
  OpenContext& record = **loaded;
  record.branch_id = *branch;
  if (auto version = given_text(version_id, kIdCut)) record.opened_from_version_id = *version;
  record.opened_at_ms = stamp_ms(clock_of(state));
  record.ignore_initial_materialization_write = false;
  if (auto written = write_record(state, record); !written) return std::move(written).take_failure();
  return true;
}

IoResult<bool> open_context_rename_file(const AppState& state, std::string_view drive_id,
                                        std::string_view old_file_name, std::string_view new_file_name) {
  const std::string old_key = normalize_file_key(old_file_name);
  const std::string new_key = normalize_file_key(new_file_name);
  // Comparing keys instead of the raw names means that two spellings with the same key are no
  // rename.
  if (old_key.empty() || new_key.empty() || old_key == new_key) return false;
  auto loaded = load_fresh_or_clear(state);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  if (!*loaded) return false;
  OpenContext& record = **loaded;
  // The whole key must match here, not just the stem as in names_same_file; otherwise renaming a
  // neighbour that differs only in its extension would take over the record.
  if (record.drive_id != drive_id || record.file_name != old_key) return false;
  record.file_name = new_key;
  record.opened_at_ms = stamp_ms(clock_of(state));
  const fs::path opened(trimmed(record.opened_path));
  const fs::path new_name = fs::path(new_key).filename();
  // With the new key "art/b.png", "/work/a.png" becomes "/work/b.png". A bare "a.png" stays as it
  // is, because it has no folder to put the new name in.
  if (!opened.empty() && !opened.parent_path().empty() && !new_name.empty()) {
    record.opened_path = (opened.parent_path() / new_name).string();
  }
  if (auto written = write_record(state, record); !written) return std::move(written).take_failure();
  return true;
}

IoResult<bool> open_context_note_write(const AppState& state, const fs::path& written) {
  auto loaded = load_fresh_or_clear(state);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  if (!*loaded || !(*loaded)->ignore_initial_materialization_write) return false;
  OpenContext& record = **loaded;
  const std::string opened = trimmed(record.opened_path);
  // The check for an empty path comes first because an empty path and "." both have no components
  // and would compare equal. The second test catches a write that goes through a temporary name
  // beside the copy.
  const bool is_copy = (!opened.empty() && same_components(opened, written)) ||
                       open_context_is_save_temp_of_file(record, written.string(), clock_of(state));
  if (!is_copy) return false;
  // Cleared before the judgement and saved whatever the answer, so one begin excuses at most one
  // matching write. Writes of other files return earlier and leave the flag set.
  record.ignore_initial_materialization_write = false;
  const bool ignore = is_materialization_write(state, record, written);
  // A failed save outweighs the answer: the caller gets the error and the stored flag may still be
  // set.
  if (auto saved = write_record(state, record); !saved) return std::move(saved).take_failure();
  return ignore;
}

// No drive is compared, since the path carries none; the caller learns the drive from the answer.
std::optional<OpenContextTarget> open_context_for_path(const AppState& state, std::string_view path) {
  auto loaded = load_fresh_or_clear(state);
  if (!loaded.ok() || !*loaded) return std::nullopt;
  const OpenContext& record = **loaded;
  if (!file_stems_equal(path, record.file_name) && !is_save_temp_sibling_of(record.file_name, path)) {
    return std::nullopt;
  }
  return OpenContextTarget{record.drive_id, record.file_name, record.opened_from_version_id, record.branch_id};
}

std::optional<std::string> open_context_copy_path_for(const AppState& state, std::string_view drive_id,
                                                      std::string_view file_name, std::string_view version_id,
                                                      bool require_same_version) {
  // Loads directly instead of through load_fresh_or_clear, because asking for the path must not
  // delete an expired record or its copy.
  auto record = open_context_load(state);
  if (!record.ok() || !fresh_at(*record, clock_of(state))) return std::nullopt;
  if (!names_same_file(*record, drive_id, file_name)) return std::nullopt;
  if (require_same_version) {
    const std::string_view opened_from = trim_unicode_whitespace(record->opened_from_version_id);
    // Without the test for an empty id, a record without a version would match a request without
    // one.
    if (opened_from.empty() || opened_from != trim_unicode_whitespace(version_id)) return std::nullopt;
  }
  const std::string opened = trimmed(record->opened_path);
  if (opened.empty()) return std::nullopt;
  std::error_code ec;
  // status follows links, so a link to a regular file passes here although deletable_copy would
  // refuse it.
  if (!fs::is_regular_file(fs::status(opened, ec)) || ec) return std::nullopt;
  if (!is_valid_utf8(fs::path(opened).filename().string())) return std::nullopt;
  // The path can have been changed by open_context_set_opened_path or a rename, so its name is
  // checked against the record's file once more.
  if (!is_save_temp_sibling_of(record->file_name, opened)) return std::nullopt;
  return opened;
}

bool open_context_is_fresh_by(const OpenContext& record, const Clock& clock) { return fresh_at(record, clock); }

bool open_context_matches_opened_path(const OpenContext& record, std::string_view path, const Clock& clock) {
  if (!fresh_at(record, clock) || !names_a_file(record)) return false;
  return paths_equal_normalized(record.opened_path, path);
}

bool open_context_is_save_temp_of_file(const OpenContext& record, std::string_view path, const Clock& clock) {
  if (!fresh_at(record, clock) || !names_a_file(record)) return false;
  // Only the last segment is handed on, so the folder of the path has no say in the answer.
  return is_save_temp_sibling_of(record.file_name, path_last_segment(path));
}

std::optional<OpenContext> open_context_for_document(const fs::path& data_root, const LocalHistory& doc) {
  auto context = load_at(data_root);
  if (!context.ok()) return std::nullopt;
  // Uses the system time, as no application clock is passed in, and leaves a stale record in
  // place.
  if (!open_context_is_fresh(*context, now_ms())) return std::nullopt;
  if (trim_unicode_whitespace(context->drive_id) != trim_unicode_whitespace(doc.drive_id)) return std::nullopt;
  const std::string_view ctx_name = trim_unicode_whitespace(context->file_name);
  const std::string_view doc_name = trim_unicode_whitespace(doc.file_name);
  // Equal names pass first, which also admits names whose stem file_stems_equal refuses, such as
  // one that is not valid UTF-8.
  if (ctx_name != doc_name && !file_stems_equal(ctx_name, doc_name)) return std::nullopt;
  return std::move(context).value();
}

bool version_behind_branch_head(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                std::string_view version_id, std::optional<std::string_view> branch_id) {
  // A blank id would differ from any head and so count as behind; it is answered here before the
  // head is looked up.
  if (trim_unicode_whitespace(version_id).empty()) return false;
  const std::optional<std::string> head = branch_or_file_head(state, drive_id, file_name, branch_id);
  return head && *head != version_id;
}

bool file_stems_equal(std::string_view a, std::string_view b) {
  const std::string_view sa = stem_of(a);
  const std::string_view sb = stem_of(b);
  // Testing one stem for emptiness is enough, as the other must equal it.
  return !sa.empty() && is_valid_utf8(sa) && is_valid_utf8(sb) && sa == sb;
}

bool paths_equal_normalized(std::string_view a, std::string_view b) {
  const std::string ka = normalize_file_key(a);
  // Two texts that both normalise to nothing are not the same path, hence the check for an empty
  // key.
  return !ka.empty() && ka == normalize_file_key(b);
}

// Works on its own copy because the separators are rewritten, and returns a new string because the
// view points into that copy. "a//b//" gives "b"; a path of separators alone gives "".
std::string path_last_segment(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string_view rest(slashed);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const size_t slash = rest.rfind('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

}  // namespace kelvo::history
