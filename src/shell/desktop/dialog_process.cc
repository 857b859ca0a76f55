// Questions and the About box asked while no window process of the window they are
// asked over runs (the main window closed): a window process is started for the
// dialog alone (window_protocol.h, "dialog"), shows it with no window of its own, and
// answers over its link; the core never shows a dialog itself.
#include <cstdio>

#include "shell/desktop/desktop_app_impl.h"
#include "shell/desktop/window_process.h"

namespace kelvo::desktop {

namespace {

using nlohmann::json;

}  // namespace

Result<int> DesktopApp::Impl::start_window_process(const std::string& what) {
  std::function<Result<int>()> launcher;
  {
    std::lock_guard lock(mu);
    launcher = window_process_launcher;
  }
  Result<int> fd = launcher ? launcher() : spawn_window_process(argv.empty() ? std::string() : argv.front());
  if (!fd.ok()) std::fprintf(stderr, "[desktop] cannot start the process of %s: %s\n", what.c_str(), fd.error().c_str());
  return fd;
}

void DesktopApp::Impl::ask_in_dialog_process(json dialog, std::function<void(bool)> answered) {
  const bool about = dialog.value("kind", std::string()) == "about";
  if (about) {
    for (auto& [id, process] : dialog_processes) {
      if (process.about && process.link) {
        process.link->send({{"t", "focus"}});
        return;
      }
    }
  }
  if (tearing_down) {
    if (answered) answered(false);
    return;
  }
  Result<int> fd = start_window_process("a dialog");
  if (!fd.ok()) {
    if (answered) answered(false);
    return;
  }
  const int64_t id = next_dialog_process++;
  DialogProcess& process = dialog_processes[id];
  process.answered = std::move(answered);
  process.about = about;
  process.link = std::make_shared<FrameChannel>(
      *fd, [this, id](json frame) { on_dialog_frame(id, frame); }, [this, id](const std::string&) { on_dialog_end(id); });
  dialog["t"] = "dialog";
  process.link->send(dialog);
}

void DesktopApp::Impl::on_dialog_frame(int64_t id, const json& frame) {
  const auto it = dialog_processes.find(id);
  if (it == dialog_processes.end() || frame.value("t", std::string()) != "confirmed") return;
  std::function<void(bool)> answered = std::move(it->second.answered);
  // Answered: its end of the link closes, and the window process ends with it.
  dialog_processes.erase(it);
  const auto value = frame.find("value");
  if (answered) answered(value != frame.end() && value->is_boolean() && value->get<bool>());
}

void DesktopApp::Impl::on_dialog_end(int64_t id) {
  const auto it = dialog_processes.find(id);
  if (it == dialog_processes.end()) return;
  std::function<void(bool)> answered = std::move(it->second.answered);
  dialog_processes.erase(it);  // inside its own end: allowed (frame_channel.h)
  if (answered) answered(false);
}

void DesktopApp::Impl::end_dialog_processes() {
  std::map<int64_t, DialogProcess> ending;
  ending.swap(dialog_processes);
  for (auto& [id, process] : ending) {
    if (process.answered) process.answered(false);
  }
}

}  // namespace kelvo::desktop
