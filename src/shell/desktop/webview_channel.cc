// The native side of the command channel: the script message handler with reply,
// the ACL, the routing of calls, and events to pages.
#include <atomic>
#include <cstdio>

#include "base/json.h"

#include "shell/desktop/desktop_app_impl.h"

namespace kelvo::desktop {

bool is_app_origin_uri(std::string_view uri) {
  return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) && uri[kAppOrigin.size()] == '/';
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true,
                                                nlohmann::json::error_handler_t::replace);
}

std::string acl_refusal(std::string_view name) {
  return json_string("Command " + std::string(name) + " not allowed by ACL");
}

namespace {

// The pending answer of one script message. The page's Promise is settled exactly
// once on the main thread: by the first respond(), or with "internal_error" when the
// last copy of the responder goes away unanswered.
class ReplySlot {
 public:
  ReplySlot(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
      : queue_(std::move(queue)), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ReplySlot() { answer(false, json_string("internal_error")); }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  void answer(bool ok, std::string json) {
    if (answered_.exchange(true)) return;
    // After the loop has ended the reply is dropped with its references: the page is
    // gone with the process.
    queue_->run_or_post([reply = reply_, context = context_, ok, json = std::move(json)] {
      if (ok) {
        JSCValue* value = jsc_value_new_string(context, json.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, json.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

bool true_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  const bool yes = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  return yes;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  DesktopApp::Impl* app = record->app;
  auto slot = std::make_shared<ReplySlot>(app->queue, reply, jsc_value_get_context(value));
  auto respond = [slot](bool ok, std::string json) { slot->answer(ok, std::move(json)); };

  std::optional<std::string> name;
  std::optional<std::string> args;
  if (jsc_value_is_object(value)) {
    name = string_property(value, "cmd");
    args = string_property(value, "args");
    if (!args && !true_property(value, "bytes")) args = "{}";
    if (true_property(value, "bytes")) args.reset();
  }
  if (!name || name->empty()) {
    respond(false, json_string("invalid message"));
    return TRUE;
  }
  // Only a channel window showing a page of our origin may call anything.
  const char* uri = record->webview != nullptr ? webkit_web_view_get_uri(record->webview) : nullptr;
  if (!record->config.command_channel || uri == nullptr || !is_app_origin_uri(uri)) {
    respond(false, acl_refusal(*name));
    return TRUE;
  }
  app->route_call(PageInvocation{std::move(*name), std::move(args), record->config.label, std::move(respond)});
  return TRUE;
}

}  // namespace

void DesktopApp::Impl::attach_channel(WindowRecord* record) {
  std::string allowed(kAppOrigin);
  allowed.append("/*");
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(record->content, script);
  webkit_user_script_unref(script);
  std::string signal("script-message-with-reply-received::");
  signal.append(kChannelName);
  g_signal_connect(record->content, signal.c_str(), G_CALLBACK(on_script_message), record);
  webkit_user_content_manager_register_script_message_handler_with_reply(record->content, kChannelName, nullptr);
}

void DesktopApp::Impl::route_call(PageInvocation call) {
  if (!setup_done) {
    early_calls.push_back(std::move(call));
    return;
  }
  serve_call(std::move(call));
}

void DesktopApp::Impl::serve_early_calls() {
  std::vector<PageInvocation> calls;
  calls.swap(early_calls);
  for (auto& call : calls) serve_call(std::move(call));
}

void DesktopApp::Impl::serve_call(PageInvocation call) {
  if (call.name.starts_with("plugin:")) {
    PluginCommand command;
    {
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
  for (const auto& label : labels) {
    if (WindowRecord* record = find(label)) dispatch_to_page(record, event, payload_json);
  }
}

void DesktopApp::Impl::dispatch_to_page(WindowRecord* record, std::string_view event, std::string_view payload_json) {
  if (record->webview == nullptr) return;
  const char* uri = webkit_web_view_get_uri(record->webview);
  if (uri == nullptr || !is_app_origin_uri(uri)) return;  // payloads stay with our pages
  const std::string script = "window.__KELVO__&&window.__KELVO__.__dispatch(" + json_string(event) + "," +
                             json_string(payload_json) + ");";
  webkit_web_view_evaluate_javascript(record->webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

bool DesktopApp::Impl::keep_for_page(WindowRecord* record, std::string_view event, std::string_view payload_json) {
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
  std::erase_if(record->waiting_events, [&](WindowRecord::WaitingEvent& waiting) {
    if (waiting.event != event) return false;
    due.push_back(std::move(waiting));
    return true;
  });
  for (const auto& waiting : due) dispatch_to_page(record, waiting.event, waiting.payload_json);
}

}  // namespace kelvo::desktop
