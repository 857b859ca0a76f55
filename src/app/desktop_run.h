// The desktop program: assembling the DesktopApp and running it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

#include "shell/desktop/desktop_services.h"
#include "shell/desktop/tray.h"

namespace kelvo {

namespace desktop {
class DesktopApp;
struct PageInvocation;
}  // namespace desktop

// What a test of the whole desktop program changes; the program runs with none.
struct DesktopTestHooks {
  // Serve the web interface from this folder instead of the embedded copy.
  std::filesystem::path asset_override_dir;
  // Sees every command call of the pages first; true when it has answered the call.
  std::function<bool(desktop::DesktopApp& app, desktop::PageInvocation& call)> intercept;
  // Back ends in place of the desktop's opener, dialogs or notifications (empty
  // members stay the desktop's).
  desktop::DesktopServices services;
  // What shows the tray icon in place of the desktop's (a StatusNotifierItem); null: the desktop's.
  std::shared_ptr<desktop::TrayBackend> tray_backend;
  // Called on the local watcher's capture workers with a settled file's relative key
  // right before it is read (LocalWatcherOptions::before_read_for_testing): where a
  // test holds the captures back while the page shows what waits.
  std::function<void(std::string_view relative_key)> before_capture_read;
  // Starts the main window's window side and returns the core's end of the link
  // (DesktopApp::set_window_process_launcher); null: kelvon's own window process.
  std::function<Result<int>()> window_launcher;
};

// Builds the desktop application (single instance, the main window, setup, window
// and command handling) and runs it until it exits; returns the process exit code.
// On failures before the loop runs: 101 when the static configuration cannot be
// created, 1 when the application cannot be built. Main thread; once per process.
int run(int argc, char** argv, const DesktopTestHooks* hooks = nullptr);

}  // namespace kelvo
