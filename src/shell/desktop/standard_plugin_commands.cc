/*
 * Serves the dialog, opener and notification commands that a page can call. Registration ties each
 * command name to a handler, which parses the arguments, checks them against size limits and then
 * calls the matching service. A bad argument rejects the call inside the parsing helper, so the
 * handler just returns. Results go back through the call's responder as JSON text: dialogs answer
 * from a callback when the user is done, the opener answers at once, and notifications answer from
 * a blocking task.
 */
#include "shell/desktop/standard_plugin_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

#include "shell/desktop/dialogs.h"
#include "shell/desktop/notifications.h"
#include "shell/desktop/opener.h"
#include "shell/desktop/plugin_args.h"
#include "os/runtime/runtime.h"

namespace kelvo::desktop {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What a page may hand a dialog or the opener.
constexpr size_t kTitleMaxBytes = 1024;
// These limits count bytes of UTF-8, not characters: 16384 bytes hold 16384 ASCII letters, but
// 8192 letters of two bytes each.
constexpr size_t kMessageMaxBytes = 16384;
constexpr size_t kButtonLabelMaxBytes = 256;
constexpr size_t kPathMaxBytes = 4096;
constexpr size_t kMaxFilters = 32;
constexpr size_t kMaxFilterExtensions = 64;
constexpr size_t kExtensionMaxBytes = 32;
constexpr size_t kNotificationArgMaxBytes = 65536;  // cut further by notify()

// Bytes that are not valid UTF-8 become U+FFFD. By default dump() throws on them, and a file name
// on Linux may hold such bytes.
std::string plugin_json_string(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The message dialog options of `args`; none after rejecting the call.
std::optional<MessageDialogOptions> message_options(PageInvocation& call, const json& args) {
  MessageDialogOptions options;
  // The message is the one argument read without a fallback; the title and the labels fall back to
  // empty text and the kind to "info".
  auto message = plugin_string_arg(call, args, "message", kMessageMaxBytes);
  if (!message) return std::nullopt;
  auto title = plugin_string_arg(call, args, "title", kTitleMaxBytes, "");
  if (!title) return std::nullopt;
  // 16 bytes are enough for the longest accepted word, "warning", which has 7.
  auto kind = plugin_string_arg(call, args, "kind", 16, "info");
  if (!kind) return std::nullopt;
  auto ok_label = plugin_string_arg(call, args, "okLabel", kButtonLabelMaxBytes, "");
  if (!ok_label) return std::nullopt;
  auto cancel_label = plugin_string_arg(call, args, "cancelLabel", kButtonLabelMaxBytes, "");
  if (!cancel_label) return std::nullopt;
  if (*kind == "info") options.level = MessageLevel::info;
  else if (*kind == "warning") options.level = MessageLevel::warning;
  else if (*kind == "error") options.level = MessageLevel::error;
  else {
    // The kind was a string of allowed length but not one of the three words, so the rejection has
    // to be made here.
    reject_plugin_arg(call, "kind", "expected \"info\", \"warning\" or \"error\"");
    return std::nullopt;
  }
  options.message = std::move(*message);
  options.title = std::move(*title);
  options.ok_label = std::move(*ok_label);
  options.cancel_label = std::move(*cancel_label);
  return options;
}

// The "filters" member: a list of {name, extensions}; none after rejecting the call.
std::optional<std::vector<FileFilter>> filters_arg(PageInvocation& call, const json& args) {
  // An empty list means that the page gave no filters, or null; nullopt means that the call has
  // been rejected and the caller must stop.
  std::vector<FileFilter> filters;
  const auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return filters;
  // One refusal for every fault in the list. It returns nullopt, so that a check can reject the
  // call and leave in one statement.
  const auto refuse = [&call] {
    reject_plugin_arg(call, "filters",
                      "expected at most " + std::to_string(kMaxFilters) +
                          " objects {name, extensions} with at most " + std::to_string(kMaxFilterExtensions) +
                          " extensions each");
    return std::nullopt;
  };
  // One bad entry refuses the whole call: 32 filters pass this check, 33 do not, and no shortened
  // list is used.
  if (!it->is_array() || it->size() > kMaxFilters) return refuse();
  for (const json& item : *it) {
    if (!item.is_object()) return refuse();
    const auto name = item.find("name");
    const auto extensions = item.find("extensions");
    // The order matters: get_ref throws when the value is not a string, so the type is tested
    // before the length is read.
    if (name == item.end() || !name->is_string() || name->get_ref<const std::string&>().size() > kTitleMaxBytes ||
        extensions == item.end() || !extensions->is_array() || extensions->size() > kMaxFilterExtensions) {
      return refuse();
    }
    FileFilter filter;
    filter.name = name->get<std::string>();
    for (const json& ext : *extensions) {
      // Same order as for the name. An empty extension is refused as well, while an empty filter
      // name passes.
      if (!ext.is_string() || ext.get_ref<const std::string&>().empty() ||
          ext.get_ref<const std::string&>().size() > kExtensionMaxBytes) {
        return refuse();
      }
      filter.extensions.push_back(ext.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

enum class MessageKind { message, ask, confirm };

// Builds the handler for one of the three message dialogs, which differ in the dialog they open
// and in the answer: message answers null once closed, ask and confirm answer true or false. A
// "no" is still a successful call.
PluginCommand message_command(MessageKind kind) {
  return [kind](DesktopApp& app, PageInvocation call) {
    auto args = plugin_args(call);
    if (!args) return;
    auto options = message_options(call, *args);
    if (!options) return;
    DialogBackend& dialogs = *app.services().dialogs;
    void* parent = app.native_window(call.window_label);
    // Moved out of the call, because the dialog's callback holds it until the user has answered,
    // after this handler may have returned.
    auto respond = std::move(call.respond);
    switch (kind) {
      case MessageKind::message:
        message_dialog(dialogs, parent, *options, [respond] { respond(true, "null"); });
        return;
      case MessageKind::ask:
        ask_dialog(dialogs, parent, *options, [respond](bool yes) { respond(true, yes ? "true" : "false"); });
        return;
      case MessageKind::confirm:
        confirm_dialog(dialogs, parent, *options, [respond](bool ok) { respond(true, ok ? "true" : "false"); });
        return;
    }
  };
}

// Opens the file or folder chooser. The arguments are checked one by one, and the first bad one
// ends the handler before any dialog appears.
void open_command(DesktopApp& app, PageInvocation call) {
  auto args = plugin_args(call);
  if (!args) return;
  OpenDialogOptions options;
  auto title = plugin_string_arg(call, *args, "title", kTitleMaxBytes, "");
  if (!title) return;
  auto directory = plugin_bool_arg(call, *args, "directory", false);
  if (!directory) return;
  auto multiple = plugin_bool_arg(call, *args, "multiple", false);
  if (!multiple) return;
  auto default_path = plugin_string_arg(call, *args, "defaultPath", kPathMaxBytes, "");
  if (!default_path) return;
  auto filters = filters_arg(call, *args);
  if (!filters) return;
  options.title = std::move(*title);
  options.directory = *directory;
  options.multiple = *multiple;
  options.default_path = fs::path(*default_path);
  options.filters = std::move(*filters);
  // The window label and the responder are separate members of the call, so moving one does not
  // affect reading the other, in whichever order the arguments are evaluated.
  open_dialog(*app.services().dialogs, app.native_window(call.window_label), options,
              [respond = std::move(call.respond), multiple = *multiple](std::optional<std::vector<fs::path>> chosen) {
                // A cancelled dialog is a success with null, not an error; an empty choice is
                // treated alike.
                if (!chosen || chosen->empty()) return respond(true, "null");
                // The shape follows the request, not the number chosen: without multiple the page
                // gets "/a/x.txt", with it a list, even for one file: ["/a/x.txt"].
                if (!multiple) return respond(true, plugin_json_string(chosen->front().string()));
                json paths = json::array();
                for (const fs::path& path : *chosen) paths.push_back(path.string());
                // Replaces bad bytes as plugin_json_string does, here for the whole list at once.
                respond(true, paths.dump(-1, ' ', false, json::error_handler_t::replace));
              });
}

// Like open_command, but for a single target path. The page gets the path as a string, or null
// when the user cancels; the handler itself writes no file.
void save_command(DesktopApp& app, PageInvocation call) {
  auto args = plugin_args(call);
  if (!args) return;
  SaveDialogOptions options;
  auto title = plugin_string_arg(call, *args, "title", kTitleMaxBytes, "");
  if (!title) return;
  auto default_path = plugin_string_arg(call, *args, "defaultPath", kPathMaxBytes, "");
  if (!default_path) return;
  auto filters = filters_arg(call, *args);
  if (!filters) return;
  options.title = std::move(*title);
  options.default_path = fs::path(*default_path);
  options.filters = std::move(*filters);
  save_dialog(*app.services().dialogs, app.native_window(call.window_label), options,
              [respond = std::move(call.respond)](std::optional<fs::path> chosen) {
                respond(true, chosen ? plugin_json_string(chosen->string()) : "null");
              });
}

// Success is answered with null, failure with the error code as a JSON string.
void answer_status(PageInvocation& call, const Status& status) {
  call.respond(status.ok(), status.ok() ? "null" : plugin_json_string(status.error()));
}

// Answers before it returns, as no user choice is awaited. The page sees whether open_url accepted
// the address, or its error code.
void open_url_command(DesktopApp& app, PageInvocation call) {
  auto args = plugin_args(call);
  if (!args) return;
  auto url = plugin_string_arg(call, *args, "url", kOpenUrlMaxBytes);
  if (!url) return;
  answer_status(call, open_url(*app.services().opener, *url));
}

void reveal_command(DesktopApp& app, PageInvocation call) {
  auto args = plugin_args(call);
  if (!args) return;
  auto path = plugin_string_arg(call, *args, "path", kPathMaxBytes);
  if (!path) return;
  // A relative path would depend on the program's working folder, which the page does not know:
  // "docs/a.txt" is refused, "/home/docs/a.txt" goes on.
  if (!fs::path(*path).is_absolute()) return reject_plugin_arg(call, "path", "expected an absolute path");
  // The page learns whether it worked; which outcome it was is not passed on.
  Result<RevealOutcome> revealed = reveal_in_file_manager(*app.services().opener, *path);
  call.respond(revealed.ok(), revealed.ok() ? "null" : plugin_json_string(revealed.error()));
}

// Checks the arguments on the calling thread and leaves the sending to a blocking task, which
// takes over the texts and the responder. The title has no fallback, the body may be left out.
void notify_command(DesktopApp& app, PageInvocation call) {
  auto args = plugin_args(call);
  if (!args) return;
  auto title = plugin_string_arg(call, *args, "title", kNotificationArgMaxBytes);
  if (!title) return;
  auto body = plugin_string_arg(call, *args, "body", kNotificationArgMaxBytes, "");
  if (!body) return;
  // notify() waits for the notification server: not on the main thread. Should the
  // runtime have stopped, the dropped responder answers "internal_error".
  // The task keeps the back end alive should the application go first.
  runtime().spawn_blocking([notifications = app.services().notifications, respond = std::move(call.respond),
                            title = std::move(*title), body = std::move(*body)] {
    // Runs on a thread of the runtime, so the responder is called from there and not from the
    // handler's thread.
    const Status shown = notify(*notifications, title, body);
    respond(shown.ok(), shown.ok() ? "null" : plugin_json_string(shown.error()));
  });
}

}  // namespace

// Connects the names that pages use to the handlers above. The three message dialogs share one
// factory and differ in the kind passed to it.
void register_standard_plugin_commands(DesktopApp& app) {
  app.register_plugin_command("plugin:dialog|message", message_command(MessageKind::message));
  app.register_plugin_command("plugin:dialog|ask", message_command(MessageKind::ask));
  app.register_plugin_command("plugin:dialog|confirm", message_command(MessageKind::confirm));
  app.register_plugin_command("plugin:dialog|open", open_command);
  app.register_plugin_command("plugin:dialog|save", save_command);
  app.register_plugin_command("plugin:opener|open_url", open_url_command);
  app.register_plugin_command("plugin:opener|reveal_item_in_dir", reveal_command);
  app.register_plugin_command("plugin:notification|notify", notify_command);
  // Answers true without asking the notification back end.
  app.register_plugin_command("plugin:notification|is_permission_granted",
                              [](DesktopApp&, PageInvocation call) { call.respond(true, "true"); });
  // Shows no prompt: it answers at once with the current state as a JSON string, where the command
  // above answers with a boolean.
  app.register_plugin_command("plugin:notification|request_permission", [](DesktopApp&, PageInvocation call) {
    call.respond(true, plugin_json_string(std::string(notification_permission_state())));
  });
}

}  // namespace kelvo::desktop
