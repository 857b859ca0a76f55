// How a long-running helper program learns who started it: the starter puts its pid in
// the helper's environment, so that the helper can follow it from its first instant,
// even when the starter ended before the helper ran (the helper's parent is then init
// or a subreaper, which getppid cannot tell from a start by init).
#pragma once

#include <sys/types.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace kelvo {

inline constexpr std::string_view kStarterPidVariable = "KELVO_STARTER_PID";

// The starter named in this process's environment: its pid, or none when the variable
// is unset or not a whole positive number.
inline std::optional<pid_t> starter_pid_from_environment() {
  const char* text = std::getenv(kStarterPidVariable.data());
  if (!text || !*text) return std::nullopt;
  const std::string_view digits(text);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 1) return std::nullopt;
  return pid;
}

}  // namespace kelvo
