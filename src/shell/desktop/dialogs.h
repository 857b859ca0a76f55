// Message and file dialogs: message, ask (yes/no), confirm (ok/cancel), open and save.
//
// Each function shows its dialog and returns at once; `done` is called exactly once, on
// the main thread, with the answer (also when the dialog is closed otherwise, or its
// parent goes away: then as if cancelled). The parent is a GtkWindow* or null; the
// dialog is modal to it. The dialogs come from the back end each call is handed (a
// DesktopApp's is services().dialogs; the desktop's own is GTK: GtkMessageDialog and
// GtkFileChooserNative, in the processes that show windows), so tests can script the
// answers.
//
// Threads: the main thread only; other threads post their call there.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::desktop {

enum class MessageLevel { info, warning, error };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageLevel level = MessageLevel::info;
  // Button texts; empty: the toolkit's own ("OK"/"Yes" and "Cancel"/"No").
  std::string ok_label;
  std::string cancel_label;
  // The OK / Yes button is the default one (Enter answers it); else no button is.
  bool ok_is_default = false;
};

struct FileFilter {
  std::string name;                     // "Photoshop documents"
  std::vector<std::string> extensions;  // without the dot, any letter case: {"psd", "psb"}; "*" for all
};

struct OpenDialogOptions {
  std::string title;
  bool directory = false;  // choose folders instead of files
  bool multiple = false;
  std::vector<FileFilter> filters;
  // A folder to start in, or a file to start with selected (in its folder).
  std::filesystem::path default_path;
};

struct SaveDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  // A folder to start in, or a file whose folder and name are proposed.
  std::filesystem::path default_path;
};

enum class MessageButtons { ok, yes_no, ok_cancel };

using MessageDone = std::function<void(bool accepted)>;  // ok / yes: true
using OpenDone = std::function<void(std::optional<std::vector<std::filesystem::path>> chosen)>;
using SaveDone = std::function<void(std::optional<std::filesystem::path> chosen)>;

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  virtual void show_message(void* parent, const MessageDialogOptions& options, MessageButtons buttons,
                            MessageDone done) = 0;
  virtual void show_open(void* parent, const OpenDialogOptions& options, OpenDone done) = 0;
  virtual void show_save(void* parent, const SaveDialogOptions& options, SaveDone done) = 0;
};

// A message with one button; `done` when it is dismissed.
void message_dialog(DialogBackend& dialogs, void* parent, const MessageDialogOptions& options,
                    std::function<void()> done);
// A question with yes and no; `done(true)` for yes.
void ask_dialog(DialogBackend& dialogs, void* parent, const MessageDialogOptions& options, MessageDone done);
// A question with ok and cancel; `done(true)` for ok.
void confirm_dialog(DialogBackend& dialogs, void* parent, const MessageDialogOptions& options, MessageDone done);
// Files or folders to open: the chosen paths (one unless `multiple`), none when cancelled.
void open_dialog(DialogBackend& dialogs, void* parent, const OpenDialogOptions& options, OpenDone done);
// A file to save to: the chosen path, none when cancelled. Replacing an existing file
// is confirmed in the dialog.
void save_dialog(DialogBackend& dialogs, void* parent, const SaveDialogOptions& options, SaveDone done);

// The desktop's back end: GtkMessageDialog and GtkFileChooserNative. Created on any
// thread; used on the main thread. Only where windows are shown in the process
// (kelvo_shell_web, gtk_dialogs.cc).
std::shared_ptr<DialogBackend> make_gtk_dialog_backend();

// The dialogs of this program, the default of DesktopServices::dialogs: GTK's where
// windows are shown in the process (kelvo_shell_web); in a program that shows every
// window in a window process (the core, kelvo_shell_windowless) none: its questions
// are asked in a window process (DesktopApp::confirm_over_window), and a dialog asked
// of this back end is answered as cancelled at once, said on standard error.
std::shared_ptr<DialogBackend> make_desktop_dialog_backend();

// A back end that shows nothing, records each request and answers it at once, in the
// caller's stack, with the next scripted answer of its kind; without one a message is
// answered false and a file dialog none (cancelled). For tests.
class ScriptedDialogBackend : public DialogBackend {
 public:
  struct Request {
    std::string kind;  // "message", "open" or "save"
    MessageButtons buttons = MessageButtons::ok;
    MessageDialogOptions message;
    OpenDialogOptions open;
    SaveDialogOptions save;
    void* parent = nullptr;
  };

  void answer_message(bool accepted) { message_answers_.push_back(accepted); }
  void answer_open(std::optional<std::vector<std::filesystem::path>> chosen) {
    open_answers_.push_back(std::move(chosen));
  }
  void answer_save(std::optional<std::filesystem::path> chosen) { save_answers_.push_back(std::move(chosen)); }
  const std::vector<Request>& requests() const { return requests_; }

  void show_message(void* parent, const MessageDialogOptions& options, MessageButtons buttons,
                    MessageDone done) override;
  void show_open(void* parent, const OpenDialogOptions& options, OpenDone done) override;
  void show_save(void* parent, const SaveDialogOptions& options, SaveDone done) override;

 private:
  std::vector<Request> requests_;
  std::vector<bool> message_answers_;
  std::vector<std::optional<std::vector<std::filesystem::path>>> open_answers_;
  std::vector<std::optional<std::filesystem::path>> save_answers_;
};

}  // namespace kelvo::desktop
