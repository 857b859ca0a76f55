/*
 * Puts one version's bytes at a destination path and returns their length, or a failure code. The
 * stored snapshot is tried first; the cloud copy serves when there is no snapshot path, or after a
 * stored failure if the caller allows it. A caller that ends up with the corrupt-content code can
 * hand it to one of the two logging functions, depending on whether it already holds a command
 * frame. Both ignore other codes, so a failure can be passed on without filtering.
 */
#include "history_commands/restore/version_content_write.h"

#include <iostream>
#include <system_error>

#include "activity/activity_log.h"
#include "base/io_error.h"
#include "base/text.h"
#include "history/chunks/version_content.h"
#include "history/hooks/cloud_version_download.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::history_commands {

namespace fs = std::filesystem;

namespace {

Result<uint64_t> download_cloud_copy(const AppState& state, const std::string& cloud_id, const fs::path& destination,
                                     const std::optional<std::string>& content_hash) {
  auto downloaded = history::cloud_history_download_version(state, cloud_id, destination, content_hash.value_or(""));
  std::error_code ec;
  if (!downloaded.ok()) {
    // Clears what a broken-off download left, along with any file that stood there before. The
    // removal's own error is dropped so that the caller gets the download's code.
    fs::remove(destination, ec);
    return std::move(downloaded).take_failure();
  }
  const auto size = fs::file_size(destination, ec);
  if (ec) return failure(io_error_code(IoError::from_errno(ec.value())));
  return static_cast<uint64_t>(size);
}

}  // namespace

// The snapshot path and pool id take part in the lookup beside the recorded hash, the same three
// values that write_version_content passes on for writing.
bool version_content_unverified(const archive::VersionSource& source) {
  return !history::expected_content_sha256({source.snapshot_rel, source.storage_pool_id, source.content_hash});
}

Result<uint64_t> write_version_content(const AppState& state, const archive::VersionSource& source,
                                       const fs::path& destination, bool cloud_fallback) {
  const bool has_cloud = source.cloud_version_id && !is_blank(*source.cloud_version_id);
  // Without a snapshot path the cloud copy is the only source, so cloud_fallback is not consulted
  // here.
  if (is_blank(source.snapshot_rel)) {
    if (!has_cloud) return failure("snapshot_not_available");
    return download_cloud_copy(state, *source.cloud_version_id, destination, source.content_hash);
  }
  const auto pools = history::load_history_storage_pools_config(state.root);
  auto written = history::materialize_version_to_file(
      state.root, pools, {source.snapshot_rel, source.storage_pool_id, source.content_hash}, destination);
  if (written.ok()) return *written;
  const std::string code = io_error_code(written.error());
  // Once the fallback is taken, its outcome replaces the stored one: if the download fails too,
  // the caller sees the download's code and the first code is only in the log line.
  if (cloud_fallback && has_cloud) {
    std::cerr << "[restore] stored content failed (" << code << "), taking the cloud copy\n";
    return download_cloud_copy(state, *source.cloud_version_id, destination, source.content_hash);
  }
  return failure(code);
}

void add_content_check_failed_activity(CommandFrame& frame, std::string_view code, std::string_view drive_id,
                                       std::string_view file_name, std::string_view version_id,
                                       std::string_view operation) {
  if (code != kVersionContentCorrupt) return;
  frame.add_activity(std::string(kVersionContentCheckFailedActivity), {{"driveId", drive_id},
                                                                        {"fileName", file_name},
                                                                        {"versionId", version_id},
                                                                        {"operation", operation},
                                                                        {"errorCode", code}});
}

void record_content_check_failed(AppState& state, std::string_view code, std::string_view drive_id,
                                 std::string_view file_name, std::string_view version_id, std::string_view operation) {
  // Tested here as well as in the callee, so that other codes do not enter and finish a frame with
  // nothing in it.
  if (code != kVersionContentCorrupt) return;
  auto frame = CommandFrame::enter(state, {activity_log_ensure});
  if (!frame.ok()) return;
  add_content_check_failed_activity(*frame, code, drive_id, file_name, version_id, operation);
  frame->finish();
}

}  // namespace kelvo::history_commands
