/*
 * Starts a window process holding one end of a socket pair, whose descriptor number is passed as
 * an argument that window_process_fd() parses. Unless acceleration is asked for, its environment
 * switches GL drawing off and carries the user's own values in private variables.
 * environment_as_given() undoes both that and the change made by open_display_without_gl(), so
 * programs started from either process see what the user set.
 */
#include "shell/desktop/window_process.h"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/desktop/window_protocol.h"

extern char** environ;

namespace kelvo::desktop {

namespace {

// The descriptor the child finds its end of the link at.
constexpr int kChildLinkFd = 3;

// The '=' is part of the name so that a prefix test matches this variable alone and not a longer
// name beginning the same way.
constexpr std::string_view kGlVariable = "GDK_GL=";
// WebKit's switch off its DMA-BUF renderer: without it the web context opens no EGL
// display of its own (the graphics driver loaded and started for pages drawn without GL).
constexpr std::string_view kDmabufRendererVariable = "WEBKIT_DISABLE_DMABUF_RENDERER=";

// open_display_without_gl(): whether it ran, and the environment's own GDK_GL entry.
bool g_gl_disabled = false;
std::optional<std::string> g_own_gl_entry;

// The drawing switches a window process is given in place of the user's, each with the
// private variable that carries the user's own value to it: "=value" when one was
// given, empty when none was.
struct DrawingSwitch {
  std::string_view entry;    // "NAME="
  std::string_view carried;  // "KELVO_GIVEN_NAME="
};
// The loops below carry, strip and restore whatever is listed here, but the values given to the
// window process are written out one by one in window_process_environment().
constexpr DrawingSwitch kDrawingSwitches[] = {
    {kGlVariable, "KELVO_GIVEN_GDK_GL="},
    {kDmabufRendererVariable, "KELVO_GIVEN_WEBKIT_DISABLE_DMABUF_RENDERER="},
};

// This process's environment, its GDK_GL as given (before open_display_without_gl()),
// the window process's drawing switches back to what the user gave.
std::vector<std::string> environment_as_given() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (g_gl_disabled && std::string_view(*entry).starts_with(kGlVariable)) continue;
    entries.emplace_back(*entry);
  }
  if (g_gl_disabled && g_own_gl_entry) entries.push_back(*g_own_gl_entry);
  // In a window process this puts the user's values back; where no private variables are present
  // it changes nothing.
  return environment_for_started_programs(std::move(entries));
}

}  // namespace

std::string window_program_beside_this_one() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink() writes no terminating zero, so the path is built from the returned length.
  if (n <= 0) return std::string(kWindowProgramName);
  std::string path(self, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  path.resize(slash == std::string::npos ? 0 : slash + 1);
  return path.append(kWindowProgramName);
}

EnvironmentAsGiven::EnvironmentAsGiven(std::vector<std::string> entries) : entries_(std::move(entries)) {
  // The pointers lead into the strings held by `entries_`, which therefore must not be changed or
  // grown afterwards. The null pointer added last marks the end of the array for posix_spawn().
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

EnvironmentAsGiven::EnvironmentAsGiven() : EnvironmentAsGiven(environment_as_given()) {}

EnvironmentAsGiven EnvironmentAsGiven::for_window_process() {
  return EnvironmentAsGiven(window_process_environment(environment_as_given()));
}

// Null, empty and unknown words all mean never.
WebviewAcceleration webview_acceleration(const char* value) {
  const std::string_view want = value != nullptr ? value : "";
  if (want == "always") return WebviewAcceleration::always;
  if (want == "on-demand") return WebviewAcceleration::on_demand;
  return WebviewAcceleration::never;
}

std::vector<std::string> window_process_environment(std::vector<std::string> given) {
  constexpr std::string_view kAccelerationVariable = "KELVO_WEBVIEW_ACCELERATION=";
  std::optional<std::string> acceleration;
  for (const std::string& entry : given) {
    if (entry.starts_with(kAccelerationVariable)) acceleration = entry.substr(kAccelerationVariable.size());
  }
  // With acceleration on, the user's drawing settings pass through untouched and no private
  // variables are added.
  if (webview_acceleration(acceleration ? acceleration->c_str() : nullptr) != WebviewAcceleration::never) return given;
  std::vector<std::string> carried;
  for (const DrawingSwitch& drawing : kDrawingSwitches) {
    // The extra '=' tells an empty value from none: GDK_GL=gles is carried as
    // KELVO_GIVEN_GDK_GL==gles, an empty GDK_GL as KELVO_GIVEN_GDK_GL==, and an unset one as
    // KELVO_GIVEN_GDK_GL=.
    std::string value;
    for (const std::string& entry : given) {
      if (entry.starts_with(drawing.entry)) value = "=" + entry.substr(drawing.entry.size());
    }
    carried.push_back(std::string(drawing.carried) + value);
  }
  // Private entries already present go too, so each name appears once after the additions below.
  std::erase_if(given, [](const std::string& entry) {
    return std::ranges::any_of(kDrawingSwitches, [&](const DrawingSwitch& drawing) {
      return entry.starts_with(drawing.entry) || entry.starts_with(drawing.carried);
    });
  });
  given.push_back(std::string(kGlVariable) + "disable");
  given.push_back(std::string(kDmabufRendererVariable) + "1");
  given.insert(given.end(), carried.begin(), carried.end());
  return given;
}

// Reverses window_process_environment(): KELVO_GIVEN_GDK_GL==gles turns GDK_GL=disable back into
// GDK_GL=gles, and an empty carried value removes GDK_GL. A switch with no private entry keeps its
// current value.
std::vector<std::string> environment_for_started_programs(std::vector<std::string> own) {
  for (const DrawingSwitch& drawing : kDrawingSwitches) {
    const auto carried = std::ranges::find_if(
        own, [&](const std::string& entry) { return entry.starts_with(drawing.carried); });
    if (carried == own.end()) continue;
    // Copied out first, because the erase below invalidates `carried`.
    const std::string value = carried->substr(drawing.carried.size());
    std::erase_if(own, [&](const std::string& entry) {
      return entry.starts_with(drawing.entry) || entry.starts_with(drawing.carried);
    });
    if (value.starts_with('=')) own.push_back(std::string(drawing.entry) + value.substr(1));
  }
  return own;
}

// Each switch gives two pairs, its own name and its private one, both without the '='. No value
// means unset, as the private names are here, since environment_as_given() has dropped them.
std::vector<std::pair<std::string, std::optional<std::string>>> drawing_settings_as_given() {
  const std::vector<std::string> given = environment_as_given();
  std::vector<std::pair<std::string, std::optional<std::string>>> settings;
  for (const DrawingSwitch& drawing : kDrawingSwitches) {
    for (const std::string_view entry : {drawing.entry, drawing.carried}) {
      std::optional<std::string> value;
      for (const std::string& e : given) {
        if (e.starts_with(entry)) value = e.substr(entry.size());
      }
      settings.emplace_back(std::string(entry.substr(0, entry.size() - 1)), std::move(value));
    }
  }
  return settings;
}

void name_process_after(std::string_view argv0) {
  const size_t slash = argv0.rfind('/');
  std::string name(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
  if (name.empty()) return;
  // The kernel keeps 16 bytes for a thread's name, the terminating zero included.
  if (name.size() > 15) name.resize(15);
  (void)::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

Result<int> spawn_window_process(const std::string& argv0, const std::string& program) {
  int pair[2];
  // Both ends are close-on-exec, so other programs started from here do not inherit the link and
  // hold it open.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failure("socket_failed");
  int child_end = pair[1];
  if (child_end == kChildLinkFd) {
    // dup2 onto itself would keep close-on-exec: move it first.
    child_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kChildLinkFd + 1);
    ::close(pair[1]);
    // The original descriptor is closed by now, so only our end is left to release.
    if (child_end < 0) {
      ::close(pair[0]);
      return failure("socket_failed");
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 is not close-on-exec: only it crosses into the child.
  posix_spawn_file_actions_adddup2(&actions, child_end, kChildLinkFd);
  std::string first = argv0.empty() ? std::string("kelvon") : argv0;
  std::string flag = std::string(kWindowProcessFlag) + std::to_string(kChildLinkFd);
  // These pointers lead into `first` and `flag`, which must live until the spawn call has
  // returned; the same goes for `env`.
  std::vector<char*> args = {first.data(), flag.data(), nullptr};
  const EnvironmentAsGiven env = EnvironmentAsGiven::for_window_process();
  const std::string path = program.empty() ? window_program_beside_this_one() : program;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), env.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  // posix_spawn() returns the error number itself, so `rc` is used for the message instead of
  // errno.
  if (rc != 0) {
    std::fprintf(stderr, "[desktop] cannot start a window process (%s): %s\n", path.c_str(), std::strerror(rc));
    ::close(pair[0]);
    return failure("spawn_failed");
  }
  // Reaps the child when it exits, so it does not stay as a zombie; this needs a running main
  // loop. The exit status is not looked at.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  // The caller now owns this end and has to close it.
  return pair[0];
}

void open_display_without_gl() {
  // A second run would record our own "disable" as the user's value. For the same reason the
  // variable is read before it is overwritten.
  if (g_gl_disabled) return;
  if (const char* own = std::getenv("GDK_GL")) g_own_gl_entry = std::string(kGlVariable) + own;
  ::setenv("GDK_GL", "disable", 1);
  g_gl_disabled = true;
}

int window_process_fd(std::string_view arg) {
  if (!arg.starts_with(kWindowProcessFlag)) return -1;
  arg.remove_prefix(kWindowProcessFlag.size());
  // The whole rest must be a number that fits: "3" gives 3, while "", "3x", "-1" and an
  // overflowing number give -1.
  int fd = -1;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), fd);
  if (ec != std::errc() || end != arg.data() + arg.size() || fd < 0) return -1;
  return fd;
}

}  // namespace kelvo::desktop
