#include "shell/desktop/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "shell/desktop/window_process.h"

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;

// Ten seconds: the longest show_item waits for a reply, and so how long a silent file manager can
// hold up reveal_in_file_manager before it falls back to the folder.
constexpr int kShowItemsTimeoutMs = 10000;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes from 0x80 up.
std::string opener_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes ownership of `error` and frees it, so call it once per error and don't touch the pointer
// afterwards.
std::string message_of(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A launch context that gives the started program the drawing switches the user gave
// (GDK_GL, WebKit's DMA-BUF renderer switch), not those this process (the core, a window
// process) draws with. The caller unrefs it.
GAppLaunchContext* launch_context_as_given() {
  GAppLaunchContext* context = g_app_launch_context_new();
  // A setting without a value was not given by the user; it is unset, so the child does not
  // inherit the value this process uses for itself.
  for (const auto& [name, value] : drawing_settings_as_given()) {
    if (value) {
      g_app_launch_context_setenv(context, name.c_str(), value->c_str());
    } else {
      g_app_launch_context_unsetenv(context, name.c_str());
    }
  }
  return context;
}

class DesktopOpenerBackend : public OpenerBackend {
 public:
  Status launch_uri(const std::string& uri) override {
    GError* error = nullptr;
    GAppLaunchContext* context = launch_context_as_given();
    const gboolean started = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    g_object_unref(context);
    if (!started) {
      std::cerr << "[opener] no handler started: " << message_of(error) << std::endl;
      return failure("open_failed");
    }
    return {};
  }

  Status launch_program(const std::vector<std::string>& argv) override {
    std::vector<char*> args;
    // The pointers borrow the strings of `argv`, which outlive the spawn call. The const_cast is
    // there because posix_spawn takes char* const[], and the null pointer added below ends the
    // list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The program runs on its own: a session of its own, default signal handling.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive an exec, so without an empty mask and default actions
    // the program would inherit this process's choices.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and the default set above take effect only when their flags are set here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The environment this process was given (not what it set for its own display).
    const EnvironmentAsGiven env;
    pid_t pid = -1;
    // A bare name such as "viewer" is looked up on PATH; anything with a slash, such as "./viewer"
    // or "/opt/viewer", is used as a path without a search.
    const int error = argv[0].find('/') == std::string::npos
                          ? posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), env.envp())
                          : posix_spawn(&pid, args[0], nullptr, &attr, args.data(), env.envp());
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number rather than setting errno, so strerror gets the
    // returned value.
    if (error != 0) {
      std::cerr << "[opener] cannot start " << argv[0] << ": " << std::strerror(error) << std::endl;
      return failure("open_failed");
    }
    // Not waited for; reaped when it ends so it leaves no zombie.
    std::thread([pid] {
      int status;
      // A wait interrupted by a signal is tried again; any other result ends the thread. `pid` is
      // captured by value because launch_program returns before the thread is done.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }

  Status show_item(const std::string& uri) override {
    GError* error = nullptr;
    // This gives a reference to the session connection that GIO shares within the process, so the
    // unref below drops only this call's hold on it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      std::cerr << "[opener] no session bus: " << message_of(error) << std::endl;
      return failure("open_failed");
    }
    const gchar* uris[] = {uri.c_str(), nullptr};
    // "^as" packs the null-terminated `uris` array into a string array, and the call takes over
    // the floating GVariant, so it is not freed here. The reply's content is not read: its arrival
    // alone counts as success.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
      std::cerr << "[opener] the file manager did not answer: " << message_of(error) << std::endl;
      return failure("open_failed");
    }
    g_variant_unref(reply);
    return {};
  }

  Status launch_desktop_app(const std::string& desktop_id, const std::string& uri) override {
    GDesktopAppInfo* info = g_desktop_app_info_new(desktop_id.c_str());
    if (info == nullptr) {
      std::cerr << "[opener] no desktop entry " << desktop_id << std::endl;
      return failure("open_failed");
    }
    // The list node borrows the characters of `uri`, so g_list_free releases just the node and the
    // string stays with the caller.
    GList* uris = g_list_append(nullptr, const_cast<char*>(uri.c_str()));
    GError* error = nullptr;
    GAppLaunchContext* context = launch_context_as_given();
    const gboolean started = g_app_info_launch_uris(G_APP_INFO(info), uris, context, &error);
    g_object_unref(context);
    g_list_free(uris);
    g_object_unref(info);
    if (!started) {
      std::cerr << "[opener] " << desktop_id << " did not start: " << message_of(error) << std::endl;
      return failure("open_failed");
    }
    return {};
  }
};

// The absolute form of `path` against the working folder, or none.
std::optional<fs::path> absolute_path(const fs::path& path) {
  // The error_code overload reports a failure, such as a working folder that was removed, without
  // throwing. With "/work" as the working folder, "a.txt" becomes "/work/a.txt"; symbolic links
  // are not resolved.
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // "/work/folder/" names the folder itself.
  while (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

// stat follows symbolic links, so a link whose target is gone counts as missing, as does a path
// inside a folder this process may not search.
bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs the cheap checks on size, bytes and scheme first and leaves the full syntax check to GLib
// at the end.
bool allowed_url(std::string_view url) {
  if (url.empty() || url.size() > kOpenUrlMaxBytes) return false;
  for (unsigned char c : url) {
    // 0x20 and below covers the space and the control characters, and 0x7f is DEL. Reading bytes
    // as unsigned keeps those from 0x80 up from looking negative and being refused here.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  static constexpr std::array<std::string_view, 5> kSchemes = {"http", "https", "mailto", "tel", "file"};
  const std::string scheme = opener_lower_ascii(url.substr(0, colon));
  bool known = false;
  for (auto s : kSchemes) known = known || scheme == s;
  if (!known) return false;
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (rest.size() <= 2 || rest.substr(0, 2) != "//" || rest[2] == '/') return false;
  } else if (scheme == "file") {
    if (rest.substr(0, 2) != "//") return false;
  } else if (rest.empty()) {
    return false;
  }
  // GLib needs a null-terminated string, which a string_view does not promise. The byte loop has
  // already ruled out a NUL that would cut the copy short.
  const std::string text(url);
  return g_uri_is_valid(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
}

}  // namespace

std::shared_ptr<OpenerBackend> make_desktop_opener_backend() { return std::make_shared<DesktopOpenerBackend>(); }

std::optional<std::string> file_uri(const fs::path& absolute_path) {
  if (!absolute_path.is_absolute()) return std::nullopt;
  gchar* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string out(uri);
  g_free(uri);
  return out;
}

Status open_url(OpenerBackend& opener, std::string_view url) {
  if (!allowed_url(url)) return failure("invalid_input");
  return opener.launch_uri(std::string(url));
}

Status open_path(OpenerBackend& opener, const fs::path& path) {
  if (path.empty()) return failure("invalid_input");
  auto abs = absolute_path(path);
  if (!abs || !path_exists(*abs)) return failure("open_failed");
  auto uri = file_uri(*abs);
  if (!uri) return failure("open_failed");
  return opener.launch_uri(*uri);
}

Status open_with(OpenerBackend& opener, const fs::path& path, std::string_view application) {
  if (path.empty() || application.empty()) return failure("invalid_input");
  auto abs = absolute_path(path);
  if (!abs || !path_exists(*abs)) return failure("open_failed");
  // Because the path is absolute it starts with "/", so the program cannot mistake a file named
  // "-x" for an option.
  return opener.launch_program(std::vector<std::string>{std::string(application), abs->string()});
}

Result<RevealOutcome> reveal_in_file_manager(OpenerBackend& opener, const fs::path& path) {
  if (path.empty()) return failure("invalid_input");
  auto abs = absolute_path(path);
  if (!abs) return failure("open_failed");
  auto uri = file_uri(*abs);
  if (!uri) return failure("open_failed");
  // Any failure of show_item leads to the fallback, not only a missing file manager. For
  // "/work/a.txt" the fallback opens "/work".
  if (opener.show_item(*uri).ok()) return RevealOutcome::selected;
  fs::path folder = abs->parent_path();
  if (folder.empty()) folder = "/";
  auto folder_uri = file_uri(folder);
  if (!folder_uri || !opener.launch_uri(*folder_uri).ok()) return failure("open_failed");
  return RevealOutcome::opened_folder;
}

Status RecordingOpenerBackend::record(std::string kind, std::string line) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so a test also sees the calls that were made to fail.
  calls_.push_back(kind + " " + line);
  for (const auto& f : failing_) {
    if (f == kind) return failure("open_failed");
  }
  return {};
}

Status RecordingOpenerBackend::launch_uri(const std::string& uri) { return record("uri", uri); }

Status RecordingOpenerBackend::launch_program(const std::vector<std::string>& argv) {
  std::string line;
  // {"viewer", "/work/a.txt"} is recorded as "program viewer /work/a.txt". An argument that itself
  // contains a space can't be told apart from two.
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  return record("program", line);
}

Status RecordingOpenerBackend::show_item(const std::string& uri) { return record("show", uri); }

Status RecordingOpenerBackend::launch_desktop_app(const std::string& desktop_id, const std::string& uri) {
  return record("app", desktop_id + " " + uri);
}

std::vector<std::string> RecordingOpenerBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The kind keeps failing for the rest of the object's life, as nothing removes it from the list.
void RecordingOpenerBackend::fail(std::string kind) {
  std::lock_guard lock(mutex_);
  failing_.push_back(std::move(kind));
}

}  // namespace kelvo::desktop
