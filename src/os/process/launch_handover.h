// A launch of the desktop program while a copy of it already runs: its command line and
// working folder go to the running copy, which shows its window (or opens the link),
// and the launch ends. The running copy's side, the listener, is
// shell/desktop/single_instance.h; this side needs nothing but the C++ library, so that
// kelvon hands a launch over before it loads the program (app/main.cc).
//
// The running copy holds an exclusive lock on `kelvon.lock` in the private temporary
// folder (os/folders/private_temp_dir.h) and listens on the socket `kelvon.sock` beside
// it. A later launch finds the lock taken, sends {"args":[...],"cwd":"..."} (one JSON
// message, then the end of its side), waits for the answer {"ok":true} and ends. The
// lock belongs to the open file, so a copy that dies releases it at once.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kelvo::desktop {

inline constexpr std::string_view kInstanceLockName = "kelvon.lock";
inline constexpr std::string_view kInstanceSocketName = "kelvon.sock";
// The largest message a running copy reads; a longer one is dropped unanswered.
inline constexpr size_t kInstanceMessageMaxBytes = 1048576;
// The most arguments a message may carry.
inline constexpr size_t kInstanceMessageMaxArgs = 4096;
// What the running copy answers a launch it took.
inline constexpr std::string_view kInstanceAck = "{\"ok\":true}\n";

// One launch's message.
struct LaunchMessage {
  std::vector<std::string> args;  // the command line, program path first
  std::string cwd;                // absolute, or empty when the launch could not tell it
};

// The message a launch with `args` sends from this process's working folder: arguments
// that are not valid UTF-8 travel with U+FFFD in place of bad bytes, a folder that is not
// absolute as empty. Errors: "invalid_input" for more than kInstanceMessageMaxArgs
// arguments or a message over kInstanceMessageMaxBytes.
Result<std::string> launch_message_text(const std::vector<std::string>& args);

// A received message read back. Errors: "invalid_json"; "invalid_input" for no argument,
// too many, or a folder that is not absolute.
Result<LaunchMessage> parse_launch_message(std::string_view json);

// The lock and socket of the running copy, in the private temporary folder (made if
// missing).
struct InstanceFiles {
  std::filesystem::path lock;
  std::filesystem::path socket;
};
Result<InstanceFiles> instance_files();

// Both sides of the socket:
using InstanceClock = std::chrono::steady_clock;

// A socket address for `path`. A path too long for sun_path is reached through the
// folder's descriptor (/proc/self/fd/N/name), which `dir_fd` then holds open. Errors: the
// I/O error codes; "invalid_path".
Result<sockaddr_un> instance_socket_address(const std::filesystem::path& path, UniqueFd& dir_fd);

// Reads the non-blocking `fd` until the peer closes its side; none when it sends more
// than `cap` bytes, stalls past the deadline, or the connection fails.
std::optional<std::string> read_until_end(int fd, size_t cap, InstanceClock::time_point deadline);

// Sends all of `data` on the non-blocking `fd`. Errors: "timeout", "connection_failed".
Status send_whole(int fd, std::string_view data, InstanceClock::time_point deadline);

// What a launch came to: the lock held by this process (it is to become the running
// copy, `lock` open and locked), or the launch handed over to the copy that runs.
struct LaunchOutcome {
  bool handed_over = false;
  UniqueFd lock;
};

// Takes the lock, or hands `message` (launch_message_text) to the copy that holds it.
// While the holder is still starting (no socket yet) or just ending (nobody listening,
// or the connection closed without an answer), tries again for up to 5 s. Errors: the
// folder's I/O error codes; "connection_failed" when the running copy cannot be reached
// or refuses the message, or its socket is another user's (nothing is sent to it);
// "timeout" when it does not answer within 5 s.
Result<LaunchOutcome> take_lock_or_hand_over(const InstanceFiles& files, std::string_view message);

// A launch with `args` from this process: its message (launch_message_text), the running
// copy's files (instance_files), and the lock taken or the message handed over
// (take_lock_or_hand_over). Errors as those three.
struct LaunchAttempt {
  InstanceFiles files;
  LaunchOutcome outcome;
};
Result<LaunchAttempt> take_lock_or_hand_over_launch(const std::vector<std::string>& args);

// For a launch with no option on its command line (none, or a link): hands it to the
// running copy when there is one (true), or leaves everything as it found it when there
// is none (false: the lock was free, and is free again, for the program this process
// becomes). Errors as take_lock_or_hand_over and launch_message_text.
Result<bool> hand_over_to_running_copy(const std::vector<std::string>& args);

}  // namespace kelvo::desktop
