// The native side of the command channel: the ACL, the routing of calls, and events
// to pages (the webview's own half, the script message handler: webview_page.cc).
#include <atomic>
#include <cstdio>

#include "base/json.h"

#include "shell/desktop/desktop_app_impl.h"

namespace kelvo::desktop {

// The slash is required right after the origin, so an address that merely begins with the same
// characters, such as a longer host name, does not match, and neither does the bare origin without
// a path.
bool is_app_origin_uri(std::string_view uri) {
  return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) && uri[kAppOrigin.size()] == '/';
}

std::string json_string(std::string_view text) {
  // dispatch_to_page() pastes this text into script source, so everything outside ASCII is
  // escaped. Bytes that are not valid UTF-8 become the replacement character, where the default
  // handler would throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true,
                                                nlohmann::json::error_handler_t::replace);
}

std::string acl_refusal(std::string_view name) {
  return json_string("Command " + std::string(name) + " not allowed by ACL");
}

void DesktopApp::Impl::route_call(PageInvocation call) {
  // Until setup is done a call is parked together with its responder, so the page's Promise stays
  // open and is settled once serve_early_calls() gets to it.
  if (!setup_done) {
    early_calls.push_back(std::move(call));
    return;
  }
  serve_call(std::move(call));
}

void DesktopApp::Impl::serve_early_calls() {
  std::vector<PageInvocation> calls;
  // Emptied by the swap before any call is served: a handler that leads to another parked call
  // then appends to early_calls without disturbing this loop.
  calls.swap(early_calls);
  for (auto& call : calls) serve_call(std::move(call));
}

void DesktopApp::Impl::serve_call(PageInvocation call) {
  if (call.name.starts_with("plugin:")) {
    PluginCommand command;
    {
      // The command is copied under the lock and run after it is released, so it may take `mu`
      // itself. An empty copy means no such plugin command is registered.
      std::lock_guard lock(mu);
      const auto it = plugin_commands.find(call.name);
      if (it != plugin_commands.end()) command = it->second;
    }
    if (!command) {
      call.respond(false, acl_refusal(call.name));
      return;
    }
    command(owner, std::move(call));
    return;
  }
  std::function<void(PageInvocation)> handler;
  {
    std::lock_guard lock(mu);
    handler = invoke_handler;
  }
  if (!handler) {
    call.respond(false, json_string("Command " + call.name + " not found"));
    return;
  }
  handler(std::move(call));
}

void DesktopApp::Impl::deliver_event(const std::optional<std::string>& target, std::string_view event,
                                     std::string_view payload_json) {
  // Native listeners hear the event whatever `target` says. Copies are called outside the lock, so
  // a callback may add or remove listeners; one removed by an earlier callback still runs this
  // round.
  std::vector<std::function<void(std::string_view)>> callbacks;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, listener] : native_listeners) {
      if (listener.event == event) callbacks.push_back(listener.callback);
    }
  }
  for (auto& callback : callbacks) callback(payload_json);

  std::vector<std::string> labels;
  for (const auto& [label, record] : windows) {
    if (target && label != *target) continue;
    if (!record->config.command_channel || record->destroying) continue;
    if (record->config.own_process) {
      deliver_remote_event(record.get(), target, event, payload_json);
      continue;
    }
    const auto listening = record->page_listeners.find(event);
    if (listening == record->page_listeners.end() || listening->second.empty()) {
      keep_for_page(record.get(), event, payload_json);
      continue;
    }
    labels.push_back(label);
  }
  // Only labels are kept from the pass above, and each is looked up again, so a window no longer
  // found by then is skipped.
  for (const auto& label : labels) {
    if (WindowRecord* record = find(label)) dispatch_to_page(record, event, payload_json);
  }
}

bool DesktopApp::Impl::keep_for_page(WindowRecord* record, std::string_view event, std::string_view payload_json) {
  // The clock gives microseconds, the deadline is in milliseconds. With a deadline of 5000 an
  // event at 4999 is kept; at 5000 it is dropped along with all that wait.
  if (g_get_monotonic_time() / 1000 >= record->events_wait_until_ms) {
    record->waiting_events.clear();
    return false;
  }
  // A new page starts from the core's state: of each event only the latest still says
  // something to it (where to go, what the tray asked for).
  std::erase_if(record->waiting_events, [&](const WindowRecord::WaitingEvent& w) { return w.event == event; });
  if (record->waiting_events.size() >= kReleasedPageEventsKept) {
    record->waiting_events.erase(record->waiting_events.begin());
  }
  record->waiting_events.push_back({std::string(event), std::string(payload_json)});
  return true;
}

void DesktopApp::Impl::hand_waiting_events(WindowRecord* record, std::string_view event) {
  if (record->waiting_events.empty()) return;
  if (g_get_monotonic_time() / 1000 >= record->events_wait_until_ms) {
    record->waiting_events.clear();
    return;
  }
  std::vector<WindowRecord::WaitingEvent> due;
  // Taken out of the queue before dispatch, so each is handed over once; other events stay until
  // their own name is asked for.
  std::erase_if(record->waiting_events, [&](WindowRecord::WaitingEvent& waiting) {
    if (waiting.event != event) return false;
    due.push_back(std::move(waiting));
    return true;
  });
  for (const auto& waiting : due) dispatch_to_page(record, waiting.event, waiting.payload_json);
}

}  // namespace kelvo::desktop
