/*
 * Keeps slow command bodies off the caller's task and their input within bounds. A handler first
 * asks whether a sent value is too large, and only then hands the body to the pool and waits for
 * its reply. Failures on the way come back as rejected replies.
 */
#include "core/service_command.h"

#include "base/utf8.h"

namespace kelvo::binding {

namespace {

size_t cap_of(const ServiceCommandOptions& options, std::string_view key) {
  // The map's transparent comparison lets the view be looked up without building a string.
  auto it = options.text_caps.find(key);
  return it == options.text_caps.end() ? kServiceTextCap : it->second;
}

bool beyond(const nlohmann::json& value, size_t text_cap) {
  if (value.is_string()) return value.get_ref<const std::string&>().size() > text_cap;
  if (value.is_array()) {
    // The caps are inclusive: a list of 200 entries passes, one of 201 fails before its texts are
    // measured.
    if (value.size() > kServiceListCap) return true;
    for (const auto& entry : value)
      if (entry.is_string() && entry.get_ref<const std::string&>().size() > text_cap) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> service_arguments_beyond_bounds(const CommandCall& call, const std::vector<std::string>& keys,
                                                           const ServiceCommandOptions& options) {
  if (!call.args || !call.args->is_object()) return std::nullopt;
  for (const auto& key : keys) {
    auto it = call.args->find(key);
    if (it != call.args->end() && beyond(*it, cap_of(options, key))) return std::string("invalid_input");
  }
  return std::nullopt;
}

CommandReply answer_on_blocking_pool(const CommandCall& call, std::function<CommandReply()> body,
                                     const std::optional<ServiceWait>& wait) {
  // A command without the state still needs a pool: the default one.
  static const Services detached;
  // The fallback is static, so this reference stays valid in either case.
  const Services& services = call.state && call.state->services ? *call.state->services : detached;
  // The job owns the body, as it may still be running after a timeout has ended this call.
  auto work = [body = std::move(body)]() -> Result<CommandReply> { return body(); };
  auto answered = await_blocking_job<CommandReply>(services, std::move(work),
                                                   wait ? std::optional(wait->bound) : std::nullopt,
                                                   wait ? wait->timeout_code : std::string(),
                                                   fixed_fault_text("join_error"));
  if (!answered.ok()) return CommandReply::rejected(answered.error());
  // A value holding text that is no UTF-8 cannot reach the interface as JSON.
  if (answered->ok && !is_valid_utf8(answered->json)) {
    return CommandReply::rejected("JSON error: the result holds text that is not valid UTF-8");
  }
  return std::move(answered).value();
}

}  // namespace kelvo::binding
