/*
 * Keeps the latest state reported for each document by reading, changing and rewriting one whole
 * JSON file. An upsert loads the map, or starts an empty one, then stamps and places its entry,
 * trims the map to its bounds and writes it all back. Two interleaved upserts would lose one of
 * the entries, so the caller's lock has to span the whole call.
 */
#include "host_bridge/host_hints_file.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/move_aside.h"
#include "core/data_paths.h"
#include "core/json_file.h"
#include "host_bridge/host_request_helpers.h"

namespace kelvo {

namespace {

// The file as it stands; a file that is not the record is moved aside first.
HostHintsFile load_or_set_aside(const AppState& state) {
  auto bytes = read_file_capped(state.root, kHostHintsRel);
  const auto set_aside = [&](std::string_view reason) {
    auto path = resolve_data_path(state.root, kHostHintsRel);
    if (!path.ok()) return;
    auto moved = move_aside(*path, reason);
    std::fprintf(stderr, "[host_bridge] live_guard host hints: %s file %s\n", std::string(reason).c_str(),
                 moved.ok() ? ("moved aside to " + moved->string()).c_str() : "could not be moved aside");
  };
  if (!bytes.ok()) {
    if (bytes.error().message == "file_too_large") set_aside("oversized");
    return {};
  }
  auto record = kit::read_json_text<HostHintsFile>(*bytes);
  if (!record.ok()) {
    set_aside("corrupt");
    return {};
  }
  return std::move(record).value();
}

// Drops the oldest entries (never `keep`) while the file holds too many or its keys
// too many bytes.
void bound_entries(HostHintsFile& file, const std::string& keep) {
  size_t key_bytes = 0;
  for (const auto& [key, entry] : file.by_target) key_bytes += key.size();
  if (file.by_target.size() <= kHostHintsMaxEntries && key_bytes <= kHostHintsMaxKeyBytes) return;
  std::vector<std::pair<uint64_t, std::string>> by_age;
  for (const auto& [key, entry] : file.by_target) {
    // The entry just written may carry stamp 0 when the clock reads before 1970. It would then
    // sort as the oldest and be dropped at once, so it is left out of the list.
    if (key != keep) by_age.emplace_back(entry.updated_at_ms, key);
  }
  // Pairs compare by stamp and then by key, so entries with equal stamps go in key order.
  std::sort(by_age.begin(), by_age.end());
  for (const auto& [stamp, key] : by_age) {
    // Both bounds are tested before each removal, so 1001 entries with short keys lose exactly
    // one.
    if (file.by_target.size() <= kHostHintsMaxEntries && key_bytes <= kHostHintsMaxKeyBytes) break;
    key_bytes -= key.size();
    file.by_target.erase(key);
  }
}

}  // namespace

std::string host_hint_key(std::string_view drive_id, std::string_view file_name) {
  std::string key(drive_id);
  key.push_back('\x1f');
  key += file_name;
  return key;
}

IoStatus upsert_live_guard_host_hint(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                     HostHintEntry entry) {
  HostHintsFile file = load_or_set_aside(state);
  entry.updated_at_ms = host_now_ms(state).value_or(0);
  const std::string key = host_hint_key(drive_id, file_name);
  file.by_target[key] = entry;
  bound_entries(file, key);
  return write_json_atomic(state.root, kHostHintsRel, file);
}

}  // namespace kelvo
