/*
 * Loads one file's history document and packs it into a reply with the texts of its versions and
 * the file's stable id. Both public reads go through load_response and differ in one flag, which
 * switches the index backfill and the pool resolution on or off together. Folding stays on for
 * both.
 */
#include "history_commands/reads/history_document_commands.h"

#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "history/documents/document_get.h"
#include "history/documents/kept_views.h"
#include "history/index/history_index_file.h"
#include "history/location/stable_file_ids.h"
#include "history_commands/history_command_support.h"

namespace kelvo::history_commands {

namespace {

Result<LocalHistoryResponse> load_response(AppState& state, std::string_view drive_id_arg,
                                           std::string_view file_name_arg, bool full) {
  auto args = validate_drive_file_key(drive_id_arg, file_name_arg);
  if (!args.ok()) return std::move(args).take_failure();
  const auto& [drive_id, file_name] = *args;
  // The arguments are checked first, so bad input returns without touching the lock. A failure
  // here keeps its own code, while a failed load is mapped by io_error_code.
  if (Status ensured = ensure_under_io_lock(state, {history::history_index_ensure}); !ensured.ok()) {
    return std::move(ensured).take_failure();
  }
  auto doc = history::local_history_get_shared(
      state, drive_id, file_name,
      {.backfill_from_index = full, .resolve_pool_refs = full, .fold_near_duplicates = true});
  if (!doc.ok()) return failure(io_error_code(doc.error()));
  LocalHistoryResponse response;
  response.history.doc = std::move(doc).value();
  // doc has been moved from by now, so this lookup reads the response's member and has to follow
  // the assignment above.
  response.history.texts = history::kept_history_view_texts(state, response.history.doc);
  response.stable_file_id = history::stable_file_id_get(state.root, drive_id, file_name);
  return response;
}

}  // namespace

Result<LocalHistoryResponse> get_local_history(AppState& state, std::string drive_id, std::string file_name) {
  return load_response(state, drive_id, file_name, /*full=*/true);
}

Result<LocalHistoryResponse> get_local_history_quick(AppState& state, std::string drive_id, std::string file_name) {
  return load_response(state, drive_id, file_name, /*full=*/false);
}

}  // namespace kelvo::history_commands
