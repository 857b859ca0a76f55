// The commands that move the history: to a folder of the user's choice
// (set_history_folder_with_migrate) and back to the default folder
// (clear_history_folder_with_migrate). Both are asynchronous: the move runs on a
// blocking task of the services while the command's task waits for it, without a
// time-out. While it runs, "history-folder-migrate-progress" {"filesDone", "bytesDone"}
// reports the copy (only when "migrate" is true: first both 0, then for file 1, every
// 25th and at least every 400 ms); a success ends with
// "history-folder:location-changed" {} and the reply null. A failure is answered as
// its code and sends no location event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "core/argument_types.h"
#include "history/location/history_migration_plan.h"

namespace kelvo::history {

using HistoryFolderTarget = CheckedText<HistoryFolderTargetRule>;

// The opaque bookmark saved beside a chosen folder: trimmed; over 524288 bytes (what
// the setting's loader keeps) "invalid_input". Empty means none.
struct HistoryFolderBookmarkRule {
  static Result<std::string> check(std::string_view text);
};
using HistoryFolderBookmark = CheckedText<HistoryFolderBookmarkRule>;

// Keys "path", "bookmark", "migrate", "deleteExisting": move_history_folder with them
// ("deleteExisting" absent or null is false). "history_folder_task:<what>" when the
// blocking task could not run or ended abnormally.
Status set_history_folder_with_migrate(AppState& state, HistoryFolderTarget path,
                                       std::optional<HistoryFolderBookmark> bookmark, bool migrate,
                                       std::optional<bool> delete_existing);

// Keys "migrate", "deleteExisting": return_history_to_default_folder with them
// ("deleteExisting" absent or null is false); failures as above.
Status clear_history_folder_with_migrate(AppState& state, bool migrate, std::optional<bool> delete_existing);

}  // namespace kelvo::history
