/*
 * Prepares a copy of a stored version ahead of an isolated open, and resolves a client-share link
 * to a local version. Both entry points check their arguments, run their disk work on the blocking
 * pool and wait for it, turning a failed task into "join_error". A prefetch finds the version's
 * source and the live folder, picks a target there or in the private temporary folder, writes the
 * content, and only then records the copy. The records sit in one process-wide table whose byte
 * count must change together with its entries, under the table's mutex.
 */
#include "history_commands/open/prefetch_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "archive/version_location.h"
#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/argument_checks.h"
#include "core/input_checks.h"
#include "drives/drive_registry.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_file.h"
#include "history/location/stable_file_ids.h"
#include "history/opened_copies/opened_copies.h"
#include "history/opened_copies/opened_copy_names.h"
#include "history_commands/history_command_support.h"
#include "history_commands/open/opened_copy_files.h"
#include "history_commands/restore/restore_steps.h"
#include "os/runtime/runtime.h"

namespace kelvo::history_commands {

namespace fs = std::filesystem;

namespace {

// Upper bound handed to optional_trimmed_arg for the cloud version id; a longer id fails the
// prefetch before any disk work.
constexpr size_t kPrefetchCloudIdMaxBytes = 8192;

// `bytes` is the sum of record_bytes over `records`; whoever changes one must change the other
// while holding `mutex`, or the bound stops matching what is held.
struct PrefetchRegistry {
  std::mutex mutex;
  std::map<std::string, PrefetchRecord> records;
  size_t bytes = 0;
};

// An estimate of a record's memory: key and path lengths, the map's pair, and a fixed 64 bytes. A
// 40-byte key with a 60-byte path counts as 164 plus the pair's size. It depends only on key and
// path, which don't change while stored, so removing a record subtracts exactly what adding it
// counted.
size_t record_bytes(const std::string& key, const PrefetchRecord& record) {
  return key.size() + record.path.native().size() + sizeof(std::pair<const std::string, PrefetchRecord>) + 64;
}

// The table is allocated once and never destroyed, so a thread still running during process exit
// can't reach a dead mutex. Initialisation of a function-local static is thread-safe.
PrefetchRegistry& prefetch_registry() {
  static PrefetchRegistry* registry = new PrefetchRegistry();  // lives as long as the process
  return *registry;
}

struct PrefetchRequest {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
  bool force_isolated = false;
  std::optional<std::string> cloud_version_id;
};

// Runs on a blocking thread. Everything that can be refused without touching the live folder comes
// first, so an unknown version or unreadable drive registry leaves no sibling behind.
Status run_prefetch(AppState& state, const PrefetchRequest& request) {
  if (IoStatus index = history::history_index_ensure(state.root); !index.ok()) return failure(index.error().message);
  if (IoStatus drives_file = ensure_drives_file(state.root); !drives_file.ok()) {
    return failure(drives_file.error().message);
  }
  auto source = archive::resolve_version_source(state, request.drive_id, request.file_name, request.version_id,
                                                request.cloud_version_id);
  if (!source.ok()) return std::move(source).take_failure();
  auto drives = load_drives(state.root);
  if (!drives.ok()) return failure(drives.error().message);
  const LiveFolder live = find_live_folder(state, *drives, request.drive_id, request.file_name);
  // Must stay ahead of the target choice: claim_live_sibling already creates a file, so a later
  // check would leave an empty one.
  if (!request.force_isolated) return failure("invalid_input");

  // The path replies and records use; it stays meaningful after the held folder is closed, unlike
  // `write_path`.
  fs::path target;
  fs::path write_path;  // where it is written: beneath the held live folder for a sibling
  // Declared outside the branch so that the folder stays open through the write and the clean-up;
  // `write_path` works only while it is held.
  std::optional<LiveFileBeneath> held;
  bool claimed = false;
  if (!live.folder) {
    auto temp = prepare_temp_copy_target(state, std::nullopt, request.drive_id, request.file_name,
                                         request.version_id);
    if (!temp.ok()) return std::move(temp).take_failure();
    target = *temp;
    write_path = *temp;
  } else {
    auto opened = open_live_file(state, live, request.file_name);
    if (!opened.ok()) return std::move(opened).take_failure();
    auto sibling = claim_live_sibling(*opened, request.file_name, detail::restore_now_ms(state));
    if (!sibling.ok()) return std::move(sibling).take_failure();
    target = sibling->path;
    write_path = sibling->write_path;
    // `opened` would close its folders at the end of this block; moving it out keeps them open for
    // write_version_over.
    held = std::move(opened).value();
    claimed = true;
  }
  auto written = write_version_over(state, *source, write_path);
  if (!written.ok()) {
    // A failed write leaves the target as it was, so a claimed sibling is still the empty file
    // made above. Only that is removed: lstat does not follow a link, and a file that has gained
    // content since stays.
    struct stat st {};
    if (claimed && ::lstat(write_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(write_path.c_str());
    }
    return std::move(written).take_failure();
  }
  // Recorded like an opened copy, so a clean-up can tell whether it was edited since.
  if (claimed) {
    (void)history::remember_opened_version_path(state, target, request.drive_id, request.file_name,
                                                request.version_id);
  }
  // Reached only after a successful write, with the length actually written. The key always says
  // isolated because the other mode was refused earlier.
  prefetch_registry_record(
      prefetch_registry_key(request.drive_id, request.file_name, request.version_id, true), target, *written);
  return {};
}

}  // namespace

// Drive and version ids are trimmed but the file name is not, since spaces can be part of a name.
// " d1 ", "a.txt", "v2" and true give "d1::a.txt::v2::iso".
std::string prefetch_registry_key(std::string_view drive_id, std::string_view file_name,
                                  std::string_view version_id, bool isolated) {
  return std::string(trim_unicode_whitespace(drive_id)) + "::" + std::string(file_name) +
         "::" + std::string(trim_unicode_whitespace(version_id)) + "::" + (isolated ? "iso" : "live");
}

void prefetch_registry_record(const std::string& key, const fs::path& copy, uint64_t materialized_bytes) {
  PrefetchRecord record{copy, materialized_bytes, std::chrono::steady_clock::now()};
  const size_t bytes = record_bytes(key, record);
  PrefetchRegistry& registry = prefetch_registry();
  std::lock_guard lock(registry.mutex);
  // The old record goes before the size check, so even when the new one is too large to keep, no
  // outdated record survives under the key.
  if (auto it = registry.records.find(key); it != registry.records.end()) {
    registry.bytes -= record_bytes(it->first, it->second);
    registry.records.erase(it);
  }
  // A record larger than the whole bound is not kept. This also lets the loop below end: an empty
  // table counts 0 bytes, and the new record then fits. With 262000 bytes held and 300 to add,
  // records go until at most 261844 remain.
  if (bytes > kPrefetchRegistryMaxBytes) return;
  // Past the bound the oldest records go (nothing reads them back but a caller's check).
  while (!registry.records.empty() && registry.bytes + bytes > kPrefetchRegistryMaxBytes) {
    auto oldest = std::min_element(registry.records.begin(), registry.records.end(), [](const auto& a, const auto& b) {
      return a.second.recorded_at < b.second.recorded_at;
    });
    registry.bytes -= record_bytes(oldest->first, oldest->second);
    registry.records.erase(oldest);
  }
  // The key was erased above, so emplace always inserts and adding `bytes` stays correct.
  registry.records.emplace(key, std::move(record));
  registry.bytes += bytes;
}

void prefetch_registry_drop() {
  PrefetchRegistry& registry = prefetch_registry();
  std::lock_guard lock(registry.mutex);
  registry.records.clear();
  registry.bytes = 0;
}

size_t prefetch_registry_bytes() {
  PrefetchRegistry& registry = prefetch_registry();
  std::lock_guard lock(registry.mutex);
  return registry.bytes;
}

// Returns a copy, so the caller can use the record after the lock is released and the entry is
// evicted.
std::optional<PrefetchRecord> prefetch_registry_find(const std::string& key) {
  PrefetchRegistry& registry = prefetch_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.records.find(key);
  if (it == registry.records.end()) return std::nullopt;
  return it->second;
}

Status prefetch_history_version_for_open(AppState& state, const std::string& drive_id, const std::string& file_name,
                                         const std::string& version_id, bool force_isolated,
                                         const std::optional<std::string>& cloud_version_id) {
  auto names = validate_drive_file_args(drive_id, file_name);
  if (!names.ok()) return std::move(names).take_failure();
  auto version = validate_id_input(version_id);
  if (!version.ok()) return std::move(version).take_failure();
  auto cloud = optional_trimmed_arg(cloud_version_id, kPrefetchCloudIdMaxBytes);
  if (!cloud.ok()) return std::move(cloud).take_failure();
  PrefetchRequest request{names->first, names->second, *version, force_isolated, *cloud};
  // The task copies the request but refers to `state`; that holds because get() waits here until
  // the task is done.
  auto outcome = runtime().spawn_blocking([&state, request] { return run_prefetch(state, request); }).get();
  if (!outcome.ok()) return failure("join_error");
  return *outcome;
}

Result<std::optional<ClientShareTarget>> resolve_client_share_navigation(AppState& state,
                                                                         const std::string& stable_file_id,
                                                                         const std::string& cloud_version_id) {
  const std::string_view cloud = trim_unicode_whitespace(cloud_version_id);
  if (cloud.empty()) return std::optional<ClientShareTarget>();
  // `wanted` is an owned string because `cloud` only views the caller's argument.
  auto work = [&state, stable_file_id, wanted = std::string(cloud)]() -> Result<std::optional<ClientShareTarget>> {
    auto mapped = history::stable_file_id_lookup_by_id(state.root, stable_file_id);
    if (!mapped) return std::optional<ClientShareTarget>();
    auto history = history::FileHistory::open_for_read(state, mapped->first, history::FileKey::of(mapped->second));
    if (!history.ok()) return failure(history.error().message);
    for (const auto& v : history->doc().versions) {
      const bool by_cloud = v.cloud_version_id && trim_unicode_whitespace(*v.cloud_version_id) == wanted;
      // Both ids are tested on each version before moving on, so stored order decides. For "a", a
      // first version with id "a" wins over a second whose cloud id is "a". The result carries the
      // stored id, untrimmed.
      if (by_cloud || trim_unicode_whitespace(v.id) == wanted) {
        return std::optional<ClientShareTarget>(ClientShareTarget{mapped->first, mapped->second, v.id});
      }
    }
    return std::optional<ClientShareTarget>();
  };
  auto outcome = runtime().spawn_blocking(work).get();
  if (!outcome.ok()) return failure("join_error");
  return std::move(outcome).value();
}

}  // namespace kelvo::history_commands
