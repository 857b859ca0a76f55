#include "history/index/history_index_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "settings/app_preferences.h"
#include "core/data_files.h"
#include "base/clock.h"
#include "core/data_paths.h"
#include "core/history_root.h"
#include "base/move_aside.h"
#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"
#include "history/index/history_damage_notice_file.h"
#include "drives/drive_registry_rebuild.h"
#include "history/index/history_index_lock.h"
#include "history/index/history_index_parse_cache.h"
#include "history/index/history_index_rebuild.h"
#include "history/index/recent_item_upkeep.h"
#include "history/versions/save_reasons.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLiveGuardRel = "History/live_guard";

IoError invalid_json() { return IoError::with_message(IoErrorKind::invalid_data, "invalid_json"); }

std::shared_ptr<const HistoryIndex> shared_index(HistoryIndex index) {
  return std::make_shared<const HistoryIndex>(std::move(index));
}

// The index that takes the place of one set aside (`backup`): the default with the
// recent items made again from the history documents, written when the damaged file
// was kept aside (so it is never written over), with the stable safety when items were
// found.
HistoryIndex rebuilt_after_set_aside(const fs::path& data_root, const IoResult<fs::path>& backup) {
  HistoryIndex index = history_index_default(now_ms());
  const size_t added = history_index_add_document_versions(data_root, index);
  if (added > 0) index.safety = safety_status_after_save("saved", index.safety.last_updated_ms);
  std::cerr << "history_index.json rebuilt from the history documents (" << added << " recent)" << std::endl;
  if (backup.ok()) (void)history_index_json_write(data_root, index);
  history_index_normalize(index);
  return index;
}

// The first HistoryIndex of `content`, whatever follows it.
kelvo::Result<HistoryIndex, std::string> parse_first_root(std::string_view content) {
  try {
    kit::TextSource src(content);
    HistoryIndex out{};
    kit::read_value(src, out);
    return out;
  } catch (kit::ReadError& e) {
    return failure(std::move(e.message));
  }
}

// The backup's file name for the log line.
std::string backup_name(const IoResult<fs::path>& backup, std::string_view fallback) {
  return backup.ok() ? backup->filename().string() : std::string(fallback);
}

// True when `inner`, canonical, lies strictly inside the canonical `root`.
bool strictly_inside(const fs::path& inner, const fs::path& root) {
  std::error_code ec;
  const fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  auto ri = r.begin();
  auto ii = inner.begin();
  for (; ri != r.end(); ++ri, ++ii) {
    if (ii == inner.end() || *ii != *ri) return false;
  }
  return ii != inner.end();
}

// The slot folder of a stored slot, when it may be deleted (see the header).
std::optional<fs::path> deletable_slot_root(const fs::path& data_root, const std::string& stored) {
  const fs::path slot(stored);
  if (stored.empty() || !slot.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(slot, ec);
  if (ec || !fs::is_directory(st)) return std::nullopt;  // missing, a link or not a folder
  const fs::path canonical = fs::canonical(slot, ec);
  if (ec) return std::nullopt;
  if (auto live_guard = resolve_data_path(data_root, kLiveGuardRel);
      live_guard.ok() && strictly_inside(canonical, *live_guard)) {
    return canonical;
  }
  const AppPreferences prefs = app_preferences_load(data_root);
  if (prefs.live_guard.staging_root && !prefs.live_guard.staging_root->empty() &&
      strictly_inside(canonical, fs::path(*prefs.live_guard.staging_root))) {
    return canonical;
  }
  return std::nullopt;
}

}  // namespace

IoStatus history_index_json_write(const fs::path& data_root, const HistoryIndex& index) {
  auto text = history_index_write_json(index);
  if (!text.ok()) {
    std::cerr << "write_json serialize error (" << log_path_label(kHistoryIndexRel) << "): " << text.error()
              << std::endl;
    return failure(invalid_json());
  }
  return write_file_atomic(data_root, kHistoryIndexRel, *text);
}

HistoryIndex history_index_default(uint64_t now) {
  HistoryIndex index;
  index.v = 1;
  index.safety = safety_status_new(now);
  return index;
}

namespace {
thread_local uint64_t index_parses_on_this_thread = 0;
}  // namespace

uint64_t history_index_parses_on_this_thread() { return index_parses_on_this_thread; }

IoResult<HistoryIndex> history_index_parse_single_root(std::string_view content) {
  ++index_parses_on_this_thread;
  try {
    kit::TextSource src(content);
    HistoryIndex out{};
    try {
      kit::read_value(src, out);
    } catch (kit::ReadError& e) {
      std::cerr << "json_deserialize_single_root parse: " << e.message << std::endl;
      return failure(invalid_json());
    }
    src.finish();
    return out;
  } catch (kit::ReadError& e) {
    std::cerr << "json_deserialize_single_root trailing: " << e.message << std::endl;
    return failure(invalid_json());
  }
}

namespace {

// The index as history_index_load_shared reads it. With `owned`, a text the parse
// cache does not hold is parsed into *owned and not kept (the result is then null): a
// caller that edits and writes the index would otherwise hold the parse kept in the
// cache, soon stale, and its own copy of it (some 20 MB each with 5 000 recent items).
IoResult<std::shared_ptr<const HistoryIndex>> load_index(const fs::path& data_root,
                                                         std::optional<HistoryIndex>* owned) {
  auto path = resolve_data_path(data_root, kHistoryIndexRel);
  if (!path.ok()) return std::move(path).take_failure();

  struct stat st {};
  bool oversized = false;
  if (::stat(path->c_str(), &st) == 0) {
    oversized = S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kHistoryIndexMaxBytes;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    return failure(IoError::from_errno(errno));
  }
  IoResult<std::string> bytes = oversized ? IoResult<std::string>(failure(IoError::with_message(
                                                IoErrorKind::invalid_data, "file_too_large")))
                                          : read_file_capped(data_root, kHistoryIndexRel, kHistoryIndexMaxBytes);
  if (!bytes.ok() && bytes.error().message == "file_too_large") {
    // The guard also holds for a file that grew since it was examined.
    const auto backup = move_aside(*path, "oversized");
    std::cerr << "history_index.json too large (" << static_cast<uint64_t>(st.st_size)
              << " bytes), moved aside (backup=" << backup_name(backup, "history_index.json.oversized") << ")"
              << std::endl;
    return shared_index(rebuilt_after_set_aside(data_root, backup));
  }
  if (!bytes.ok() && is_not_a_regular_file(bytes.error())) {
    const auto backup = move_aside(*path, "corrupt");
    std::cerr << "history_index.json not_a_regular_file: reset to empty (backup="
              << backup_name(backup, "history_index.json.corrupt") << ")" << std::endl;
    return shared_index(rebuilt_after_set_aside(data_root, backup));
  }
  if (!bytes.ok()) return std::move(bytes).take_failure();

  if (auto cached = history_index_parse_cache_find_shared(*path, *bytes)) return cached;
  auto strict = history_index_parse_single_root(*bytes);
  if (strict.ok()) {
    history_index_normalize(*strict);
    if (owned != nullptr) {
      owned->emplace(std::move(strict).value());
      return std::shared_ptr<const HistoryIndex>();
    }
    auto parsed = std::make_shared<const HistoryIndex>(std::move(strict).value());
    history_index_parse_cache_keep(*path, std::move(bytes).value(), parsed);
    return parsed;
  }

  auto salvaged = parse_first_root(*bytes);
  if (salvaged.ok()) {
    std::cerr << "history_index.json trailing/corrupt: salvaged first root (" << salvaged->recent.size()
              << " recent)" << std::endl;
    // The damaged bytes are kept beside the index; the first root replaces them.
    const auto backup = move_aside(*path, "corrupt");
    if (backup.ok()) (void)history_index_json_write(data_root, *salvaged);
    history_index_normalize(*salvaged);
    return std::make_shared<const HistoryIndex>(std::move(salvaged).value());
  }

  const auto backup = move_aside(*path, "corrupt");
  std::cerr << "history_index.json invalid_json: reset to empty (backup="
            << backup_name(backup, "history_index.json.corrupt") << ")" << std::endl;
  return shared_index(rebuilt_after_set_aside(data_root, backup));
}

}  // namespace

IoResult<std::shared_ptr<const HistoryIndex>> history_index_load_shared(const fs::path& data_root) {
  return load_index(data_root, nullptr);
}

IoResult<HistoryIndex> history_index_load(const fs::path& data_root) {
  std::optional<HistoryIndex> owned;
  auto shared = load_index(data_root, &owned);
  if (!shared.ok()) return std::move(shared).take_failure();
  if (owned) return std::move(*owned);
  return HistoryIndex(**shared);
}

IoStatus history_index_ensure(const fs::path& data_root) {
  auto path = resolve_data_path(data_root, kHistoryIndexRel);
  if (!path.ok()) return std::move(path).take_failure();
  struct stat st {};
  // The usual case, an index already there with nothing to drop, takes no lock: the
  // file is only ever replaced whole, so a load sees one whole index, and a reader
  // never waits for a capture turn that holds the lock while it reads its files.
  if (::stat(path->c_str(), &st) == 0) {
    auto index = history_index_load_shared(data_root);
    if (!index.ok()) return {};
    if (!recent_items_hold_demo_drives((*index)->recent)) return {};
  }
  auto lock = history_index_lock(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  if (::stat(path->c_str(), &st) != 0) return history_index_json_write(data_root, history_index_default(now_ms()));
  auto index = history_index_load(data_root);
  if (!index.ok()) return {};
  const size_t before = index->recent.size();
  recent_items_drop_demo_drives(*index);
  if (index->recent.size() != before) (void)history_index_json_write(data_root, *index);
  return {};
}

void history_index_normalize(HistoryIndex& index) {
  kit::apply_load_limits(index);
  for (auto& item : index.recent) recent_item_check_manifest_id(item);
}

namespace {

uint64_t protected_file_count_of(const HistoryIndex& index) {
  std::set<std::pair<std::string_view, std::string_view>> files;
  for (const auto& item : index.recent) {
    if (is_demo_drive_id(item.drive_id) || item.reason == "live_guard" ||
        !local_drive_item_reason_filter(item.drive_id, item.reason)) {
      continue;
    }
    files.emplace(item.drive_id, item.file_name);
  }
  return files.size();
}

// `status` as a rebuilt drive registry leaves it: "risky" at least, with the sentence
// that says the drive list was rebuilt (or that no folder came back).
SafetyStatus safety_with_registry_notice(SafetyStatus status, const std::optional<DrivesRebuiltNotice>& notice) {
  if (!notice) return status;
  if (status.level == "safe") status.level = "risky";
  status.subtitle = std::string(notice->names.empty() ? kDrivesLostSubtitle : kDrivesRebuiltSubtitle);
  status.last_updated_ms = std::max(status.last_updated_ms, notice->at_ms);
  return status;
}

}  // namespace

uint64_t history_index_protected_file_count(const fs::path& data_root) {
  auto index = history_index_load_shared(data_root);
  return index.ok() ? protected_file_count_of(**index) : 0;
}

bool history_index_recent_is_full(const fs::path& data_root) {
  auto index = history_index_load_shared(data_root);
  return index.ok() && (*index)->recent.size() >= kHistoryIndexRecentKept;
}

IoResult<SafetyStatus> history_index_safety_status(const fs::path& data_root, std::string_view) {
  auto index = history_index_load_shared(data_root);
  if (!index.ok()) return std::move(index).take_failure();
  SafetyStatus status =
      safety_with_registry_notice(safety_with_damage_notice(safety_status_as_read((*index)->safety),
                                                            history_damage_notice_load(data_root)),
                                  drives_rebuilt_notice_load(data_root));
  const uint64_t count = protected_file_count_of(**index);
  status.protected_file_count =
      static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
  return status;
}

IoResult<std::optional<LiveGuardSlot>> history_index_live_guard_slot(const fs::path& data_root) {
  auto index = history_index_load(data_root);
  if (!index.ok()) return std::move(index).take_failure();
  return std::move(index->live_guard);
}

void live_guard_slot_remove_dirs(const fs::path& data_root) {
  std::error_code ignored;
  if (auto folder = resolve_data_path(data_root, kLiveGuardRel); folder.ok()) fs::remove_all(*folder, ignored);
  auto index = history_index_load(data_root);
  if (!index.ok() || !index->live_guard || !index->live_guard->slot_root_abs) return;
  if (auto slot = deletable_slot_root(data_root, *index->live_guard->slot_root_abs)) fs::remove_all(*slot, ignored);
}

}  // namespace kelvo::history
