#include "watch/file_key_migration.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "base/record_kit/fields.h"
#include "base/unicode_forms.h"
#include "base/relative_path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "core/diagnostic_log.h"
#include "core/json_file.h"
#include "drives/drive_registry.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_key.h"
#include "watch/file_identity.h"
#include "watch/file_location.h"

namespace kelvo::watch {

// One history to move: its drive, the key it is filed under and the key of its file.
struct FileKeyMove {
  std::string drive_id;
  std::string from;
  std::string to;
  bool done = false;

  bool operator==(const FileKeyMove&) const = default;
};

// The marker: the plan, how far it went, and whether it is done.
struct FileKeyMigrationMarker {
  uint32_t rule = 0;
  bool done = false;
  std::vector<FileKeyMove> moves;

  bool operator==(const FileKeyMigrationMarker&) const = default;
};

}  // namespace kelvo::watch

namespace kelvo::kit {

template <>
struct RecordSpec<watch::FileKeyMove> {
  using R = watch::FileKeyMove;
  static constexpr std::string_view name = "FileKeyMove";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required().cut_to(8192),
      field("from", &R::from).required().cut_to(262144),
      field("to", &R::to).required().cut_to(262144),
      field("done", &R::done),
  };
};

template <>
struct RecordSpec<watch::FileKeyMigrationMarker> {
  using R = watch::FileKeyMigrationMarker;
  static constexpr std::string_view name = "FileKeyMigrationMarker";
  static constexpr auto fields = std::tuple{
      field("rule", &R::rule),
      field("done", &R::done),
      field("moves", &R::moves),
  };
};

}  // namespace kelvo::kit

namespace kelvo::watch {
namespace fs = std::filesystem;

namespace {

// The rule this build files keys by (2: every distinct name its own key).
constexpr uint32_t kKeyRule = 2;

void log_line(const AppState& state, const std::string& line) { diagnostic_log(state, "[file_key_migration] " + line); }

bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool stands_at(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// Whether the older rule could have given `key` to a name other than its own bytes:
// only names holding a slash (a backslash once) or a character beyond ASCII (a
// decomposed form once) can.
bool key_may_stand_for_another_name(std::string_view key) {
  return std::any_of(key.begin(), key.end(), [](char c) { return c == '/' || static_cast<unsigned char>(c) >= 0x80; });
}

// The files under `root` whose older-rule key is `key`, found name by name along the
// key (a folder is entered only when its older-rule key begins the key), links never
// followed. At most `limit`.
void find_older_rule_names(const fs::path& root, const std::string& rel, std::string_view key,
                           std::vector<std::string>& found, size_t limit) {
  std::error_code ec;
  fs::directory_iterator it(rel.empty() ? root : root / rel, ec);
  if (ec) return;
  for (; it != fs::directory_iterator() && found.size() < limit; it.increment(ec)) {
    if (ec) return;
    const std::string candidate = rel.empty() ? it->path().filename().string() : rel + "/" + it->path().filename().string();
    const std::string old_key = older_rule_file_key(candidate);
    std::error_code status_ec;
    const auto status = fs::symlink_status(it->path(), status_ec);
    if (old_key == key) {
      if (fs::is_regular_file(status)) found.push_back(candidate);
    } else if (fs::is_directory(status) && key.size() > old_key.size() && key.starts_with(old_key) &&
               key[old_key.size()] == '/') {
      find_older_rule_names(root, candidate, key, found, limit);
    }
  }
}

// The moves of one local drive: each document whose file is not at its key's own
// bytes while exactly one file with that older-rule key is on the disk.
void plan_drive(const AppState& state, const std::string& drive_id, const fs::path& drive_root,
                std::vector<FileKeyMove>& moves) {
  const std::string drive_rel = "History/local/" + history::drive_path_segment(drive_id);
  auto folder = resolve_data_path(state.root, drive_rel);
  if (!folder.ok() || !is_real_directory(*folder)) return;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return;
  std::set<std::string> planned;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    if (!fs::is_regular_file(fs::symlink_status(it->path() / "history.json", entry_ec))) continue;
    auto doc = history::local_history_load_rel(state.root, drive_rel + "/" + it->path().filename().string() + "/history.json");
    if (!doc.ok() || history::normalize_file_key(doc->drive_id) != history::normalize_file_key(drive_id)) continue;
    const std::string key = history::normalize_file_key(doc->file_name);
    if (key.empty() || !key_may_stand_for_another_name(key) || !relative_path_is_safe(key)) continue;
    if (stands_at(drive_root / history::file_key_disk_name(key))) continue;
    std::vector<std::string> names;
    find_older_rule_names(drive_root, "", key, names, 2);
    if (names.empty()) continue;
    if (names.size() > 1) {
      log_line(state, "kept drive=" + drive_id + " file=" + key + " reason=several_names");
      continue;
    }
    const std::string to = history::disk_name_file_key(names.front());
    if (to == key || !planned.insert(key).second) continue;
    moves.push_back(FileKeyMove{drive_id, key, to, false});
  }
}

std::vector<FileKeyMove> plan_moves(const AppState& state) {
  std::vector<FileKeyMove> moves;
  auto drives = load_drives(state.root);
  if (!drives.ok()) return moves;
  for (const Drive& drive : *drives) {
    if (ascii_lower(drive.type) == "webdav") continue;
    const auto root = drive_local_root(drive);
    if (!root || !is_real_directory(*root)) continue;
    plan_drive(state, drive.id, *root, moves);
  }
  return moves;
}

// The folder a key's history lives in.
std::optional<fs::path> history_folder(const AppState& state, std::string_view drive_id, std::string_view key) {
  auto dir = resolve_data_path(state.root, history::local_history_dir_rel_path(drive_id, key));
  if (!dir.ok()) return std::nullopt;
  return std::move(dir).value();
}

// A move a kill cut between the folder's rename and the document's rewrite: the new
// key's folder holds a document still naming the old key, and the old folder is gone.
// The folder is put back, so the move is done again whole.
void put_back_cut_move(const AppState& state, const FileKeyMove& move) {
  const auto from_dir = history_folder(state, move.drive_id, move.from);
  const auto to_dir = history_folder(state, move.drive_id, move.to);
  if (!from_dir || !to_dir || *from_dir == *to_dir || stands_at(*from_dir) || !is_real_directory(*to_dir)) return;
  auto doc = history::local_history_read_abs(*to_dir / "history.json");
  if (!doc.ok() || history::normalize_file_key(doc->file_name) != move.from) return;
  std::error_code ec;
  fs::rename(*to_dir, *from_dir, ec);
  log_line(state, "put back drive=" + move.drive_id + " file=" + move.from + (ec ? " failed=" + ec.message() : ""));
}

enum class MoveEnd { moved, kept, failed };

MoveEnd apply_move(const AppState& state, const FileKeyMove& move) {
  put_back_cut_move(state, move);
  const auto to_dir = history_folder(state, move.drive_id, move.to);
  const auto from_dir = history_folder(state, move.drive_id, move.from);
  if (!to_dir || !from_dir) return MoveEnd::failed;
  if (!stands_at(*from_dir / "history.json")) return MoveEnd::moved;  // done before a kill
  if (stands_at(*to_dir)) {
    log_line(state, "kept drive=" + move.drive_id + " file=" + move.from + " reason=taken to=" + move.to);
    return MoveEnd::kept;
  }
  auto applied = file_identity_apply(state, move.drive_id, move.from, move.to);
  if (!applied.ok()) {
    log_line(state, "failed drive=" + move.drive_id + " file=" + move.from + " code=" + io_error_code(applied.error()));
    return MoveEnd::failed;
  }
  if (!applied->applied) {
    log_line(state, "kept drive=" + move.drive_id + " file=" + move.from +
                        " reason=" + applied->skip_reason.value_or("not_applied") + " to=" + move.to);
    return MoveEnd::kept;
  }
  log_line(state, "moved drive=" + move.drive_id + " " + move.from + " -> " + move.to +
                      " versions=" + std::to_string(applied->versions_after));
  return MoveEnd::moved;
}

}  // namespace

std::string older_rule_file_key(std::string_view name) {
  std::string key = to_nfc(is_valid_utf8(name) ? std::string(name) : utf8_percent_escape_invalid(name));
  std::replace(key.begin(), key.end(), '\\', '/');
  const size_t first = key.find_first_not_of('/');
  if (first == std::string::npos) return std::string();
  const size_t last = key.find_last_not_of('/');
  return key.substr(first, last - first + 1);
}

IoResult<FileKeyMigrationOutcome> migrate_file_keys(const AppState& state, const FileKeyMigrationStop& stop) {
  FileKeyMigrationOutcome outcome;
  FileKeyMigrationMarker marker;
  if (auto read = read_json_capped<FileKeyMigrationMarker>(state.root, kFileKeyMigrationRel); read.ok()) {
    marker = std::move(read).value();
    if (marker.done && marker.rule >= kKeyRule) {
      outcome.already_done = true;
      return outcome;
    }
  } else {
    // No marker (or one that does not read): plan from the disk, which a resumed run
    // sees as the moves already made left it.
    marker = FileKeyMigrationMarker{kKeyRule, false, plan_moves(state)};
    if (auto written = write_json_atomic(state.root, kFileKeyMigrationRel, marker); !written.ok())
      return std::move(written).take_failure();
  }
  size_t done = static_cast<size_t>(std::count_if(marker.moves.begin(), marker.moves.end(), [](const FileKeyMove& m) { return m.done; }));
  if (stop && !stop(done)) return outcome;
  bool all = true;
  for (FileKeyMove& move : marker.moves) {
    if (move.done) continue;
    const MoveEnd end = apply_move(state, move);
    if (end == MoveEnd::failed) {
      all = false;
      continue;
    }
    (end == MoveEnd::moved ? outcome.moved : outcome.kept)++;
    move.done = true;
    if (auto written = write_json_atomic(state.root, kFileKeyMigrationRel, marker); !written.ok())
      return std::move(written).take_failure();
    if (stop && !stop(++done)) return outcome;
  }
  if (!all) return outcome;
  marker.done = true;
  marker.rule = kKeyRule;
  if (auto written = write_json_atomic(state.root, kFileKeyMigrationRel, marker); !written.ok())
    return std::move(written).take_failure();
  if (!marker.moves.empty())
    log_line(state, "done moved=" + std::to_string(outcome.moved) + " kept=" + std::to_string(outcome.kept));
  return outcome;
}

}  // namespace kelvo::watch
