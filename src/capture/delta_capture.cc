/*
 * Stores a file's new content as a delta version and holds the rules that go into its record:
 * policy, pool, paths, hash and label. write_delta_version_entry ties them together: it asks the
 * drive's policy, picks a pool, fills a DeltaWriteTarget with that pool's paths, lets the chunking
 * selection settle how the content is cut, writes the plan and builds the record with
 * new_local_version. No state is kept here between calls, so policy and pool are asked for anew
 * with each version. A refusal or a failed write comes back as an empty optional, not as an error,
 * so the caller must be ready to go on without a delta.
 */
#include "capture/delta_capture.h"

#include <span>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "base/create_dirs.h"
#include "base/utf8.h"
#include "capture/version_content_store.h"
#include "core/data_paths.h"
#include "drives/drive_registry.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunking_choice.h"
#include "history/chunks/delta_writer.h"
#include "history/chunks/file_pair_id.h"
#include "base/sha256.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_paths.h"
#include "settings/app_preferences.h"
#include "settings/sections/chunking_mode.h"
#include "settings/sections/delta_policy.h"

namespace kelvo::capture {

namespace fs = std::filesystem;
using history::LocalHistoryVersion;

namespace {

// Relative to the data root. Staged manifest paths start here in place of the local pool's folder,
// see delta_manifest_rel_for_new_version.
constexpr std::string_view kStagingRoot = "Metadata/cloud_upload_staging";

// The last path component of the file name when it is valid UTF-8, else "".
std::string name_hint_of(std::string_view file_name) {
  // Both separators count on every platform: "a\b/c.psd" gives "c.psd", and a name that ends in a
  // separator gives "".
  const size_t cut = file_name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
  return is_valid_utf8(last) ? std::string(last) : std::string();
}

nlohmann::json version_meta(const DeltaVersionInput& input) {
  return nlohmann::json{{"driveId", input.drive_id}, {"fileName", input.file_name}, {"versionId", input.version_id}};
}

// A missing value becomes an explicit JSON null, so the reported entry has the same keys whichever
// passes ran.
template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void report_auto_choice(const AppState& state, const DeltaVersionInput& input, const history::AutoChunkingChoice& c) {
  nlohmann::json meta = version_meta(input);
  meta["chosen"] = history::chunking_mode_report_text(c.chosen);
  meta["fixedNewBytes"] = or_null(c.fixed_new_bytes);
  meta["fixedStopped"] = or_null(c.fixed_stopped);
  meta["cdcNewBytes"] = or_null(c.fastcdc_new_bytes);
  meta["cdcStopped"] = or_null(c.fastcdc_stopped);
  meta["cdcV2NewBytes"] = or_null(c.cdc_v2_new_bytes);
  meta["cdcV2Stopped"] = or_null(c.cdc_v2_stopped);
  meta["fileSize"] = c.content_bytes;
  meta["evalMs"] = c.evaluation_ms;
  meta["cdcEvalSkipped"] = or_null(c.reason);
  (void)activity_log_append(state.root, "delta.chunking_mode.auto_selected", std::move(meta));
}

std::string trimmed_reason_label(std::string_view reason) {
  return std::string(trim_unicode_whitespace(history::save_reason_label(reason)));
}

}  // namespace

DeltaPreferences effective_delta_policy_for_drive(const AppState& state, std::string_view drive_id) {
  const DeltaPreferences prefs = app_preferences_load(state.root).delta;
  std::optional<DeltaDriveOverride> drive_override;
  if (auto drives = load_drives(state.root); drives.ok()) {
    for (const Drive& d : *drives) {
      // The first drive with exactly this id decides, even when it carries no override, because
      // the search ends there.
      if (d.id == drive_id) {
        drive_override = d.delta_override;
        break;
      }
    }
  }
  return effective_delta_policy(prefs, drive_override);
}

bool delta_attempt_allowed(uint32_t every_n, uint32_t chain_length) {
  // Zero is tested first, since every_n - 1 would wrap round on an unsigned zero. With every_n 3
  // the chain lengths 0 and 1 pass and 2 does not; with every_n 1 no length passes, so a delta is
  // never tried.
  return every_n == 0 || chain_length < every_n - 1;
}

VersionPoolChoice select_version_storage_pool(const AppState& state, const history::HistoryStoragePoolsConfig& pools) {
  // Asked before the configured pools, which therefore have no say while cloud-primary storage is
  // on.
  if (cloud_primary_storage_enabled(state.root)) return {std::string(kCloudStagingPoolId), state.root, true};
  history::ChosenPool chosen = history::select_storage_pool_for_write(state.root, *state.services, pools);
  return {std::move(chosen.pool_id), std::move(chosen.folder), false};
}

std::optional<std::string> version_storage_pool_id(std::string_view pool_id) {
  if (pool_id == "primary" || pool_id == kCloudStagingPoolId) return std::nullopt;
  return std::string(pool_id);
}

std::string delta_manifest_rel_for_new_version(std::string_view drive_id, std::string_view file_name,
                                               std::string_view version_id) {
  // The local path's folders and name, moved under the staging root.
  const std::string local = history::version_manifest_rel_path(drive_id, file_name, version_id);
  // Its length is cut from the front of the local path, so version_manifest_rel_path must start
  // with exactly this text. "History/local/d/f/v.manifest.json" loses 13 characters, and the
  // "/d/f/v.manifest.json" that is left brings the slash that joins it to the staging root.
  constexpr std::string_view kLocalRoot = "History/local";
  return std::string(kStagingRoot) + local.substr(kLocalRoot.size());
}

IoStatus create_data_path_parent(const fs::path& data_root, std::string_view rel) {
  auto abs = resolve_data_path(data_root, rel);
  if (!abs.ok()) return std::move(abs).take_failure();
  const fs::path parent = abs->parent_path();
  if (parent.empty()) return {};
  return create_dir_all(parent);
}

std::string content_hash_hex(std::string_view bytes) { return sha256_hex(bytes); }

IoResult<std::string> content_hash_hex(history::ContentSource& source) {
  // Content that already lies in one piece is hashed in place, without the buffer.
  if (auto whole = source.contiguous()) return sha256_hex(*whole);
  constexpr size_t kBlock = 4u << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);
  Sha256 hasher;
  uint64_t offset = 0;
  while (true) {
    // The offset moves by the bytes that came, not by the block size, so short reads leave no gap;
    // a read of 0 bytes is the end. Content of 10 MiB, read in full blocks, is asked for at 0, 4,
    // 8 and 10 MiB, and the last read gives 0.
    auto n = source.read_at(offset, buffer.get(), kBlock);
    if (!n.ok()) return std::move(n).take_failure();
    if (*n == 0) break;
    hasher.update(std::string_view(buffer.get(), *n));
    offset += *n;
  }
  return hasher.final_hex();
}

LocalHistoryVersion new_local_version(std::string_view version_id, uint64_t now_ms, std::string_view reason,
                                      std::string_view risk_detail, uint64_t size, std::string stored_rel,
                                      std::string_view commit_kind, const VersionPoolChoice& pool,
                                      std::string content_hash) {
  LocalHistoryVersion v;
  v.id = std::string(version_id);
  v.timestamp_ms = now_ms;
  v.reason = std::string(reason);
  v.size_bytes = size;
  v.snapshot_rel = std::move(stored_rel);
  v.reason_label = trimmed_reason_label(reason);
  v.risk_detail = std::string(risk_detail);
  v.source = std::string("local");
  history::RecentItemStorage storage;
  storage.type = "local";
  v.storage = std::move(storage);
  v.branch_id = "main";
  v.commit_kind = std::string(commit_kind);
  v.semantic_mode = "none";
  // The primary and the staged pool both leave this field unset, so a staged version is marked by
  // the upload state set below, not by a pool id.
  if (auto id = version_storage_pool_id(pool.pool_id)) v.storage_pool_id = std::move(*id);
  v.content_hash = std::move(content_hash);
  if (pool.staged) v.cloud_upload_state = std::string("pending");
  return v;
}

std::optional<LocalHistoryVersion> write_delta_version_entry(const AppState& state, const DeltaVersionInput& input,
                                                             history::ContentSource& content, uint64_t content_bytes,
                                                             history::HeldBytesDigest* digest) {
  const DeltaPreferences policy = effective_delta_policy_for_drive(state, input.drive_id);
  // The decision needs just the size and the name, so a refusal comes before a pool is chosen or
  // any content is read.
  if (decide_delta_storage(policy, DeltaRoad::local_history, content_bytes, input.file_name) !=
      DeltaDecision::store_delta) {
    return std::nullopt;
  }
  const VersionPoolChoice pool = select_version_storage_pool(state, input.pools);

  history::DeltaWriteTarget target;
  std::string manifest_rel;
  // Both branches must fill the manifest path and the chunk folder for the same pool, because the
  // chunk folder is relative to target.root, set below. The relative manifest path is kept as
  // well, as that is what the version records.
  if (pool.staged) {
    manifest_rel = delta_manifest_rel_for_new_version(input.drive_id, input.file_name, input.version_id);
    target.chunk_dir_rel = history::cloud_upload_staging_dir(input.drive_id, input.file_name);
    auto abs = resolve_data_path(state.root, manifest_rel);
    if (!abs.ok()) return std::nullopt;
    (void)create_data_path_parent(state.root, manifest_rel);
    target.manifest_path = std::move(abs).value();
  } else {
    manifest_rel = history::version_manifest_rel_path(input.drive_id, input.file_name, input.version_id);
    target.chunk_dir_rel = history::local_chunk_dir_rel_for_file(input.drive_id, input.file_name);
    auto abs = history::history_rel_to_abs(pool.pool_root, manifest_rel);
    if (!abs.ok()) return std::nullopt;
    target.manifest_path = std::move(abs).value();
  }
  target.root = pool.pool_root;
  target.file_id = history::delta_manifest_file_id(input.drive_id, input.file_name);
  // Milliseconds to whole seconds, rounded down: 1999 becomes 1. It is the version's time, not the
  // modification time of the file on disk.
  target.mtime = static_cast<int64_t>(input.now_ms / 1000);
  target.name_hint = name_hint_of(input.file_name);

  // The passes that cut the content also check its pieces' stored chunks and, where
  // the cut is known before it is made (a file's first version, a mode that is not
  // chosen), write out the new pieces from the bytes they were hashed from.
  const bool chosen_by_evaluation = parse_chunking_mode(policy.chunking_mode) == "auto";
  // Asked before the first piece is staged, since pieces written out would fill the folder and
  // change the answer. When the policy names the mode, the folder is not looked at.
  const bool cut_known = !chosen_by_evaluation || history::chunk_folder_is_empty(target.root, target.chunk_dir_rel);
  history::ChunkStaging staging(target, cut_known);
  history::ChunkPipeline pipeline = history::default_chunk_pipeline();
  // The pipeline holds plain pointers, so `staging` must live until the write below has ended.
  // `digest` may be null and stays the caller's.
  pipeline.content_digest = digest;
  pipeline.piece_visitor = &staging;
  history::ChunkingSelection selection =
      history::chunking_mode_select(policy.chunking_mode, target.root, target.chunk_dir_rel, content,
                                    *state.services->clock, pipeline);
  if (selection.choice) report_auto_choice(state, input, *selection.choice);
  const auto write = [&]() -> IoResult<history::DeltaWriteResult> {
    // A plan that the selection already made is written as it is, which spares another cut of the
    // content. Otherwise just the mode is settled, and plan_chunks makes the cut with the same
    // pipeline, so the digest and the staging still see the pieces.
    if (selection.plan) return history::write_delta_plan(target, *selection.plan, content, pipeline, &staging);
    auto plan = history::plan_chunks(content, selection.mode, pipeline);
    if (!plan.ok()) return std::move(plan).take_failure();
    return history::write_delta_plan(target, *plan, content, pipeline, &staging);
  };
  auto written = write();
  if (!written.ok()) {
    // The entry goes to the data root's log even when the pool lies elsewhere. A policy refusal
    // and a path that does not resolve return none without an entry.
    nlohmann::json meta = version_meta(input);
    meta["errorCode"] = io_error_code(written.error());
    (void)activity_log_append(state.root, "delta.local.write_failed", std::move(meta));
    return std::nullopt;
  }

  // The recorded hash is the one the caller gave; what `digest` gathered is not read here, so a
  // caller that wants it must take it from there itself.
  return new_local_version(input.version_id, input.now_ms, input.reason, input.risk_detail, content_bytes,
                           std::move(manifest_rel), "delta", pool, input.content_hash);
}

}  // namespace kelvo::capture
