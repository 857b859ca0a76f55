#include "app/window_process_run.h"

#include <fcntl.h>

#include <cstdio>

#include "shell/desktop/desktop_app.h"
#include "shell/desktop/frame_channel.h"
#include "shell/desktop/opening_trace.h"
#include "shell/desktop/window_side.h"

namespace kelvo {

int run_window_process(int fd, char* argv0) {
  // Nothing this process starts inherits the link.
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  Result<nlohmann::json> open = desktop::read_frame_blocking(fd);
  if (!open.ok()) {
    std::fprintf(stderr, "[window] the core sent no window to open (%s): the window process ends\n",
                 open.error().c_str());
    return 1;
  }
  desktop::opening_trace("the core's first frame read");
  desktop::DesktopApp app;
  desktop::WindowSide side(app, fd, [&app](int code) { app.exit(code); });
  if (Status opened = side.open(*open); !opened.ok()) {
    std::fprintf(stderr, "[window] the core's first frame is not a window to open: the window process ends\n");
    return 1;
  }
  char* args[] = {argv0, nullptr};
  return app.run(1, args);
}

}  // namespace kelvo
