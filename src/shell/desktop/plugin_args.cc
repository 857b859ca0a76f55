/*
 * Reads and checks the arguments of a page's call, answering the call itself when something is
 * wrong. An empty result therefore means the call has already been rejected, and the caller must
 * return without responding again.
 */
#include "shell/desktop/plugin_args.h"

#include "core/command_payload.h"
#include "base/utf8.h"

namespace kelvo::desktop {

namespace {

using nlohmann::json;

// Invalid UTF-8 in a command name or key is replaced rather than making dump throw, and the output
// is pure ASCII.
std::string args_error_json(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace

std::optional<json> plugin_args(PageInvocation& call) {
  if (call.args_json) {
    auto value = parse_command_payload(*call.args_json);
    if (value.ok() && value->is_object()) return std::move(value).value();
  }
  call.respond(false, args_error_json("invalid args for command " + call.name + ": expected a JSON object"));
  return std::nullopt;
}

void reject_plugin_arg(PageInvocation& call, std::string_view key, std::string_view detail) {
  call.respond(false, args_error_json("invalid args `" + std::string(key) + "` for command `" + call.name +
                                "`: " + std::string(detail)));
}

std::optional<std::string> plugin_string_arg(PageInvocation& call, const json& args, const char* key,
                                             size_t max_bytes, std::optional<std::string> fallback) {
  const auto it = args.find(key);
  // An explicit null counts as missing. The fallback is returned as it is, without the length and
  // text checks below.
  if (it == args.end() || it->is_null()) {
    if (!fallback) reject_plugin_arg(call, key, "expected a string");
    return fallback;
  }
  if (!it->is_string()) {
    reject_plugin_arg(call, key, "expected a string");
    return std::nullopt;
  }
  std::string text = it->get<std::string>();
  // Counts bytes, not characters: "é" takes two. A text of exactly `max_bytes` passes.
  if (text.size() > max_bytes) {
    reject_plugin_arg(call, key, "longer than " + std::to_string(max_bytes) + " bytes");
    return std::nullopt;
  }
  if (text.find('\0') != std::string::npos || !is_valid_utf8(text)) {
    reject_plugin_arg(call, key, "expected text without NUL");
    return std::nullopt;
  }
  return text;
}

std::optional<bool> plugin_bool_arg(PageInvocation& call, const json& args, const char* key, bool fallback) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  // There is no conversion: 0, 1 and "true" are rejected too.
  if (!it->is_boolean()) {
    reject_plugin_arg(call, key, "expected a boolean");
    return std::nullopt;
  }
  return it->get<bool>();
}

}  // namespace kelvo::desktop
