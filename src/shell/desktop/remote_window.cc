// Windows in a process of their own (WindowConfig::own_process): the core's half of
// the link (window_protocol.h). The record holds no GTK object; what the window shows
// is the window process's, and what the page does arrives here as frames.
#include <cstdio>
#include <limits>

#include "base/base64.h"
#include "shell/desktop/desktop_app_impl.h"
#include "shell/desktop/opening_trace.h"
#include "shell/desktop/window_process.h"
#include "shell/desktop/window_protocol.h"

namespace kelvo::desktop {

namespace {

using nlohmann::json;

// The answer of one page call that came over the link: sent back exactly once, from
// any thread; "internal_error" when the last copy goes unanswered.
class RemoteReply {
 public:
  // The link is held weakly, so a page call still waiting for its answer does not keep a dead
  // window's channel alive.
  RemoteReply(std::shared_ptr<MainQueue> queue, std::weak_ptr<FrameChannel> link, json id)
      : queue_(std::move(queue)), link_(std::move(link)), id_(std::move(id)) {}
  // When an answer was already given, the flag in answer() makes this call return without sending.
  ~RemoteReply() { answer(false, json_string("internal_error")); }
  RemoteReply(const RemoteReply&) = delete;
  RemoteReply& operator=(const RemoteReply&) = delete;

  // The first caller flips the flag and wins; later ones return without effect. The frame itself
  // is sent from the queue, and the lambda copies what it needs, so this object may be gone by the
  // time it runs. If the channel has gone too, lock() gives null and the answer is dropped.
  void answer(bool ok, std::string text) {
    if (answered_.exchange(true)) return;
    queue_->run_or_post([link = link_, id = id_, ok, text = std::move(text)] {
      if (auto open = link.lock()) open->send({{"t", "answer"}, {"id", id}, {"ok", ok}, {"json", text}});
    });
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  std::weak_ptr<FrameChannel> link_;
  json id_;
  // Atomic because answer() may be called on several threads at once; the exchange lets one of
  // them through.
  std::atomic<bool> answered_{false};
};

// A member that is absent or not a string reads as empty text. A frame such as {"t": 5} therefore
// gets the kind "", matches no branch in on_remote_frame and is ignored.
std::string text_of(const json& frame, const char* key) {
  const auto it = frame.find(key);
  return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The page and the visibility are not part of this object: launch_remote sends them beside it in
// the "open" frame, because the page may differ from the configured one after a first run.
json window_json(const WindowConfig& config) {
  json shortcuts = json::array();
  for (const WindowShortcut& s : config.shortcuts) {
    shortcuts.push_back({{"accelerator", s.accelerator}, {"item_id", s.item_id}});
  }
  return {{"label", config.label},
          {"title", config.title},
          {"width", config.width},
          {"height", config.height},
          {"min_width", config.min_width},
          {"min_height", config.min_height},
          {"menu_bar", config.menu_bar},
          {"command_channel", config.command_channel},
          {"handed_back_schemes", config.handed_back_schemes},
          {"shortcuts", std::move(shortcuts)}};
}

}  // namespace

// Makes the record and puts it in the window table; a process is started only if the window is to
// be visible. A hidden window thus costs a record alone until remote_show is first called for it.
void DesktopApp::Impl::create_remote_window(WindowConfig config) {
  auto owned = std::make_unique<WindowRecord>();
  // Taken before the unique_ptr moves into the table; the move leaves the record at the same
  // address.
  WindowRecord* record = owned.get();
  record->app = this;
  record->config = std::move(config);
  // A page that is no URL counts as the program's own, and so does a URL on the app's origin; a
  // URL elsewhere does not.
  record->shows_app_pages = !is_url(record->config.page) || is_app_origin_uri(record->config.page);
  // Until a window process runs, events wait for the page it will show.
  record->events_wait_until_ms = std::numeric_limits<int64_t>::max();
  const bool visible = record->config.visible;
  {
    std::lock_guard lock(mu);
    windows.emplace(record->config.label, std::move(owned));
  }
  // Called after the scope above has released mu, since launch_remote locks it again.
  if (visible) remote_show(record);
}

// Starts a window process, connects the channel and sends "open" as the first frame. On failure it
// returns with record->link still empty, which is how remote_show learns of it.
void DesktopApp::Impl::launch_remote(WindowRecord* record) {
  std::string override_dir;
  std::filesystem::path state_folder;
  {
    // Both settings are copied under the lock, so that the process start and the sending below run
    // without holding it.
    std::lock_guard lock(mu);
    override_dir = asset_override_dir;
    state_folder = window_state_folder;
  }
  opening_trace("window process asked for");
  Result<int> fd = start_window_process("window \"" + record->config.label + "\"");
  if (!fd.ok()) return;
  opening_trace("window process started");
  // The callbacks carry the label and not the record pointer: the record may be forgotten before a
  // late frame or the end of the link arrives, and find() then gives null.
  const std::string label = record->config.label;
  record->link = std::make_shared<FrameChannel>(
      *fd, [this, label](json frame) { on_remote_frame(label, std::move(frame)); },
      [this, label](const std::string& reason) { on_remote_end(label, reason); });
  // Cleared for the new link; an earlier process that was asked to end may have left it true.
  record->link_ending = false;
  // The "view" frames keep released_uri at the last app address the window showed, so a window
  // that was hidden and is shown again returns there. It is empty before the first such frame, and
  // the configured page is used.
  const std::string page = record->released_uri.empty() ? page_uri(record->config.page) : record->released_uri;
  record->link->send({{"t", "open"},
                      {"window", window_json(record->config)},
                      {"page", page},
                      {"menus", menus_to_json(record->remote_menus)},
                      {"visible", true},
                      {"asset_override_dir", override_dir},
                      {"window_state_folder", state_folder.string()}});
  // What waited for a page goes to the new one, which keeps it until its page listens.
  std::vector<WindowRecord::WaitingEvent> waiting;
  // The list is emptied before sending, so a kept event goes to one process and is not sent again
  // at the next launch. The "open" frame has gone out already, so the events follow it on the
  // link.
  waiting.swap(record->waiting_events);
  for (auto& w : waiting) remote_send(record, {{"t", "event"}, {"event", w.event}, {"payload", w.payload_json}});
}

// A frame is dropped silently when no process runs or when the running one has been told to end.
void DesktopApp::Impl::remote_send(WindowRecord* record, const json& frame) {
  if (record->link && !record->link_ending) record->link->send(frame);
}

// Covers three states: no process, one that is ending, and one that is running. The first two
// launch a new process; the last just gets a "show" frame.
void DesktopApp::Impl::remote_show(WindowRecord* record) {
  if (!record->link || record->link_ending) {
    // One that was asked to end goes on ending by itself: its end of the link is dropped.
    record->link.reset();
    launch_remote(record);
    // The launch failed: the visible flag is left as it was, so the record does not claim a window
    // that nobody sees.
    if (!record->link) return;
  } else {
    remote_send(record, {{"t", "show"}});
  }
  set_visible_flag(record, true);
}

// Hiding ends the window process instead of keeping it around unseen. The record stays, and the
// link stays until on_remote_end sees it close. An event that comes meanwhile is kept by
// deliver_remote_event, and the next remote_show launches a process that receives it.
void DesktopApp::Impl::remote_hide(WindowRecord* record) {
  set_visible_flag(record, false);
  record->events_wait_until_ms = std::numeric_limits<int64_t>::max();
  if (record->link && !record->link_ending) {
    record->link->send({{"t", "end"}});
    // Tells on_remote_end that this end was asked for, so it is not taken for a crash.
    record->link_ending = true;
  }
}

void DesktopApp::Impl::remote_destroy(WindowRecord* record) {
  // Set before anything else: from here on, frames from the process are ignored, and on_remote_end
  // does not ask for a close.
  record->destroying = true;
  if (record->link && !record->link_ending) record->link->send({{"t", "end"}});
  // Callers still waiting for a picture or an answer are told now, as frames are no longer handled
  // for this window: pictures fail and questions count as "no".
  for (auto& [id, done] : record->pictures) done(failure("window_not_found"));
  record->pictures.clear();
  for (auto& [id, done] : record->questions) done(false);
  record->questions.clear();
  // Comes last, because the steps above still use the record.
  forget_window(record);
}

// The callback is parked under a fresh id until a "picture" frame brings that id back. If the
// process ends or the window is destroyed first, it gets "window_not_found", the same error as
// when no process runs.
void DesktopApp::Impl::remote_snapshot(WindowRecord* record, std::function<void(Result<std::string>)> done) {
  if (!record->link || record->link_ending) {
    done(failure("window_not_found"));
    return;
  }
  const int64_t id = record->next_picture++;
  // Parked before the request goes out, so the answer finds it.
  record->pictures.emplace(id, std::move(done));
  record->link->send({{"t", "snapshot"}, {"id", id}});
}

// With a live link the event goes straight to the window process, with the target if there is one.
// Otherwise it is kept for the page of the next process.
void DesktopApp::Impl::deliver_remote_event(WindowRecord* record, const std::optional<std::string>& target,
                                            std::string_view event, std::string_view payload_json) {
  if (record->link && !record->link_ending) {
    json frame = {{"t", "event"}, {"event", event}, {"payload", payload_json}};
    if (target) frame["target"] = *target;
    record->link->send(frame);
    return;
  }
  keep_for_page(record, event, payload_json);
}

// Takes one frame from the window process and acts on its "t" member. The record is looked up anew
// for each frame, and a window that is gone or being destroyed gets nothing done.
void DesktopApp::Impl::on_remote_frame(const std::string& label, json frame) {
  WindowRecord* record = find(label);
  if (record == nullptr || record->destroying) return;
  const std::string kind = text_of(frame, "t");
  if (kind == "call") {
    const std::string name = text_of(frame, "name");
    // Shared, because std::function needs a copyable callable and RemoteReply cannot be copied.
    // When the last copy of the responder goes without an answer, the destructor sends
    // "internal_error". A call without an id is answered with a null one.
    auto reply = std::make_shared<RemoteReply>(queue, record->link, frame.value("id", json()));
    std::function<void(bool, std::string)> respond = [reply](bool ok, std::string text) {
      reply->answer(ok, std::move(text));
    };
    if (opening_trace_on()) {
      opening_trace("call " + name);
      // Wraps the responder so that the trace shows the answer as well as the call; the inner one
      // still does the sending.
      respond = [name, respond = std::move(respond)](bool ok, std::string text) {
        opening_trace("answer " + name);
        respond(ok, std::move(text));
      };
    }
    if (name.empty() || name.starts_with("plugin:")) {
      // The window process serves the framework operations itself.
      respond(false, acl_refusal(name));
      return;
    }
    std::optional<std::string> args;
    // Arguments that are missing or not a string stay nullopt, which route_call can tell from an
    // empty string.
    if (const auto it = frame.find("args"); it != frame.end() && it->is_string()) args = it->get<std::string>();
    route_call(PageInvocation{name, std::move(args), label, std::move(respond)});
    return;
  }
  if (kind == "emit") {
    std::optional<std::string> target;
    if (const auto it = frame.find("target"); it != frame.end() && it->is_string()) target = it->get<std::string>();
    // A frame without a payload is delivered with the JSON text null.
    const std::string payload = frame.contains("payload") ? text_of(frame, "payload") : std::string("null");
    deliver_event(target, text_of(frame, "event"), payload);
    return;
  }
  if (kind == "window") {
    const std::string what = text_of(frame, "kind");
    if (what == "close_requested") return request_close(record);
    // Starts out as focused, so just the other two kinds need setting; a kind outside these three
    // returns before the handler is called.
    WindowEvent event{WindowEventKind::focused, label};
    if (what == "moved") event.kind = WindowEventKind::moved;
    else if (what == "resized") event.kind = WindowEventKind::resized;
    else if (what != "focused") return;
    call_window_handler(event);
    return;
  }
  if (kind == "menu") return owner.dispatch_menu_event(text_of(frame, "id"));
  if (kind == "view") {
    const std::string uri = text_of(frame, "uri");
    // An address off the app's origin is not remembered: after a visit there, a relaunch still
    // opens the last app address.
    if (is_app_origin_uri(uri)) record->released_uri = uri;
    return;
  }
  if (kind == "restart") return restart_now();
  if (kind == "navigate") {
    const std::string uri = text_of(frame, "uri");
    // Only what the window was told to hand back.
    if (!has_handed_back_scheme(uri, record->config.handed_back_schemes)) return;
    std::function<bool(std::string_view)> hook;
    {
      // The hook is copied under the lock and called after it is released, so a slow hook does not
      // hold up other users of mu.
      std::lock_guard lock(mu);
      const auto it = navigation_hooks.find(label);
      if (it != navigation_hooks.end()) hook = it->second;
    }
    // The hook's verdict is dropped: no frame goes back for a "navigate".
    if (hook) (void)hook(uri);
    return;
  }
  if (kind == "picture") {
    const auto id = frame.value("id", int64_t{0});
    const auto it = record->pictures.find(id);
    if (it == record->pictures.end()) return;
    // Moved out and erased before it is called, so the callback may ask for another snapshot
    // without disturbing the map, and a second frame with the same id finds nothing.
    auto done = std::move(it->second);
    record->pictures.erase(it);
    // A missing "ok" counts as failure, and so does image text that does not decode.
    if (!frame.value("ok", false)) return done(failure(text_of(frame, "error")));
    std::optional<std::string> png = base64_decode(text_of(frame, "png_base64"));
    if (!png) return done(failure("snapshot_failed"));
    return done(std::move(*png));
  }
  if (kind == "confirmed") {
    const auto id = frame.value("id", int64_t{0});
    const auto it = record->questions.find(id);
    if (it == record->questions.end()) return;
    auto done = std::move(it->second);
    record->questions.erase(it);
    const auto value = frame.find("value");
    // Only a boolean true is a yes; a missing value or one of another type is a no.
    return done(value != frame.end() && value->is_boolean() && value->get<bool>());
  }
  // Kinds this side does not know are left alone.
}

// Runs when the link closes, asked for or not. It clears the link, settles the waiting callbacks
// and then decides whether the window has to be closed.
void DesktopApp::Impl::on_remote_end(const std::string& label, const std::string& reason) {
  WindowRecord* record = find(label);
  if (record == nullptr) return;
  if (reason != "end_of_file") {
    std::fprintf(stderr, "[desktop] the link to the process of window \"%s\" ended (%s): that process is left to end\n",
                 label.c_str(), reason.c_str());
  }
  // Read before the reset below, as the decision further down depends on it. After remote_hide it
  // is true, so no close is requested; after a crash it is false.
  const bool asked_to_end = record->link_ending;
  record->link.reset();  // inside its own end: allowed (frame_channel.h)
  record->link_ending = false;
  for (auto& [id, done] : record->pictures) done(failure("window_not_found"));
  record->pictures.clear();
  std::map<int64_t, std::function<void(bool)>> questions;
  // The questions are moved to a local map first: an answer may end the window and free the
  // record, and the loop must not walk a map inside it.
  questions.swap(record->questions);
  for (auto& [id, done] : questions) done(false);
  if (find(label) != record) return;  // a question's answer ended the window
  if (record->destroying || tearing_down) return;
  if (!asked_to_end && record->visible) {
    // It ended by itself (a crash, a kill): the window is closed, as when the user closes it.
    std::fprintf(stderr, "[desktop] the process of window \"%s\" ended: the window counts as closed\n", label.c_str());
    request_close(record);
    // request_close may have removed the record, so it is looked up again before use. If the
    // window is still there, it is marked hidden and its events wait until remote_show starts a
    // new process.
    if (WindowRecord* still = find(label); still == record) {
      set_visible_flag(record, false);
      record->events_wait_until_ms = std::numeric_limits<int64_t>::max();
    }
  }
}

// Asks over the named window, by one of three ways: its live window process, a window inside this
// process, or a separate dialog process when neither is there. The work runs on the queue, so
// label is copied out of its view first.
void DesktopApp::confirm_over_window(std::string_view label, MessageDialogOptions options,
                                     std::function<void(bool)> done) {
  impl_->queue->run_or_post([d = impl_.get(), label = std::string(label), options = std::move(options),
                             done = std::move(done)]() mutable {
    WindowRecord* record = d->find(label);
    if (record != nullptr && record->destroying) record = nullptr;
    if (record != nullptr && record->config.own_process && record->link && !record->link_ending) {
      // Questions draw their ids from the same counter as pictures, so the two never share a
      // number within a window.
      const int64_t id = record->next_picture++;
      // Settled by a "confirmed" frame, or with false when the process ends or the window is
      // destroyed.
      record->questions.emplace(id, std::move(done));
      record->link->send({{"t", "confirm"}, {"id", id}, {"options", message_options_to_json(options)}});
      return;
    }
    if (record != nullptr && !record->config.own_process) {
      d->confirm_over_local_window(record, options, std::move(done));
      return;
    }
    // No window process of that window runs: one is started for the question alone.
    d->ask_in_dialog_process({{"kind", "confirm"}, {"options", message_options_to_json(options)}}, std::move(done));
  });
}

// Chooses between the same three ways as confirm_over_window, but nothing is parked, because an
// about box has no answer.
void DesktopApp::show_about_over_window(std::string_view label, AboutBoxOptions options) {
  impl_->queue->run_or_post([d = impl_.get(), label = std::string(label), options = std::move(options)] {
    WindowRecord* record = d->find(label);
    if (record != nullptr && record->destroying) record = nullptr;
    if (record != nullptr && record->config.own_process && record->link && !record->link_ending) {
      record->link->send({{"t", "about"}, {"options", about_options_to_json(options)}});
      return;
    }
    if (record != nullptr && !record->config.own_process) {
      d->about_over_local_window(record, options);
      return;
    }
    // The empty callback says that nobody waits for a result.
    d->ask_in_dialog_process({{"kind", "about"}, {"options", about_options_to_json(options)}}, {});
  });
}

}  // namespace kelvo::desktop
