/*
 * Runs the window's end of the link to the core. open() takes the opening frame and registers
 * handlers with the app, which turn what the page, the window and the menu do into frames;
 * on_frame() turns the core's later frames into calls on the app. A page call waits in calls_
 * under its id until the answer with that id arrives. Handlers that send frames first test a
 * shared flag, cleared by the destructor, because they can outlive this object. The end, whatever
 * its cause, is reported once through on_end_.
 */
#include "shell/desktop/window_side.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "base/base64.h"
#include "shell/desktop/opening_trace.h"
#include "shell/desktop/standard_plugin_commands.h"
#include "shell/desktop/window_protocol.h"

namespace kelvo::desktop {

namespace {

using nlohmann::json;

std::string text_of(const json& frame, const char* key) {
  const auto it = frame.find(key);
  return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int int_of(const json& frame, const char* key, int fallback) {
  const auto it = frame.find(key);
  return it != frame.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

// close_requested and destroyed do not get here: the window event handler in open() deals with
// them first.
const char* event_kind_name(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::focused: return "focused";
    case WindowEventKind::moved: return "moved";
    case WindowEventKind::resized: return "resized";
    default: return "";
  }
}

}  // namespace

WindowSide::WindowSide(DesktopApp& app, int fd, std::function<void(int)> on_end)
    : app_(app), on_end_(std::move(on_end)) {
  // Both callbacks hold a bare `this`, so the channel must not outlive this object; it is owned
  // here and reset in the destructor.
  link_ = std::make_unique<FrameChannel>(
      fd, [this](json frame) { on_frame(std::move(frame)); },
      [this](const std::string& reason) { on_link_end(reason); });
}

// The order matters. The flag is cleared first, so late callbacks do nothing. The About box's
// handler is disconnected before the box is destroyed, as its "destroy" signal would otherwise
// call end() on an object being torn down.
WindowSide::~WindowSide() {
  *alive_ = false;
  if (about_box_ != nullptr) {
    GtkWidget* box = static_cast<GtkWidget*>(about_box_);
    about_box_ = nullptr;
    g_signal_handlers_disconnect_by_data(box, this);
    gtk_widget_destroy(box);
  }
  link_.reset();
}

// A frame sent after the link has closed is dropped silently, so callers need not check first.
void WindowSide::send(const json& frame) {
  if (link_ && link_->open()) link_->send(frame);
}

// The first code wins: an "end" frame is often followed by the link closing, and the second call
// does nothing. The flag is set before the callback, so a call from inside it returns too.
void WindowSide::end(int code) {
  if (ended_) return;
  ended_ = true;
  if (on_end_) on_end_(code);
}

// The kind is checked at once, so a bad frame fails here; the dialog itself is shown later, when
// the app runs its setup.
Status WindowSide::open_dialog(const json& frame) {
  const std::string kind = text_of(frame, "kind");
  if (kind != "confirm" && kind != "about") return failure("invalid_input");
  const json options = frame.value("options", json::object());
  std::shared_ptr<bool> alive = alive_;
  app_.on_setup([this, alive, kind, options](DesktopApp& app) {
    if (kind == "confirm") {
      confirm_dialog(*app.services().dialogs, nullptr, message_options_from_json(options), [this, alive](bool yes) {
        if (*alive) send({{"t", "confirmed"}, {"value", yes}});
      });
      return Status{};
    }
    about_box_ = show_about_box(nullptr, about_options_from_json(options));
    // Closing the box ends the process with code 0. The pointer is cleared first, so neither a
    // "focus" frame nor the destructor touches a destroyed widget. The lambda captures nothing, as
    // it must become a plain C function pointer; `this` arrives as `data`.
    g_signal_connect(static_cast<GtkWidget*>(about_box_), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* side = static_cast<WindowSide*>(data);
                       side->about_box_ = nullptr;
                       side->end(0);
                     }),
                     this);
    return Status{};
  });
  return {};
}

Status WindowSide::open(const json& frame) {
  if (text_of(frame, "t") == "dialog") return open_dialog(frame);
  if (text_of(frame, "t") != "open" || !frame.contains("window") || !frame["window"].is_object()) {
    return failure("invalid_input");
  }
  const json& w = frame["window"];
  WindowConfig config;
  config.label = text_of(w, "label");
  // The label is required, since the later frames act on the window through label_.
  if (config.label.empty()) return failure("invalid_input");
  config.title = text_of(w, "title");
  // A missing or non-integer size keeps the default WindowConfig came with.
  config.width = int_of(w, "width", config.width);
  config.height = int_of(w, "height", config.height);
  config.min_width = int_of(w, "min_width", 0);
  config.min_height = int_of(w, "min_height", 0);
  config.menu_bar = w.value("menu_bar", false);
  if (const auto it = w.find("shortcuts"); it != w.end() && it->is_array()) {
    for (const json& s : *it) config.shortcuts.push_back({text_of(s, "accelerator"), text_of(s, "item_id")});
  }
  config.page = text_of(frame, "page");
  if (config.page.empty()) config.page = "index.html";
  config.visible = frame.value("visible", true);
  config.command_channel = w.value("command_channel", true);
  if (const auto it = w.find("handed_back_schemes"); it != w.end() && it->is_array()) {
    for (const json& scheme : *it) {
      if (scheme.is_string() && !scheme.get<std::string>().empty()) config.handed_back_schemes.push_back(scheme);
    }
  }
  // The window's page lives as long as this process: hidden, the core ends it.
  config.release_page_when_hidden = false;
  config.keep_events_for_new_page = config.command_channel;
  label_ = config.label;

  if (const std::string dir = text_of(frame, "asset_override_dir"); !dir.empty()) {
    app_.set_asset_override_dir_for_testing(dir);
  }
  if (const std::string folder = text_of(frame, "window_state_folder"); !folder.empty()) {
    app_.set_window_state_folder(folder);
  }
  // A menu list that cannot be read leaves the window without a menu bar; it does not stop the
  // window from opening.
  std::vector<MenuItem> menus;
  if (const auto it = frame.find("menus"); it != frame.end()) {
    if (auto read = menus_from_json(*it); read.ok()) menus = std::move(read).value();
  }

  register_standard_plugin_commands(app_);
  std::shared_ptr<bool> alive = alive_;
  app_.register_plugin_command("plugin:process|restart", [this, alive](DesktopApp&, PageInvocation call) {
    // The page gets its answer first, whether or not the core can still be told.
    call.respond(true, "null");
    if (*alive) send({{"t", "restart"}});
  });
  app_.on_invoke([this, alive](PageInvocation call) {
    // Refused at once when the link is gone: put into calls_, the call would wait for an answer
    // that cannot come.
    if (!*alive || !link_ || !link_->open()) {
      call.respond(false, nlohmann::json("internal_error").dump());
      return;
    }
    const int64_t id = next_call_++;
    json out = {{"t", "call"}, {"id", id}, {"name", call.name}, {"label", call.window_label}};
    if (call.args_json) out["args"] = *call.args_json;
    if (opening_trace_on()) {
      opening_trace("call " + call.name);
      // Wraps the page's responder to trace the answer as well. The name is copied and the old
      // responder moved into the wrapper, which then takes its place.
      call.respond = [name = call.name, respond = std::move(call.respond)](bool ok, std::string text) {
        opening_trace("answer " + name);
        respond(ok, std::move(text));
      };
    }
    // Stored before sending, so the answer finds its entry. With next_call_ at 7, the frame
    // carries id 7, the responder waits under 7, and the next call gets 8.
    calls_.emplace(id, std::move(call.respond));
    send(out);
  });
  app_.on_page_emit([this, alive](std::optional<std::string> target, std::string event, std::string payload) {
    if (!*alive) return;
    json out = {{"t", "emit"}, {"event", std::move(event)}, {"payload", std::move(payload)}};
    if (target) out["target"] = *target;
    send(out);
  });
  app_.on_page_address([this, alive](std::string_view, std::string_view uri) {
    if (*alive) send({{"t", "view"}, {"uri", std::string(uri)}});
  });
  app_.on_window_event([this, alive](DesktopApp&, WindowEvent& event) {
    if (!*alive) return;
    // request_close reads prevent_close when this handler returns, and with it set leaves the
    // window standing.
    if (event.kind == WindowEventKind::close_requested) {
      // The core decides; its answer is "end" (or nothing, and the window stays).
      event.prevent_close = true;
      send({{"t", "window"}, {"kind", "close_requested"}});
      return;
    }
    if (event.kind == WindowEventKind::destroyed) return end(0);
    send({{"t", "window"}, {"kind", event_kind_name(event.kind)}});
  });
  // The hook's result decides the navigation: true lets it go on, false stops it here once the
  // core has been told.
  if (!config.handed_back_schemes.empty()) {
    app_.set_navigation_hook(label_, [this, alive, schemes = config.handed_back_schemes](std::string_view uri) {
      if (!has_handed_back_scheme(uri, schemes)) return true;
      if (*alive) send({{"t", "navigate"}, {"uri", std::string(uri)}});
      return false;
    });
  }
  app_.on_menu_event([this, alive](DesktopApp&, std::string_view id) {
    if (*alive) send({{"t", "menu"}, {"id", std::string(id)}});
  });
  // Label and menus are captured by value, so the setup step depends neither on this object nor on
  // the local variables of open().
  app_.on_setup([label = label_, menus = std::move(menus)](DesktopApp& app) {
    if (!menus.empty()) (void)app.set_menu_bar(label, menus);
    return Status{};
  });
  // Comes after the registrations, so the handlers are in place before the window has anything to
  // report.
  app_.add_window(std::move(config));
  return {};
}

void WindowSide::on_frame(json frame) {
  const std::string kind = text_of(frame, "t");
  if (kind == "answer") {
    const auto id = frame.value("id", int64_t{0});
    // An unknown id is ignored, and so is a second answer to the same call, whose entry is already
    // gone.
    const auto it = calls_.find(id);
    if (it == calls_.end()) return;
    // Taken out and erased before it is called, so a responder that leads to new calls can change
    // calls_ without harm. A missing "ok" counts as a failure.
    auto respond = std::move(it->second);
    calls_.erase(it);
    respond(frame.value("ok", false), text_of(frame, "json"));
    return;
  }
  if (kind == "event") {
    const std::string event = text_of(frame, "event");
    // Without a payload the page gets "null", which is still valid JSON text.
    const std::string payload = frame.contains("payload") ? text_of(frame, "payload") : std::string("null");
    if (frame.contains("target")) app_.emit_to(text_of(frame, "target"), event, payload);
    else app_.emit(event, payload);
    return;
  }
  if (kind == "show") return app_.show(label_);
  if (kind == "focus") {
    // about_box_ is set only in a dialog process, which has no window to focus; the box an "about"
    // frame opens beside a window is not kept there.
    if (about_box_ != nullptr) return gtk_window_present(GTK_WINDOW(about_box_));
    return app_.focus(label_);
  }
  if (kind == "unminimize") return app_.unminimize(label_);
  if (kind == "title") return app_.set_title(label_, text_of(frame, "value"));
  if (kind == "eval") return app_.evaluate_script(label_, text_of(frame, "script"));
  if (kind == "menus") {
    // An unreadable list leaves the present menu bar alone; a frame without "menus" counts as an
    // empty list.
    if (auto menus = menus_from_json(frame.value("menus", json::array())); menus.ok()) {
      (void)app_.set_menu_bar(label_, std::move(menus).value());
    }
    return;
  }
  if (kind == "snapshot") {
    // The id goes back exactly as it came, without being interpreted, so the core can match the
    // picture to its request.
    const json id = frame.value("id", json());
    std::shared_ptr<bool> alive = alive_;
    app_.snapshot_png(label_, [this, alive, id](Result<std::string> png) {
      if (!*alive) return;
      if (!png.ok()) return send({{"t", "picture"}, {"id", id}, {"ok", false}, {"error", png.error()}});
      send({{"t", "picture"}, {"id", id}, {"ok", true}, {"png_base64", base64_encode(*png)}});
    });
    return;
  }
  if (kind == "confirm") {
    const json id = frame.value("id", json());
    std::shared_ptr<bool> alive = alive_;
    confirm_dialog(*app_.services().dialogs, app_.native_window(label_),
                   message_options_from_json(frame.value("options", json::object())), [this, alive, id](bool yes) {
                     if (*alive) send({{"t", "confirmed"}, {"id", id}, {"value", yes}});
                   });
    return;
  }
  if (kind == "about") {
    (void)show_about_box(app_.native_window(label_), about_options_from_json(frame.value("options", json::object())));
    return;
  }
  if (kind == "end") return end(0);
  // Kinds this side does not know are left alone.
}

// Code 0 stands for a normal close and 1 for a broken link; neither counts if end() has already
// run.
void WindowSide::on_link_end(const std::string& reason) {
  // The core closing its end is the normal close of the window: nothing to say.
  if (reason == "end_of_file") return end(0);
  std::fprintf(stderr, "[window] the link to the core cannot be read on (%s): the window ends\n", reason.c_str());
  end(1);
}

}  // namespace kelvo::desktop
