// The webview's half of the command channel: the bridge script and the script message
// handler with reply of a window shown here, and events handed to its page.
#include <atomic>
#include <cstdio>

#include "base/json.h"

#include "shell/desktop/desktop_app_impl.h"

namespace kelvo::desktop {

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

void DesktopApp::Impl::dispatch_to_page(WindowRecord* record, std::string_view event, std::string_view payload_json) {
  if (record->webview == nullptr) return;
  const char* uri = webkit_web_view_get_uri(record->webview);
  if (uri == nullptr || !is_app_origin_uri(uri)) return;  // payloads stay with our pages
  const std::string script = "window.__KELVO__&&window.__KELVO__.__dispatch(" + json_string(event) + "," +
                             json_string(payload_json) + ");";
  webkit_web_view_evaluate_javascript(record->webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kelvo::desktop
