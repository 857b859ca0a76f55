// kelvo-window: the window process, started by the core (kelvon) beside it with the
// internal "--window-process=<fd>" (app/window_process_run.h). Only the shell's windows
// and the webview live here; the core's services do not. Started any other way it says
// what it is for and ends with exit code 2.
#include <cstdio>

#include "app/window_process_run.h"
#include "base/malloc_reuse.h"
#include "shell/desktop/opening_trace.h"
#include "shell/desktop/window_process.h"

int main(int argc, char** argv) {
  kelvo::desktop::opening_trace_name_process("window");
  kelvo::desktop::opening_trace("main");
  if (argc > 0) kelvo::desktop::name_process_after(argv[0]);
  (void)kelvo::keep_freed_memory_for_reuse();
  kelvo::keep_little_until_long_work();
  if (argc == 2) {
    if (const int fd = kelvo::desktop::window_process_fd(argv[1]); fd >= 0) return kelvo::run_window_process(fd, argv[0]);
  }
  std::fputs("kelvo-window shows kelvon's windows and is started by kelvon; run kelvon instead.\n", stderr);
  return 2;
}
