// Windows shown in this process, in a program that shows every window in a window
// process of its own (the core): none is ever made, so nothing here touches a webview
// or GTK, and the program loads neither GTK nor the web engine (desktop_app_impl.h). It
// runs on GLib's main loop alone; its questions and About box are asked in a window
// process (dialog_process.cc).
#include <cstdio>

#include "shell/desktop/desktop_app_impl.h"
#include "shell/desktop/window_protocol.h"

namespace kelvo::desktop {

namespace {

// Dialogs of a process that shows none: each is answered as cancelled at once.
class NoDialogBackend final : public DialogBackend {
 public:
  void show_message(void*, const MessageDialogOptions& options, MessageButtons, MessageDone done) override {
    refuse(options.title);
    if (done) done(false);
  }
  void show_open(void*, const OpenDialogOptions& options, OpenDone done) override {
    refuse(options.title);
    if (done) done(std::nullopt);
  }
  void show_save(void*, const SaveDialogOptions& options, SaveDone done) override {
    refuse(options.title);
    if (done) done(std::nullopt);
  }

 private:
  static void refuse(const std::string& title) {
    std::fprintf(stderr, "[desktop] cannot show the dialog \"%s\": this program shows dialogs in window processes only\n",
                 title.c_str());
  }
};

}  // namespace

std::shared_ptr<DialogBackend> make_desktop_dialog_backend() { return std::make_shared<NoDialogBackend>(); }

bool DesktopApp::Impl::open_toolkit(int*, char***) { return true; }

void DesktopApp::Impl::create_local_window(WindowConfig config) {
  std::fprintf(stderr, "[desktop] cannot create window \"%s\": this program shows windows in window processes only\n",
               config.label.c_str());
}

// No window of this process is shown here: the calls below find none to act on.
void DesktopApp::Impl::destroy_local_window(WindowRecord* record) { forget_window(record); }

void DesktopApp::Impl::evaluate_local_script(WindowRecord*, const std::string&) {}

void DesktopApp::Impl::snapshot_local_window(WindowRecord*, std::function<void(Result<std::string>)> done) {
  done(failure("window_not_found"));
}

void DesktopApp::Impl::dispatch_to_page(WindowRecord*, std::string_view, std::string_view) {}

void DesktopApp::Impl::show_local_window(WindowRecord*) {}
void DesktopApp::Impl::hide_local_window(WindowRecord*) {}
void DesktopApp::Impl::focus_local_window(WindowRecord*) {}
void DesktopApp::Impl::unminimize_local_window(WindowRecord*) {}
void DesktopApp::Impl::set_local_window_title(WindowRecord*, const std::string&) {}
bool DesktopApp::Impl::local_window_visible(WindowRecord*) const { return false; }
void DesktopApp::Impl::set_menu_bar_now(WindowRecord*, const std::vector<MenuItem>&) {}

void DesktopApp::Impl::confirm_over_local_window(WindowRecord*, const MessageDialogOptions& options,
                                                 std::function<void(bool)> done) {
  ask_in_dialog_process({{"kind", "confirm"}, {"options", message_options_to_json(options)}}, std::move(done));
}

void DesktopApp::Impl::about_over_local_window(WindowRecord*, const AboutBoxOptions& options) {
  ask_in_dialog_process({{"kind", "about"}, {"options", about_options_to_json(options)}}, {});
}

}  // namespace kelvo::desktop
