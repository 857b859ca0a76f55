// kelvo-core: the desktop program (the core; its windows are window processes, the
// program kelvo-window beside it), which kelvon starts in its own place for everything
// but "--help" and "--version" (app/main.cc). "--help" or "--version" prints and ends the process;
// a maintenance flag on the command line runs that one job and ends it; any other
// option is refused (exit code 2); otherwise the desktop application runs (on a session
// bus of its own when it was given none (os/process/private_session_bus.h)). Freed memory is kept for reuse from the first long
// history work on (base/malloc_reuse.h).
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line_help.h"
#include "app/desktop_run.h"
#include "app/maintenance_flags.h"
#include "base/malloc_reuse.h"
#include "os/process/private_session_bus.h"
#include "shell/desktop/window_process.h"

int main(int argc, char** argv) {
  if (argc > 0) kelvo::desktop::name_process_after(argv[0]);
  (void)kelvo::keep_freed_memory_for_reuse();
  kelvo::keep_little_until_long_work();
  // The core opens no display (its windows and dialogs are window processes); what it
  // starts is given the GDK_GL it was given (window_process.h).
  kelvo::desktop::open_display_without_gl();
  std::vector<std::string> args(argv, argv + argc);
  if (std::optional<int> code = kelvo::run_kelvon_info_flags(args, KELVO_VERSION, std::cout)) return *code;
  if (std::optional<int> code = kelvo::run_maintenance_flags(args, std::cout, std::cerr)) return *code;
  if (std::optional<int> code = kelvo::refuse_unknown_kelvon_options(args, std::cerr)) return *code;
  // Without a session bus, one of the program's own, ended with it (never GLib's
  // autolaunched one, which would outlive it with the keyring it activated).
  const kelvo::PrivateSessionBus session_bus = kelvo::PrivateSessionBus::start_if_missing();
  return kelvo::run(argc, argv);
}
