// The frame that every command body touching the core's files is written in.
//
// Order of a body: decoded arguments arrive; input checks run before any lock; the
// I/O lock is taken (a broken lock: "io_error", nothing touched); the ensure steps
// run; the command's own work runs and its failures become codes (io_error_code);
// activity entries are appended while the lock is still held, through the services'
// activity recorder (their failure never fails the command); the lock is released;
// only then are events emitted to the services' event sink.
//
//   Result<Reply> body(AppState& state, ...) {
//     ... input checks ...
//     auto frame = CommandFrame::enter(state, {history_index_ensure});
//     if (!frame.ok()) return std::move(frame).take_failure();
//     ... work, frame->add_activity(...), frame->add_event(...) ...
//     frame->finish();
//     return reply;
//   }
#pragma once

#include <filesystem>
#include <functional>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

#include "core/app_state.h"
#include "base/io_error.h"
#include "core/io_lock.h"
#include "base/result.h"

namespace kelvo {

// A step that makes sure a store file exists (the history index, the drive registry,
// the activity log, ...).
using EnsureStep = std::function<IoStatus(const std::filesystem::path& root)>;

class CommandFrame {
 public:
  // Takes the I/O lock and runs the ensure steps in order. Fails with "io_error" for
  // a broken lock and with the code of the first failed ensure step (the lock is then
  // released).
  static Result<CommandFrame> enter(AppState& state, std::initializer_list<EnsureStep> ensure = {});

  CommandFrame(CommandFrame&&) = default;
  CommandFrame& operator=(CommandFrame&&) = default;
  // A body that ends abnormally leaves its effects unrun (and the lock broken).
  ~CommandFrame() {
    if (std::uncaught_exceptions() > exceptions_at_entry_) abandon();
    else finish();
  }

  const std::filesystem::path& root() const { return root_; }

  // An activity entry, appended at finish() while the lock is still held.
  void add_activity(std::string kind, nlohmann::json meta);
  // An event, emitted at finish() after the lock has been released.
  void add_event(std::string name, std::string payload_json);

  // Appends the activity entries, releases the lock, then emits the events. Runs at
  // most once (also from the destructor).
  void finish();

  // Releases the lock without running the pending effects (a body that fails).
  void abandon();

 private:
  CommandFrame(std::filesystem::path root, std::shared_ptr<Services> services, IoLock::Guard guard)
      : root_(std::move(root)), services_(std::move(services)), guard_(std::move(guard)) {}

  std::filesystem::path root_;
  std::shared_ptr<Services> services_;
  IoLock::Guard guard_;
  std::vector<std::pair<std::string, nlohmann::json>> activity_;
  std::vector<std::pair<std::string, std::string>> events_;
  bool finished_ = false;
  int exceptions_at_entry_ = std::uncaught_exceptions();
};

// Runs the ensure steps of an asynchronous command under the I/O lock and releases
// it (the lock is not held across the command's own work). Errors as enter().
Status ensure_under_io_lock(AppState& state, std::initializer_list<EnsureStep> ensure);

}  // namespace kelvo
