// Windows shown in this process, in a program that shows every window in a window
// process of its own (the core): none is ever made, so nothing here touches a webview
// and the program loads no web engine (desktop_app_impl.h).
#include <cstdio>

#include "shell/desktop/desktop_app_impl.h"

namespace kelvo::desktop {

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

}  // namespace kelvo::desktop
