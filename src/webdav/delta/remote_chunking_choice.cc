/*
 * Picks how a file's content is cut for a commit and runs the cut once, handing back the plan
 * together with the server's previous manifest. The head document leads to a manifest id, that id
 * to the manifest, and the manifest's mode to the cut under "auto". The history is looked up first
 * in every mode, because the result carries it even when the mode is fixed by name. Only a failed
 * plan makes the call fail.
 */
#include "webdav/delta/remote_chunking_choice.h"

#include <chrono>
#include <unordered_set>

#include "base/saturating.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunking_choice.h"
#include "history/chunks/delta_manifest.h"
#include "settings/sections/chunking_mode.h"
#include "webdav/delta/delta_documents.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::webdav {
namespace {

// The newest manifest of the file's history on the server, or none.
std::optional<history::LocalDeltaManifest> previous_manifest(const WebDavTarget& t, std::string_view file_id) {
  auto head = webdav_get_bytes_capped(t.server_url, t.mount_point, delta_head_path(file_id), t.username, t.password,
                                      kDeltaSmallDocumentMaxBytes);
  if (!head.ok()) return std::nullopt;
  auto parsed = json_deserialize_single_root(*head);
  if (!parsed.ok()) return std::nullopt;
  auto manifest_id = delta_head_manifest_id(*parsed);
  // The id comes from a downloaded document, so its form is checked before it becomes part of a
  // request path.
  if (!manifest_id || !history::is_valid_chunk_hash(*manifest_id)) return std::nullopt;
  auto bytes = webdav_get_bytes_capped(t.server_url, t.mount_point, delta_manifest_path(file_id, *manifest_id),
                                       t.username, t.password, kDeltaManifestMaxBytes);
  if (!bytes.ok()) return std::nullopt;
  auto manifest = history::parse_cloud_manifest_bytes(*bytes);
  if (!manifest.ok() || manifest->file_id != file_id || manifest->manifest_id != *manifest_id) return std::nullopt;
  return std::move(manifest).value();
}

// The set's views borrow the hashes held by `previous`, which must outlive the loop. Pieces are
// summed one by one, so a new hash listed twice at 100 bytes adds 200.
uint64_t new_bytes_against(const history::ChunkPlan& plan, const history::LocalDeltaManifest& previous) {
  std::unordered_set<std::string_view> stored;
  for (const history::ChunkEntry& c : previous.chunks) stored.insert(c.hash);
  uint64_t total = 0;
  for (const history::PlannedPiece& p : plan.pieces) {
    if (!stored.contains(p.hash)) total = add_saturating(total, p.length);
  }
  return total;
}

uint64_t elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count());
}

}  // namespace

IoResult<RemoteChunkingSelection> choose_chunking_mode_auto_remote(std::string_view mode_text, history::ContentSource& source,
                                                         uint64_t size, std::string_view file_id,
                                                         const WebDavTarget& target, const Clock& clock) {
  const std::string canonical = parse_chunking_mode(mode_text);
  RemoteChunkingSelection out;
  // Started before the history is fetched, so evaluation_ms covers the two downloads as well as
  // the hashing.
  const auto start = clock.steady_now();
  out.previous = previous_manifest(target, file_id);
  // Exactly 536870912 bytes still follows the history; one byte more gets fixed pieces. This
  // branch leaves `choice` empty, so the caller can tell that "auto" evaluated nothing.
  if (canonical != "auto" || size > kRemoteAutoMaxBytes) {
    const history::ChunkingMode mode =
        canonical == "fastcdc_v1" ? history::ChunkingMode::fastcdc_v2 : history::ChunkingMode::fixed_4m;
    auto plan = history::plan_chunks(source, mode);
    if (!plan.ok()) return std::move(plan).take_failure();
    out.plan = std::move(plan).value();
    return out;
  }
  RemoteAutoChunkingChoice choice;
  const std::optional<history::LocalDeltaManifest>& previous = out.previous;
  choice.chosen = previous ? previous->chunking_mode : history::ChunkingMode::fastcdc_v2;
  choice.reason = previous ? "history_cut" : "nothing_stored";
  auto plan = history::plan_chunks(source, choice.chosen);
  if (!plan.ok()) return std::move(plan).take_failure();
  if (previous) {
    const uint64_t fresh = new_bytes_against(*plan, *previous);
    if (choice.chosen == history::ChunkingMode::fixed_4m) {
      choice.fixed_new_bytes = fresh;
    } else {
      choice.cdc_new_bytes = fresh;
    }
  }
  // Read while `plan` still holds its value, since it is moved into the result below.
  choice.content_bytes = plan->content_bytes;
  choice.evaluation_ms = elapsed_ms(clock, start);
  out.plan = std::move(plan).value();
  out.choice = std::move(choice);
  return out;
}

}  // namespace kelvo::webdav
