// Binding a command body to its name: argument decoding and the reply.
//
//   table.add("set_max_versions_per_file", bind_command<&set_max_versions_per_file>({"value"}));
//
// The body is a plain function. Parameters of type `AppState&` (or const) and
// `std::shared_ptr<AppHandle>` are injected; every other parameter is decoded, in
// order, from the arguments object under the next key of the list:
//  - std::optional<T>: an absent key or null is none;
//  - any other T: an absent key fails with "command X missing required key K";
//  - the value is read by the record kit (records as object or positional array);
//  - a call that carried raw bytes fails with "command X expected a value for key K
//    but the IPC call used a bytes payload".
//  - a checked argument type (argument_types.h) is decoded as its `Raw` text;
//  - a type with `static Result<T> from_json(const nlohmann::json&)` is read by it
//    (records the kit cannot declare, such as those holding 32-bit floats), its
//    error being the detail of the rejection.
// The first failure rejects the call with "invalid args `K` for command `X`: <detail>"
// and the body does not run. Once every argument has decoded, the checked types are
// built in parameter order; the first failed check rejects the call with its code. The body returns T, Result<T> or Status; a value is
// written as compact JSON (nothing as null), an error as a JSON string.
//
// Include this only in the .cc files that register commands.
#pragma once

#include <array>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json.h"

#include "core/argument_types.h"
#include "core/command_table.h"
#include "base/record_kit/record_io.h"
#include "base/result.h"

namespace kelvo {

namespace binding {

template <class P>
constexpr bool is_state_param = std::is_same_v<std::remove_cvref_t<P>, AppState>;
template <class P>
constexpr bool is_app_param = std::is_same_v<std::remove_cvref_t<P>, std::shared_ptr<AppHandle>>;
template <class P>
constexpr bool is_injected = is_state_param<P> || is_app_param<P>;

// An argument read from its JSON value by the type itself.
template <class T>
concept json_read_arg = requires(const nlohmann::json& value) {
  { T::from_json(value) } -> std::same_as<Result<T>>;
};

// One value of T from its JSON value: the type's own reader, else the record kit.
template <class T>
Result<T, std::string> read_arg_value(const nlohmann::json& value) {
  if constexpr (json_read_arg<T>) {
    return T::from_json(value);
  } else {
    return kit::read_json_value<T>(value);
  }
}

// A checked argument type: decoded as its Raw value, then built by from_arg.
template <class T>
concept checked_arg = requires(const typename T::Raw& raw) {
  { T::from_arg(raw) };
};
template <class T>
struct checked_arg_of {
  static constexpr bool value = checked_arg<T>;
  using raw = T;
};
template <class T>
  requires checked_arg<T>
struct checked_arg_of<T> {
  static constexpr bool value = true;
  using raw = typename T::Raw;
};
template <class T>
  requires checked_arg<T>
struct checked_arg_of<std::optional<T>> {
  static constexpr bool value = true;
  using raw = std::optional<typename T::Raw>;
};
template <class T>
struct is_checked : std::bool_constant<checked_arg<T>> {};
template <class T>
struct is_checked<std::optional<T>> : std::bool_constant<checked_arg<T>> {};
// The type an argument is decoded as before its check.
template <class T>
using raw_of = typename checked_arg_of<T>::raw;

// Builds the checked value of `P` from its decoded raw value.
template <class P>
Result<P> check_arg(raw_of<P>&& raw) {
  if constexpr (kit::is_optional<P>::value) {
    if (!raw) return P{};
    auto checked = P::value_type::from_arg(*raw);
    if (!checked.ok()) return std::move(checked).take_failure();
    return P{std::move(checked).value()};
  } else {
    return P::from_arg(raw);
  }
}

template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};

struct ArgError {
  std::string text;
};

inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(detail);
}

// Decodes one sent argument of type P under `key`.
template <class P>
Result<P, ArgError> decode_arg(const CommandCall& call, std::string_view key) {
  using T = std::remove_cvref_t<P>;
  auto fail = [&](std::string detail) {
    return failure(ArgError{invalid_args(key, call.name, detail)});
  };
  if (!call.args) {
    return fail("command " + std::string(call.name) + " expected a value for key " +
                std::string(key) + " but the IPC call used a bytes payload");
  }
  const nlohmann::json* member = nullptr;
  if (call.args->is_object()) {
    auto it = call.args->find(key);
    if (it != call.args->end()) member = &*it;
  }
  if constexpr (kit::is_optional<T>::value) {
    if (!member || member->is_null()) return T{};
    auto value = read_arg_value<typename T::value_type>(*member);
    if (!value.ok()) return fail(value.error());
    return T{std::move(value).value()};
  } else {
    if (!member) {
      return fail("command " + std::string(call.name) + " missing required key " + std::string(key));
    }
    auto value = read_arg_value<T>(*member);
    if (!value.ok()) return fail(value.error());
    return std::move(value).value();
  }
}

// The compact JSON of a body's value.
template <class T>
std::string reply_json(const T& value) {
  if constexpr (std::is_same_v<T, JsonText>) return value.text;
  else return kit::to_json_compact(value);
}

template <class R>
CommandReply to_reply_unguarded(R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (is_result<T>::value) {
    if (!result.ok()) return CommandReply::rejected(result.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return CommandReply::resolved("null");
    } else {
      return CommandReply::resolved(reply_json(result.value()));
    }
  } else {
    return CommandReply::resolved(reply_json(result));
  }
}

// The reply of a body's outcome; a value that cannot be written as JSON (text that is no
// UTF-8) answers "JSON error: " and the writer's message.
template <class R>
CommandReply to_reply(R&& result) {
  try {
    return to_reply_unguarded(std::forward<R>(result));
  } catch (const nlohmann::json::exception& e) {
    return CommandReply::rejected(std::string("JSON error: ") + e.what());
  }
}

template <class F>
struct function_traits;
template <class R, class... A>
struct function_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};

template <class P>
using decoded_t = std::conditional_t<is_state_param<P>, AppState*, raw_of<std::remove_cvref_t<P>>>;

}  // namespace binding

namespace binding {

// How a decoded argument of parameter P is held until the body runs: the state by a
// shared handle (so work handed to the pool owns it), a checked type as built, any
// other value as decoded.
template <class P>
using held_t = std::conditional_t<is_state_param<P>, std::shared_ptr<AppState>, std::remove_cvref_t<P>>;

template <class Args, class Seq>
struct held_args;
template <class Args, size_t... I>
struct held_args<Args, std::index_sequence<I...>> {
  using type = std::tuple<held_t<std::tuple_element_t<I, Args>>...>;
};
template <class Args>
using held_args_t = typename held_args<Args, std::make_index_sequence<std::tuple_size_v<Args>>>::type;

// Decodes the arguments of a body taking `Args` from `call`, keys in parameter order:
// the injected state and application handle, every other parameter from the next key,
// then the checked types built in parameter order. The first failure is `rejected`'s
// text and nothing is returned.
template <class Args>
std::optional<held_args_t<Args>> decode_call(const CommandCall& call, const std::vector<std::string>& keys,
                                             CommandReply& rejected_out) {
  constexpr size_t N = std::tuple_size_v<Args>;
  return [&]<size_t... I>(std::index_sequence<I...>) -> std::optional<held_args_t<Args>> {
    std::tuple<decoded_t<std::tuple_element_t<I, Args>>...> values;
    size_t next_key = 0;
    std::optional<CommandReply> rejected;
    auto decode_one = [&](auto index) {
      constexpr size_t i = decltype(index)::value;
      using P = std::tuple_element_t<i, Args>;
      if (rejected) return;
      if constexpr (is_state_param<P>) {
        if (!call.state) {
          rejected = CommandReply::rejected("state not managed for field `state` on command `" +
                                            std::string(call.name) + "`");
          return;
        }
        std::get<i>(values) = call.state.get();
      } else if constexpr (is_app_param<P>) {
        std::get<i>(values) = call.app;
      } else {
        auto v = decode_arg<raw_of<std::remove_cvref_t<P>>>(call, keys.at(next_key++));
        if (!v.ok()) {
          rejected = CommandReply::rejected(v.error().text);
          return;
        }
        std::get<i>(values) = std::move(v).value();
      }
    };
    (decode_one(std::integral_constant<size_t, I>{}), ...);
    (void)decode_one;  // a body without parameters
    (void)next_key;
    if (rejected) {
      rejected_out = *rejected;
      return std::nullopt;
    }
    // The checked types, in parameter order.
    std::tuple<std::optional<std::remove_cvref_t<std::tuple_element_t<I, Args>>>...> checked;
    auto check_one = [&](auto index) {
      constexpr size_t i = decltype(index)::value;
      using P = std::remove_cvref_t<std::tuple_element_t<i, Args>>;
      if constexpr (is_checked<P>::value) {
        if (rejected) return;
        auto c = check_arg<P>(std::move(std::get<i>(values)));
        if (!c.ok()) {
          rejected = CommandReply::rejected(c.error());
          return;
        }
        std::get<i>(checked).emplace(std::move(c).value());
      }
    };
    (check_one(std::integral_constant<size_t, I>{}), ...);
    (void)check_one;
    (void)checked;
    if (rejected) {
      rejected_out = *rejected;
      return std::nullopt;
    }
    auto held = [&](auto index) -> held_t<std::tuple_element_t<decltype(index)::value, Args>> {
      constexpr size_t i = decltype(index)::value;
      using P = std::tuple_element_t<i, Args>;
      if constexpr (is_state_param<P>) {
        return call.state;
      } else if constexpr (is_checked<std::remove_cvref_t<P>>::value) {
        return std::move(*std::get<i>(checked));
      } else {
        return std::move(std::get<i>(values));
      }
    };
    (void)held;
    return held_args_t<Args>{held(std::integral_constant<size_t, I>{})...};
  }(std::make_index_sequence<N>{});
}

// Runs `Body` over its held arguments and writes its outcome as the reply.
template <auto Body>
CommandReply invoke_body(held_args_t<typename function_traits<decltype(Body)>::args>& held) {
  using Traits = function_traits<decltype(Body)>;
  using Args = typename Traits::args;
  return [&]<size_t... I>(std::index_sequence<I...>) -> CommandReply {
    auto arg = [&](auto index) -> decltype(auto) {
      constexpr size_t i = decltype(index)::value;
      using P = std::tuple_element_t<i, Args>;
      if constexpr (is_state_param<P>) {
        return *std::get<i>(held);
      } else {
        return std::move(std::get<i>(held));
      }
    };
    (void)arg;
    if constexpr (std::is_void_v<typename Traits::result>) {
      Body(arg(std::integral_constant<size_t, I>{})...);
      return CommandReply::resolved("null");
    } else {
      return to_reply(Body(arg(std::integral_constant<size_t, I>{})...));
    }
  }(std::make_index_sequence<std::tuple_size_v<Args>>{});
}

}  // namespace binding

// The handler of `Body` with the keys it reads (BoundCommand::keys, for tools that
// exercise every command).
template <auto Body>
BoundCommand bind_command(std::initializer_list<std::string_view> keys_list = {}) {
  using Args = typename binding::function_traits<decltype(Body)>::args;
  std::vector<std::string> keys(keys_list.begin(), keys_list.end());
  BoundCommand bound{nullptr, keys};
  bound.handler = [keys = std::move(keys)](const CommandCall& call) -> CommandReply {
    CommandReply rejected;
    auto held = binding::decode_call<Args>(call, keys, rejected);
    if (!held) return rejected;
    return binding::invoke_body<Body>(*held);
  };
  return bound;
}

}  // namespace kelvo
