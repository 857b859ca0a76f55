// The framework operations built into the channel: events, the calling window, and
// restarting the process. Other groups (dialogs, opener, notifications) register
// theirs through DesktopApp::register_plugin_command.
#include <algorithm>
#include <cctype>

#include "base/json.h"

#include "shell/desktop/desktop_app_impl.h"
#include "shell/desktop/plugin_args.h"

namespace kelvo::desktop {

namespace {

using nlohmann::json;

// Accepts a name such as "app:view-ready" and refuses "app.ready" or an empty one. The unsigned
// char loop variable keeps std::isalnum within the values it is defined for.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// The member `key` as an event name, or none after rejecting the call.
std::optional<std::string> event_name(PageInvocation& call, const json& args, const char* key = "event") {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    reject_plugin_arg(call, key, "expected a string");
    return std::nullopt;
  }
  std::string name = it->get<std::string>();
  if (!valid_event_name(name)) {
    reject_plugin_arg(call, key, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    return std::nullopt;
  }
  return name;
}

std::optional<long long> integer_arg(PageInvocation& call, const json& args, const char* key) {
  const auto it = args.find(key);
  // Goes by the JSON number type, so 3 is accepted while 3.0, which parses as a floating-point
  // number, is rejected.
  if (it == args.end() || !it->is_number_integer()) {
    reject_plugin_arg(call, key, "expected an integer");
    return std::nullopt;
  }
  return it->get<long long>();
}

// A missing payload becomes the JSON text "null", so what is sent on is always valid JSON. Invalid
// UTF-8 is replaced instead of making dump throw.
std::string payload_text(const json& args) {
  const auto it = args.find("payload");
  if (it == args.end()) return "null";
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// The label an emit_to call aims at: "target" as a label, or an object with "label".
std::optional<std::string> target_label(const json& args) {
  // Both "main" and {"label": "main"} give "main". Any other form gives none, which emit_to must
  // reject: passed on to emit_from_page, none would mean an emit without a target.
  const auto it = args.find("target");
  if (it == args.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    const auto label = it->find("label");
    if (label != it->end() && label->is_string()) return label->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Sends a page's event to page_emit_handler when one is set, and otherwise straight to
// deliver_event. With a handler set, delivery is left entirely to it.
void DesktopApp::Impl::emit_from_page(const std::optional<std::string>& target, const std::string& event,
                                      std::string payload_json) {
  std::function<void(std::optional<std::string>, std::string, std::string)> handler;
  {
    // The handler is copied under the lock and called after it is released, so it can take `mu`
    // itself or be replaced meanwhile without a deadlock.
    std::lock_guard lock(mu);
    handler = page_emit_handler;
  }
  if (handler) return handler(target, event, std::move(payload_json));
  deliver_event(target, event, payload_json);
}

// Fills the table with handlers that each answer their call once: either a reading helper has
// rejected it and the handler returns, or the handler responds itself. Those capturing `this` must
// not run after the Impl is gone.
void DesktopApp::Impl::register_builtin_plugin_commands() {
  auto& table = plugin_commands;

  table["plugin:event|listen"] = [this](DesktopApp&, PageInvocation call) {
    auto args = plugin_args(call);
    if (!args) return;
    auto event = event_name(call, *args);
    if (!event) return;
    auto handler = integer_arg(call, *args, "handler");
    if (!handler) return;
    WindowRecord* record = find(call.window_label);
    // The listener is stored before waiting events are handed over below. If the window has no
    // record, nothing is stored, yet the page still gets its answer.
    if (record != nullptr) record->page_listeners[*event].insert(*handler);
    // The page's handler number doubles as the listener's id: a page that sent 7 gets 7 back and
    // passes it as "eventId" to unlisten.
    call.respond(true, std::to_string(*handler));
    // What was sent while the page was ended or starting again reaches it now.
    if (record != nullptr) hand_waiting_events(record, *event);
  };

  table["plugin:event|unlisten"] = [this](DesktopApp&, PageInvocation call) {
    auto args = plugin_args(call);
    if (!args) return;
    auto event = event_name(call, *args);
    if (!event) return;
    auto id = integer_arg(call, *args, "eventId");
    if (!id) return;
    if (WindowRecord* record = find(call.window_label)) {
      const auto it = record->page_listeners.find(*event);
      if (it != record->page_listeners.end()) {
        it->second.erase(*id);
        // Dropping the emptied entry keeps page_listeners to events that still have a listener. An
        // unknown event or id changes nothing and is still answered with success.
        if (it->second.empty()) record->page_listeners.erase(it);
      }
    }
    call.respond(true, "null");
  };

  table["plugin:event|emit"] = [this](DesktopApp&, PageInvocation call) {
    auto args = plugin_args(call);
    if (!args) return;
    auto event = event_name(call, *args);
    if (!event) return;
    // No target is given here, unlike in emit_to, which insists on a label.
    emit_from_page(std::nullopt, *event, payload_text(*args));
    call.respond(true, "null");
  };

  table["plugin:event|emit_to"] = [this](DesktopApp&, PageInvocation call) {
    auto args = plugin_args(call);
    if (!args) return;
    auto event = event_name(call, *args);
    if (!event) return;
    const auto target = target_label(*args);
    if (!target) return reject_plugin_arg(call, "target", "expected a window label");
    emit_from_page(target, *event, payload_text(*args));
    call.respond(true, "null");
  };

  // The window operations act on the label of the calling window and take none from the arguments,
  // so a page can't name another window through them.
  table["plugin:window|is_visible"] = [](DesktopApp& app, PageInvocation call) {
    call.respond(true, app.is_visible(call.window_label) ? "true" : "false");
  };
  table["plugin:window|show"] = [](DesktopApp& app, PageInvocation call) {
    app.show(call.window_label);
    call.respond(true, "null");
  };
  table["plugin:window|hide"] = [](DesktopApp& app, PageInvocation call) {
    app.hide(call.window_label);
    call.respond(true, "null");
  };
  table["plugin:window|set_title"] = [](DesktopApp& app, PageInvocation call) {
    auto args = plugin_args(call);
    if (!args) return;
    // "value" wins when both members are present; "title" is read only when "value" is absent. A
    // "value" that is not a string is rejected even if "title" would do.
    const auto it = args->find("value") != args->end() ? args->find("value") : args->find("title");
    if (it == args->end() || !it->is_string()) return reject_plugin_arg(call, "value", "expected a string");
    app.set_title(call.window_label, it->get<std::string>());
    call.respond(true, "null");
  };

  table["plugin:process|restart"] = [](DesktopApp& app, PageInvocation call) {
    // Answered before restarting, because afterwards this process may no longer be there to
    // respond.
    call.respond(true, "null");
    app.restart();
  };
}

}  // namespace kelvo::desktop
