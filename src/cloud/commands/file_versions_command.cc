/*
 * Serves one page of a file's cloud versions in three stages: check the arguments, resolve the
 * stable id under a command frame, then request the page and merge it with local rows under a
 * second frame. The request sits between the two frames, so local state may change while it runs.
 * Failures at each stage are returned as they are, and later stages do not start.
 */
#include "cloud/commands/file_versions_command.h"

#include <algorithm>
#include <utility>

#include "cloud/cloud_errors.h"
#include "cloud/cloud_version_rows.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "history/index/history_index_file.h"
#include "history/location/stable_file_id_text.h"
#include "history/location/stable_file_ids.h"

namespace kelvo::cloud {

Result<CloudVersionPage> fetch_file_versions_page(AppState& state, const std::optional<std::string>& stable_file_id,
                                                       const std::optional<std::string>& drive_id,
                                                       const std::optional<std::string>& file_name,
                                                       std::optional<uint32_t> limit,
                                                       const std::optional<std::string>& cursor) {
  // A limit of 500 becomes 200, while 25 stays 25.
  const size_t page_size = limit ? std::min<size_t>(*limit, kFileVersionsMaxRows) : kFileVersionsDefaultPage;
  std::optional<std::string> page_cursor;
  if (cursor) {
    std::string c = trimmed(*cursor);
    // The length is measured after trimming, so surrounding white space does not count towards the
    // cap.
    if (c.size() > kFileVersionsCursorMaxBytes) return failure("invalid_input");
    if (!c.empty()) page_cursor = std::move(c);
  }
  // Past the checks below exactly one of these two is set; a file is turned into an id inside the
  // first frame, so the id can be dereferenced for the request.
  std::optional<std::string> id;
  std::optional<std::pair<std::string, std::string>> file;
  // A blank id falls through to the drive and file, but an id that is present and malformed is
  // refused, even if a usable drive and file came with it.
  if (stable_file_id && !trimmed(*stable_file_id).empty()) {
    auto normal = history::normalize_stable_file_id(*stable_file_id);
    if (!normal.ok()) return std::move(normal).take_failure();
    id = std::move(normal).value();
  } else {
    auto pair = validate_drive_file_args(drive_id.value_or(""), file_name.value_or(""));
    if (!pair.ok()) return std::move(pair).take_failure();
    file = std::move(pair).value();
  }
  {
    // The index is ensured even when the caller gave an id and no lookup follows.
    auto frame = CommandFrame::enter(state, {history::history_index_ensure});
    if (!frame.ok()) return std::move(frame).take_failure();
    if (file) {
      auto recorded = history::stable_file_id_get(state.root, file->first, file->second);
      if (!recorded || trimmed(*recorded).empty()) return failure("invalid_data");
      id = trimmed(*recorded);
    }
    frame->finish();
  }
  // The service may take its whole time limit: no lock is held across the request.
  auto page = cloud_history_list_file_versions(state, *id, page_size,
                                               page_cursor ? std::optional<std::string_view>(*page_cursor) : std::nullopt);
  if (!page.ok()) return std::move(page).take_failure();
  // A new frame is needed because the first one ended with its block before the request.
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  // Only the items are replaced; the rest of the page is returned as the service call gave it.
  page->items = cloud_history_merge_version_rows(state, std::move(page->items));
  frame->finish();
  return std::move(page).value();
}

}  // namespace kelvo::cloud
