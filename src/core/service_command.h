// The asynchronous commands that reach a remote service (or other slow outside work):
// arguments decoded in the command's task, the body run on the blocking pool.
//
//   table.add("team_collab_list_members",
//             bind_service_command<&list_members>({"projectId"}));
//   table.add("some_slow_status",
//             bind_service_command<&status>({"id"}, {.wait = ServiceWait{20s, "status_timeout"}}));
//
// The body is a plain function as for bind_command (command_binding.h): `AppState&`
// (or const) and the application handle are injected, every other parameter decoded
// from its key in parameter order with the same texts ("invalid args `k` for command
// `c`: ..."; an optional one null or absent alike; unknown keys, "state" and "app"
// ignored). Then, before the body runs, every sent value of the command's keys is
// bounded: a text longer than its cap (kServiceTextCap unless `text_caps` names the
// key), a list of more than kServiceListCap entries or holding a text beyond the cap
// answers "invalid_input" and nothing runs.
//
// The body runs on the services' blocking pool and owns its arguments and a share of
// the state, so it may outlive its answer. A body that throws, or that the pool drops
// unrun, answers "join_error". With a `wait`, the command answers `wait.timeout_code`
// once the bound has passed (a body done at that wake still wins) and the body goes on
// to its end, its effects kept and its outcome dropped. A result that cannot be written
// as JSON answers "JSON error: " and the writer's message.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/blocking_job.h"
#include "core/command_binding.h"

namespace kelvo {

inline constexpr size_t kServiceTextCap = 65536;
inline constexpr size_t kServiceListCap = 200;

// The longest a command waits for its body, and what it answers then.
struct ServiceWait {
  std::chrono::steady_clock::duration bound;
  std::string timeout_code;
};

struct ServiceCommandOptions {
  std::optional<ServiceWait> wait;
  // Text caps, in bytes, of keys whose bound is not kServiceTextCap.
  std::map<std::string, size_t, std::less<>> text_caps;
};

namespace binding {

// "invalid_input" when a sent value of `keys` is beyond its bound (see above).
std::optional<std::string> service_arguments_beyond_bounds(const CommandCall& call, const std::vector<std::string>& keys,
                                                           const ServiceCommandOptions& options);

// The reply of a service body handed to the pool: `body` runs there (faults and the
// bound as described above); the caller's task waits for it.
CommandReply answer_on_blocking_pool(const CommandCall& call, std::function<CommandReply()> body,
                                     const std::optional<ServiceWait>& wait);

}  // namespace binding

// The handler of a service command over `Body`, with the keys it reads.
template <auto Body>
BoundCommand bind_service_command(std::initializer_list<std::string_view> keys_list = {},
                                  ServiceCommandOptions options = {}) {
  using Args = typename binding::function_traits<decltype(Body)>::args;
  std::vector<std::string> keys(keys_list.begin(), keys_list.end());
  BoundCommand bound{nullptr, keys};
  bound.handler = [keys = std::move(keys), options = std::move(options)](const CommandCall& call) -> CommandReply {
    CommandReply rejected;
    auto held = binding::decode_call<Args>(call, keys, rejected);
    if (!held) return rejected;
    if (auto beyond = binding::service_arguments_beyond_bounds(call, keys, options)) {
      return CommandReply::rejected(*beyond);
    }
    auto owned = std::make_shared<binding::held_args_t<Args>>(std::move(*held));
    return binding::answer_on_blocking_pool(
        call, [owned] { return binding::invoke_body<Body>(*owned); }, options.wait);
  };
  return bound;
}

}  // namespace kelvo
