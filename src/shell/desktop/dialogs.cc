/*
 * Turns the five dialog calls into the three requests a DialogBackend answers, and provides the
 * back end that replays scripted answers. The message, ask and confirm calls differ only in the
 * button set they pass to show_message. The scripted back end records a request, takes the next
 * queued answer of its kind and calls `done` before returning.
 */
#include "shell/desktop/dialogs.h"

namespace kelvo::desktop {

namespace fs = std::filesystem;

void message_dialog(DialogBackend& dialogs, void* parent, const MessageDialogOptions& options,
                    std::function<void()> done) {
  // With a single button the bool tells the caller nothing, so it is dropped here.
  dialogs.show_message(parent, options, MessageButtons::ok, [done = std::move(done)](bool) {
    if (done) done();
  });
}

void ask_dialog(DialogBackend& dialogs, void* parent, const MessageDialogOptions& options, MessageDone done) {
  dialogs.show_message(parent, options, MessageButtons::yes_no, std::move(done));
}

void confirm_dialog(DialogBackend& dialogs, void* parent, const MessageDialogOptions& options, MessageDone done) {
  dialogs.show_message(parent, options, MessageButtons::ok_cancel, std::move(done));
}

void open_dialog(DialogBackend& dialogs, void* parent, const OpenDialogOptions& options, OpenDone done) {
  dialogs.show_open(parent, options, std::move(done));
}

void save_dialog(DialogBackend& dialogs, void* parent, const SaveDialogOptions& options, SaveDone done) {
  dialogs.show_save(parent, options, std::move(done));
}

void ScriptedDialogBackend::show_message(void* parent, const MessageDialogOptions& options,
                                         MessageButtons buttons, MessageDone done) {
  Request r;
  r.kind = "message";
  r.buttons = buttons;
  r.message = options;
  r.parent = parent;
  requests_.push_back(std::move(r));
  // After answer_message(true) alone, the first message gets true and a second one gets this
  // false.
  bool answer = false;
  if (!message_answers_.empty()) {
    answer = message_answers_.front();
    // Taken off the queue before `done` runs, so a dialog asked from inside `done` gets the
    // following answer.
    message_answers_.erase(message_answers_.begin());
  }
  if (done) done(answer);
}

void ScriptedDialogBackend::show_open(void* parent, const OpenDialogOptions& options, OpenDone done) {
  Request r;
  r.kind = "open";
  r.open = options;
  r.parent = parent;
  requests_.push_back(std::move(r));
  // Stays empty when nothing is queued, which the caller sees as a cancelled dialog.
  std::optional<std::vector<fs::path>> answer;
  if (!open_answers_.empty()) {
    answer = std::move(open_answers_.front());
    open_answers_.erase(open_answers_.begin());
  }
  if (done) done(std::move(answer));
}

void ScriptedDialogBackend::show_save(void* parent, const SaveDialogOptions& options, SaveDone done) {
  Request r;
  r.kind = "save";
  r.save = options;
  r.parent = parent;
  requests_.push_back(std::move(r));
  std::optional<fs::path> answer;
  if (!save_answers_.empty()) {
    answer = std::move(save_answers_.front());
    save_answers_.erase(save_answers_.begin());
  }
  if (done) done(std::move(answer));
}

}  // namespace kelvo::desktop
