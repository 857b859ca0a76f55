/*
 * Turns the two commands into calls of the move functions and waits for them on the caller's side.
 * The work runs on a blocking task, whose result comes back through a promise; exceptions and a
 * dropped task become failure codes, so the caller gets a status in each case. Only a successful
 * status triggers the location event.
 */
#include "history/location/history_migration_commands.h"

#include <exception>
#include <functional>
#include <future>
#include <memory>

#include "base/utf8.h"
#include "history/location/history_folder_config.h"
#include "history/location/history_migration.h"

namespace kelvo::history {

namespace {

// Runs `move` on a blocking task of the services and waits for its answer.
Status run_on_blocking_task(const Services& services, std::function<Status()> move) {
  // Shared because a promise cannot be copied, while a callable stored in a std::function must be.
  auto answer = std::make_shared<std::promise<Status>>();
  std::future<Status> done = answer->get_future();
  // Only the task holds the promise, so a task dropped unrun breaks it.
  services.spawn_blocking([answer = std::move(answer), move = std::move(move)] {
    // An exception must not leave the task, or the caller would lose its text: what() of "x" is
    // answered as "history_folder_task:x".
    try {
      answer->set_value(move());
    } catch (const std::exception& e) {
      answer->set_value(failure(std::string("history_folder_task:") + e.what()));
    } catch (...) {
      answer->set_value(failure(std::string("history_folder_task:task_failed")));
    }
  });
  try {
    return done.get();
  } catch (const std::future_error&) {
    // The task was dropped without running (the runtime is shutting down).
    return failure(std::string("history_folder_task:runtime_stopped"));
  }
}

Status answer_and_announce(const Services& services, Status moved) {
  if (moved.ok()) services.emit("history-folder:location-changed", "{}");
  return moved;
}

}  // namespace

Result<std::string> HistoryFolderBookmarkRule::check(std::string_view text) {
  // The limit applies to the trimmed text, so surrounding whitespace does not count towards it.
  std::string_view bookmark = trim_unicode_whitespace(text);
  if (bookmark.size() > kHistoryFolderBookmarkMaxBytes) return failure("invalid_input");
  return std::string(bookmark);
}

Status set_history_folder_with_migrate(AppState& state, HistoryFolderTarget path,
                                       std::optional<HistoryFolderBookmark> bookmark, bool migrate,
                                       std::optional<bool> delete_existing) {
  HistoryFolderMove move;
  move.target = std::filesystem::path(path.str());
  // An empty bookmark is passed on as none, so the setting does not receive an empty string.
  if (bookmark && !bookmark->str().empty()) move.bookmark = bookmark->str();
  move.migrate = migrate;
  move.delete_existing = delete_existing.value_or(false);
  std::shared_ptr<const Services> services = state.services;
  // The task captures its own copies and does not touch `state`. No stop token is given, so the
  // default one applies, which never requests a stop.
  Status moved = run_on_blocking_task(*services, [root = state.root, lock = state.io_lock, services, move] {
    return move_history_folder(root, *lock, *services, move);
  });
  return answer_and_announce(*services, std::move(moved));
}

Status clear_history_folder_with_migrate(AppState& state, bool migrate, std::optional<bool> delete_existing) {
  std::shared_ptr<const Services> services = state.services;
  // An absent value means the old folder is kept.
  const bool remove_old = delete_existing.value_or(false);
  Status moved = run_on_blocking_task(*services, [root = state.root, lock = state.io_lock, services, migrate, remove_old] {
    return return_history_to_default_folder(root, *lock, *services, migrate, remove_old);
  });
  return answer_and_announce(*services, std::move(moved));
}

}  // namespace kelvo::history
