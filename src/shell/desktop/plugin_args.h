// Reading the arguments of the framework operations that pages call directly
// ("plugin:<group>|<op>"), with the rejection texts pages get for bad ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

#include "shell/desktop/desktop_app.h"

namespace kelvo::desktop {

// The arguments of `call` as a JSON object; none after rejecting the call with
// "invalid args for command <name>: expected a JSON object" (also for no arguments,
// text that does not parse, or nesting deeper than parse_command_payload allows).
std::optional<nlohmann::json> plugin_args(PageInvocation& call);

// Rejects `call` with "invalid args `<key>` for command `<name>`: <detail>".
void reject_plugin_arg(PageInvocation& call, std::string_view key, std::string_view detail);

// The member `key` of `args` as a string of at most `max_bytes` bytes of UTF-8 without
// NUL. A missing or null member gives `fallback`, or, when `fallback` is none, rejects
// the call; so does a member of another type or over the limit. None after rejecting.
std::optional<std::string> plugin_string_arg(PageInvocation& call, const nlohmann::json& args, const char* key,
                                             size_t max_bytes, std::optional<std::string> fallback = std::nullopt);

// The member `key` as a boolean; a missing or null member gives `fallback`. None after
// rejecting a member of another type.
std::optional<bool> plugin_bool_arg(PageInvocation& call, const nlohmann::json& args, const char* key,
                                    bool fallback);

}  // namespace kelvo::desktop
