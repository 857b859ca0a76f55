/*
 * Runs the window's half of the link inside the test process. launch() gives one socket end to the
 * core and queues start() for the other; start() reads the open frame, builds a Side and starts
 * its DesktopApp in the loop already running. When that app exits, its Side is marked ended and a
 * later idle callback erases it. sides_ has no lock, so everything stays on the main thread.
 */
#include "support/hosted_window_side.h"

#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "shell/desktop/frame_channel.h"

namespace kelvo::testing {

Result<int> HostedWindowSide::launch() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failure("socket_failed");
  const int window_end = pair[1];
  // From the loop: by then the core has written its first frame.
  struct Start {
    HostedWindowSide* self;
    int fd;
  };
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* start = static_cast<Start*>(data);
        start->self->start(start->fd);
        delete start;
        return G_SOURCE_REMOVE;
      },
      new Start{this, window_end});
  return pair[0];
}

void HostedWindowSide::start(int fd) {
  Result<nlohmann::json> open = desktop::read_frame_blocking(fd);
  if (!open.ok()) {
    std::fprintf(stderr, "[test window] no open frame: %s\n", open.error().c_str());
    ::close(fd);
    return;
  }
  auto owned = std::make_unique<Side>();
  Side* side = owned.get();
  // The list owns the Side through a pointer, so the raw `side` kept by the callbacks stays valid
  // until drop() erases it.
  sides_.push_back(std::move(owned));
  side->app = std::make_unique<desktop::DesktopApp>(desktop::DesktopAppConfig{services_});
  side->side = std::make_unique<desktop::WindowSide>(*side->app, fd, [side](int code) { side->app->exit(code); });
  side->app->on_run_event([this, side](desktop::DesktopApp&, desktop::RunEventKind kind) {
    if (kind != desktop::RunEventKind::exit) return;
    side->ended = true;
    // Gone from the loop, after the teardown that called this.
    struct Drop {
      HostedWindowSide* self;
      Side* side;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* drop = static_cast<Drop*>(data);
          drop->self->drop(drop->side);
          delete drop;
          return G_SOURCE_REMOVE;
        },
        new Drop{this, side});
  });
  if (!side->side->open(*open).ok() || !side->app->start_in_running_loop().ok()) {
    std::fprintf(stderr, "[test window] the window side did not start\n");
  }
}

void HostedWindowSide::drop(Side* side) {
  sides_.remove_if([side](const std::unique_ptr<Side>& s) { return s.get() == side; });
}

desktop::DesktopApp* HostedWindowSide::current() {
  // Newest first, skipping ended ones: between an app's exit and its drop() the old Side is still
  // listed.
  for (auto it = sides_.rbegin(); it != sides_.rend(); ++it) {
    if (!(*it)->ended) return (*it)->app.get();
  }
  return nullptr;
}

}  // namespace kelvo::testing
