// The main window's window side run in the test's own process (the page tests):
// launch() is the DesktopApp's window-process launcher, joining the core to a window
// side (shell/desktop/window_side.h) by a socket pair, the window side's DesktopApp
// started on the same GTK main thread. Only the process boundary differs from the
// program: every call, event and control crosses the link as it would there.
#pragma once

#include <list>
#include <memory>

#include "base/result.h"
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/desktop_services.h"
#include "shell/desktop/window_side.h"

namespace kelvo::testing {

class HostedWindowSide {
 public:
  // The window side's dialogs, opener and notifications (the test's doubles).
  explicit HostedWindowSide(desktop::DesktopServices services) : services_(std::move(services)) {}
  // Returns the core's end; the window side starts from the main loop. Main thread.
  Result<int> launch();
  // The DesktopApp of the window side running now, or null. Main thread.
  desktop::DesktopApp* current();

 private:
  struct Side {
    std::unique_ptr<desktop::DesktopApp> app;
    std::unique_ptr<desktop::WindowSide> side;
    bool ended = false;
  };
  void start(int fd);
  void drop(Side* side);

  desktop::DesktopServices services_;
  std::list<std::unique_ptr<Side>> sides_;
};

}  // namespace kelvo::testing
