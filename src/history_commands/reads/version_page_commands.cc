/*
 * Cuts one page out of a file's version history. The arguments are checked and bounded first;
 * then, inside one command frame, the whole document is loaded, the stable id looked up and the
 * slice taken, so offsets count the folded list. The remaining fields and the branches are moved
 * out of the loaded document after the frame finishes.
 */
#include "history_commands/reads/version_page_commands.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "history/documents/document_get.h"
#include "history/index/history_index_file.h"
#include "history/location/stable_file_ids.h"
#include "history_commands/history_command_support.h"
#include "history_commands/reads/archive_command_replies.h"

namespace kelvo::history_commands {

namespace {

constexpr uint32_t kVersionsPageDefault = 200;
constexpr uint32_t kVersionsPageLargest = 500;

}  // namespace

Result<LocalHistoryVersionsPage> list_local_history_versions_page(AppState& state, std::string drive_id,
                                                                  std::string file_name,
                                                                  std::optional<uint32_t> offset,
                                                                  std::optional<uint32_t> limit) {
  auto file = validate_drive_file_key(drive_id, file_name);
  if (!file.ok()) return std::move(file).take_failure();
  const auto& [drive, name] = *file;
  LocalHistoryVersionsPage page;
  page.offset = offset.value_or(0);
  page.limit = bounded_limit(limit, kVersionsPageDefault, kVersionsPageLargest);

  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto doc = history::local_history_get(
      state, drive, name, {.backfill_from_index = true, .resolve_pool_refs = true, .fold_near_duplicates = true});
  if (!doc.ok()) return failure(io_error_code(doc.error()));
  page.stable_file_id = history::stable_file_id_get(state.root, drive, name);
  const size_t total = doc->versions.size();
  // With 450 versions, offset 400 and limit 200, the page runs from 400 to 450; an offset of 600
  // is pulled back to 450 and gives an empty page, not an iterator past the end.
  const size_t start = std::min<size_t>(page.offset, total);
  const size_t end = std::min<size_t>(start + page.limit, total);
  // The sum is made in 64 bits so that it cannot wrap where size_t is narrower. For 450 versions,
  // 200 + 200 is below the total and reports more, while 400 + 200 is not.
  page.has_more = static_cast<uint64_t>(start) + page.limit < total;
  page.total_versions = static_cast<uint32_t>(std::min<size_t>(total, std::numeric_limits<uint32_t>::max()));
  // The versions are moved, not copied, so nothing after this may read the entries left in `doc`.
  page.versions.assign(std::make_move_iterator(doc->versions.begin() + static_cast<std::ptrdiff_t>(start)),
                       std::make_move_iterator(doc->versions.begin() + static_cast<std::ptrdiff_t>(end)));
  frame->finish();

  page.v = doc->v;
  page.drive_id = std::move(doc->drive_id);
  page.file_name = std::move(doc->file_name);
  page.active_branch_id = std::move(doc->active_branch_id);
  page.branches = std::move(doc->branches);
  return page;
}

}  // namespace kelvo::history_commands
