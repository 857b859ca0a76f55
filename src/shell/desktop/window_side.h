// WindowSide: the window process's half of the link to the core (window_protocol.h).
// It puts the window the core's "open" frame describes into a DesktopApp of this
// process (a local window with the webview, the menu bar, the dialogs and the other
// framework operations of the pages), and from then on hands the page's calls, its
// emitted events, menu choices, the close request and the page's address to the
// core, and carries out what the core sends (answers, events, show, focus, the menu
// bar, scripts, pictures, end). Started for a dialog frame instead, it shows only that
// question or the About box, while the core's window is closed.
//
// In the program the window process runs it (app/window_process_run.cc); the page
// tests run it in their own process, joined to the core by a socket pair, so that only
// the process boundary differs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/frame_channel.h"

namespace kelvo::desktop {

class WindowSide {
 public:
  // Serves the link on `fd` (taken) for `app`, which must outlive this object.
  // `on_end` is called once on the main thread with the exit code the side ends with:
  // 0 when the core asked it to end or went away (end of file), 1 when a frame from
  // the core could not be read.
  WindowSide(DesktopApp& app, int fd, std::function<void(int code)> on_end);
  ~WindowSide();
  WindowSide(const WindowSide&) = delete;
  WindowSide& operator=(const WindowSide&) = delete;

  // Sets `app` up from the core's first frame. An "open" frame: the window, its page,
  // the standard framework operations, the handlers that speak to the core. A "dialog"
  // frame: no window, only the question (answered by "confirmed"; the side ends when
  // the core then closes the link) or the About box (the side ends when it is closed;
  // "focus" brings it to the front), through app.services().dialogs and with no
  // parent. Before app.run() (or app.start_in_running_loop()). Error: "invalid_input"
  // for a frame that is neither.
  Status open(const nlohmann::json& frame);

 private:
  Status open_dialog(const nlohmann::json& frame);
  void on_frame(nlohmann::json frame);
  void on_link_end(const std::string& reason);
  void send(const nlohmann::json& frame);
  void end(int code);

  DesktopApp& app_;
  std::string label_;
  std::unique_ptr<FrameChannel> link_;
  std::function<void(int)> on_end_;
  bool ended_ = false;
  // The About box a dialog frame showed (a GtkWidget*) while it is on screen.
  void* about_box_ = nullptr;
  int64_t next_call_ = 1;
  std::map<int64_t, std::function<void(bool, std::string)>> calls_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvo::desktop
