/*
 * Compares two stored versions of one file, as text or as a video-editing timeline. Both commands
 * are instances of one template: it checks the arguments, asks whether the file's kind qualifies,
 * enters a command frame that ensures the index, loads both contents and hands them to the
 * comparer. A file that does not qualify answers an empty optional, which is a success and not an
 * error.
 */
#include "history_commands/reads/compare_commands.h"

#include <string_view>
#include <utility>

#include "analysis/text_comparable_file.h"
#include "analysis/text_compare.h"
#include "analysis/timeline_compare.h"
#include "base/io_error.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "core/input_checks.h"
#include "history/documents/document_get.h"
#include "history/index/history_index_file.h"
#include "history/location/history_location_commands.h"
#include "history/versions/version_lookups.h"
#include "history/versions/version_read_content.h"
#include "history_commands/history_command_support.h"

namespace kelvo::history_commands {

namespace {

// The checked arguments. All four are strings filled by position, so the order of the fields must
// match the initializer in check_compare_args.
struct CompareInputs {
  std::string drive_id;
  std::string file_name;
  std::string source_id;
  std::string target_id;
};

// Both contents are in memory together, at most 67108864 bytes each and so up to 134217728 for one
// comparison.
struct ComparedContents {
  std::string source;
  std::string target;
};

// Stops at the first refusal, in the order drive and file, source id, target id, so with two bad
// ids the source's code is answered.
Result<CompareInputs> check_compare_args(std::string_view drive_id, std::string_view file_name,
                                         std::string_view source_version_id, std::string_view target_version_id) {
  auto names = validate_drive_file_key(drive_id, file_name);
  if (!names.ok()) return std::move(names).take_failure();
  auto source = validate_id_input(source_version_id);
  if (!source.ok()) return std::move(source).take_failure();
  auto target = validate_id_input(target_version_id);
  if (!target.ok()) return std::move(target).take_failure();
  return CompareInputs{std::move(names->first), names->second.str(), std::move(*source), std::move(*target)};
}

// Exact match over the loaded document's versions; a document without versions has none to find.
bool has_version(const history::LocalHistory& doc, std::string_view id) {
  for (const auto& v : doc.versions) {
    if (v.id == id) return true;
  }
  return false;
}

// The version's bytes, empty when none are stored or they are longer than the cap; a
// failure when its stored location cannot be resolved, or when its stored content is
// damaged ("version_content_corrupt", "version_content_unavailable"): a damaged
// version is never compared as an empty one.
Result<std::string> compared_content(AppState& state, const history::LocalHistory& doc, const CompareInputs& in,
                                     std::string_view version_id, const history::HistoryStoragePoolsConfig& config) {
  auto location = history::resolve_version_snapshot(state.root, doc, in.drive_id, in.file_name, version_id);
  if (!location.ok()) return std::move(location).take_failure();
  // Asks for one byte beyond the cap so that a version that just fits can be told from one that is
  // too long: 67108864 bytes are kept, while a read that returns 67108865 is cleared below.
  auto content = history::version_read_content_checked(state, *location, location->cloud_version_id,
                                                       kCompareContentCap + 1, config);
  if (!content.ok()) return failure(io_error_code(content.error()));
  if (content->size() > kCompareContentCap) content->clear();
  return std::move(content).value();
}

// Both versions' bytes, the source first; the caller holds the I/O lock.
Result<ComparedContents> load_compared_contents(AppState& state, const CompareInputs& in) {
  auto doc = history::local_history_get(state, in.drive_id, in.file_name, {.resolve_pool_refs = true});
  if (!doc.ok()) return failure(io_error_code(doc.error()));
  // Tested before either content is read, so an unknown target costs no read of the source. The
  // same id given twice passes and is loaded twice.
  if (!has_version(*doc, in.source_id) || !has_version(*doc, in.target_id)) return failure("version_not_found");
  // Fetched once, so both versions are read with the same storage pool settings.
  const auto config = history::get_history_storage_pools_config(state);
  auto source = compared_content(state, *doc, in, in.source_id, config);
  if (!source.ok()) return std::move(source).take_failure();
  // Reached only when the source loaded; if both versions are damaged, the source's code is the
  // one answered.
  auto target = compared_content(state, *doc, in, in.target_id, config);
  if (!target.ok()) return std::move(target).take_failure();
  return ComparedContents{std::move(*source), std::move(*target)};
}

// The file test and the comparer are template arguments, fixed for each instance. `compare` takes
// the file name, then source, then target; the last two share a type, so exchanging them would
// compile and reverse before and after.
template <typename Reply, bool (*qualifies)(std::string_view),
          std::optional<Reply> (*compare)(std::string_view, std::string_view, std::string_view)>
Result<std::optional<Reply>> compare_versions(AppState& state, const std::string& drive_id,
                                              const std::string& file_name, const std::string& source_version_id,
                                              const std::string& target_version_id) {
  auto in = check_compare_args(drive_id, file_name, source_version_id, target_version_id);
  if (!in.ok()) return std::move(in).take_failure();
  if (!qualifies(in->file_name)) return std::optional<Reply>();

  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto contents = load_compared_contents(state, *in);
  if (!contents.ok()) return std::move(contents).take_failure();
  // The comparison runs before the frame is finished, so a long one holds up other work that waits
  // for the I/O lock. An empty optional from the comparer is passed on as a success.
  std::optional<Reply> reply = compare(in->file_name, contents->source, contents->target);
  frame->finish();
  return reply;
}

}  // namespace

Result<std::optional<analysis::TextCompareResult>> history_get_text_compare_result(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& source_version_id,
    const std::string& target_version_id) {
  // The test and the comparer belong together: the comparer only sees names its own test accepted.
  return compare_versions<analysis::TextCompareResult, &analysis::is_text_comparable_file,
                          &analysis::text_compare_result>(state, drive_id, file_name, source_version_id,
                                                          target_version_id);
}

Result<std::optional<analysis::TimelineCompareResult>> history_get_timeline_compare_result(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& source_version_id,
    const std::string& target_version_id) {
  return compare_versions<analysis::TimelineCompareResult, &analysis::is_timeline_compare_file,
                          &analysis::timeline_compare_result>(state, drive_id, file_name, source_version_id,
                                                              target_version_id);
}

}  // namespace kelvo::history_commands
