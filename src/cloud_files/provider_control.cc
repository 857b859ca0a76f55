#include "cloud_files/provider_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "base/url_encoding.h"
#include "cloud_files/seed_manifest.h"
#include "os/folders/known_folders.h"
#include "os/process/program_argv.h"
#include "os/process/starter_pid.h"

extern char** environ;

namespace kelvo::cloud_files {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "[windows_cloud_files] ";
constexpr std::string_view kProviderName = "kelvo-cloud-files";
constexpr uint64_t kBookmarksMaxBytes = 1048576;

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string system_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

IoResult<pid_t> spawn(const fs::path& program, std::string_view word) {
  const std::string path = program.string();
  const std::string arg(word);
  std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  // The provider runs as the leader of a process group of its own, with no signal
  // blocked, so that ending it ends whatever it started too.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // It keeps its own log (CloudFiles/provider.log): its standard streams are not ours,
  // so a command's answer on our standard error stays the answer alone.
  posix_spawn_file_actions_t streams;
  ::posix_spawn_file_actions_init(&streams);
  ::posix_spawn_file_actions_addopen(&streams, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&streams, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&streams, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours is handed on: a descriptor the provider kept open (a pipe a
  // reader waits on, a lock, a log) would outlive us with it.
  ::posix_spawn_file_actions_addclosefrom_np(&streams, STDERR_FILENO + 1);
  // The provider follows us by our pid, also when we end before it has started.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(kStarterPidVariable) || (*e)[kStarterPidVariable.size()] != '=')
      env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(kStarterPidVariable) + "=" + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &streams, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&streams);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return failure(IoError::with_message(IoErrorKind::other, system_text(rc)));
  return pid;
}

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for `pid` at most `limit`: its wait status, or none when it still runs then.
// The wait is on the process's pidfd (poll), never a loop of sleeps.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() >= 0) {
    pollfd p{pidfd.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (rc > 0) break;
      if (rc == 0) return std::nullopt;
      if (errno != EINTR) break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Whether `pid` has ended within `limit`, leaving it unreaped (so its process group
// stays its own until the wait). Without a pidfd, false.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return false;
  pollfd p{pidfd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// Ends `pid` and its process group: SIGTERM, then after `grace` (or once the leader has
// ended) SIGKILL to what is left of the group, and reaps the leader.
void end_child(pid_t pid, std::chrono::milliseconds grace) {
  (void)::kill(-pid, SIGTERM);
  (void)ended_within(pid, grace);
  (void)::kill(-pid, SIGKILL);
  (void)wait_for(pid, std::chrono::hours(1));
}

// Runs `argv` (looked up on PATH) with no streams of ours and waits for it; its exit
// code, or -1 when it could not be run or waited for.
int run_command(const std::vector<std::string>& argv_text) {
  const ProgramArgv argv(argv_text);
  posix_spawn_file_actions_t streams;
  ::posix_spawn_file_actions_init(&streams);
  ::posix_spawn_file_actions_addopen(&streams, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&streams, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&streams, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&streams, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv.program(), &streams, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&streams);
  if (rc != 0) return -1;
  const std::optional<int> status = wait_for(pid, std::chrono::seconds(30));
  if (!status) {
    (void)::kill(pid, SIGKILL);
    (void)wait_for(pid, std::chrono::hours(1));
    return -1;
  }
  return *status < 0 ? -1 : status_code(*status);
}

// Whether `path` is a mount whose file system has gone ("Transport endpoint is not
// connected").
bool is_dead_mount(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
}

// Waits up to `delay` for `wake` to be written; true when it was (the wait ends early).
bool woken_within(int wake, std::chrono::milliseconds delay) {
  pollfd p{wake, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

}  // namespace

std::optional<fs::path> cloud_files_provider_path() {
  if (const char* named = std::getenv("KELVO_CF_PROVIDER"); named && *named) {
    if (is_file(named)) return fs::path(named);
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  const fs::path beside = self.parent_path() / kProviderName;
  if (is_file(beside)) return beside;
  const fs::path resources = self.parent_path() / "resources" / kProviderName;
  if (is_file(resources)) return resources;
  return std::nullopt;
}

ProviderRun run_provider(const fs::path& provider, std::string_view word, std::chrono::milliseconds limit) {
  ProviderRun run;
  auto pid = spawn(provider, word);
  if (!pid.ok()) {
    run.system_error = pid.error().message;
    return run;
  }
  std::optional<int> status = wait_for(*pid, limit);
  if (!status) {
    (void)::kill(-*pid, SIGKILL);
    status = wait_for(*pid, std::chrono::hours(1));
    run.system_error = "timed out after " + std::to_string(limit.count() / 1000) + " s";
    return run;
  }
  if (*status < 0) {
    run.system_error = system_text(errno);
    return run;
  }
  run.exit_code = status_code(*status);
  return run;
}

ProviderControl::ProviderControl(Options options) : options_(std::move(options)) {}

ProviderControl::~ProviderControl() {
  stop_watcher();
  std::lock_guard lock(child_mutex_);
  if (child_ > 0) end_child(child_, kProviderStopGrace);
  child_ = -1;
}

pid_t ProviderControl::child_pid() const {
  std::lock_guard lock(child_mutex_);
  return child_;
}

void ProviderControl::start_watcher(const fs::path& program) {
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) {
    say("provider watch not started " + system_text(errno));
    return;
  }
  watcher_ = std::thread([this, program] { watch(program); });
}

void ProviderControl::stop_watcher() {
  if (!watcher_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  watcher_.join();
  wake_ = UniqueFd();
}

void ProviderControl::watch(fs::path program) {
  const fs::path sync_root = options_.cloud_files_root / "CloudFiles" / "SyncRoot";
  std::chrono::milliseconds delay = kProviderRestartFirstDelay;
  auto started = std::chrono::steady_clock::now();
  uint64_t starts = 1;
  while (true) {
    const pid_t child = child_pid();
    if (child <= 0) return;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (!pidfd.valid()) {
      say("provider watch ended " + system_text(errno));
      return;
    }
    pollfd p[2] = {{wake_.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p[0].revents & POLLIN)) return;  // asked to end (or no way to wait)
    if (!(p[1].revents & POLLIN)) continue;
    // The child ended without being asked to: reaped here, under the lock, so that
    // nothing else takes its pid for it meanwhile. What it started (its mount's
    // unmount helper) is left to end by itself.
    int status = 0;
    {
      std::lock_guard lock(child_mutex_);
      if (child_ != child) continue;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      child_ = -1;
    }
    say("provider ended unasked exit=" + std::to_string(status_code(status)));
    if (std::chrono::steady_clock::now() - started >= kProviderSteadyRun) delay = kProviderRestartFirstDelay;
    while (true) {
      if (woken_within(wake_.get(), delay)) return;
      if (is_dead_mount(sync_root)) {
        const bool cleared = run_command({"fusermount3", "-u", sync_root.string()}) == 0 ||
                             run_command({"fusermount3", "-u", "-z", sync_root.string()}) == 0;
        say(cleared ? "dead mount cleared" : "dead mount not cleared");
      }
      auto again = spawn(program, "connect");
      ++starts;
      const std::chrono::milliseconds waited = delay;
      delay = std::min<std::chrono::milliseconds>(delay * 2, kProviderRestartMostDelay);
      if (!again.ok()) {
        say("connect spawn failed " + again.error().message + " start=" + std::to_string(starts));
        continue;
      }
      {
        std::lock_guard lock(child_mutex_);
        child_ = *again;
      }
      started = std::chrono::steady_clock::now();
      say("provider started again start=" + std::to_string(starts) + " after_ms=" + std::to_string(waited.count()));
      break;
    }
  }
}

void ProviderControl::say(const std::string& line) const {
  const std::string text = std::string(kPrefix) + line;
  if (options_.log) {
    options_.log(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

std::optional<fs::path> ProviderControl::provider() const {
  return options_.find_provider ? options_.find_provider() : cloud_files_provider_path();
}

bool ProviderControl::connected() const {
  std::lock_guard lock(child_mutex_);
  return child_ > 0;
}

void ProviderControl::start(const fs::path& data_root) {
  stop_watcher();
  const uint64_t lines = cloud_files_write_seed_manifest(data_root, options_.cloud_files_root);
  say("seed manifest files=" + std::to_string(lines));
  const std::optional<fs::path> program = provider();
  if (!program) {
    say("provider exe not found");
    return;
  }
  (void)run_provider(*program, "unregister");
  const ProviderRun registered = run_provider(*program, "register");
  if (registered.system_error) {
    say("register failed " + *registered.system_error);
    return;
  }
  if (registered.exit_code != 0) {
    say("register exit " + std::to_string(registered.exit_code));
    return;
  }
  (void)run_provider(*program, "seed");
  auto child = spawn(*program, "connect");
  if (!child.ok()) {
    say("connect spawn failed " + child.error().message);
    return;
  }
  pid_t earlier = -1;
  {
    std::lock_guard lock(child_mutex_);
    earlier = child_;
    child_ = *child;
  }
  if (earlier > 0) end_child(earlier, std::chrono::milliseconds(0));
  say("provider connected");
  start_watcher(*program);
}

void ProviderControl::reseed(const fs::path& data_root) const {
  const uint64_t lines = cloud_files_write_seed_manifest(data_root, options_.cloud_files_root);
  say("seed manifest files=" + std::to_string(lines));
  const std::optional<fs::path> program = provider();
  if (!program) return;
  const ProviderRun seeded = run_provider(*program, "seed");
  if (seeded.system_error) say("seed failed " + *seeded.system_error);
}

void ProviderControl::stop() {
  stop_watcher();
  pid_t child = -1;
  {
    std::lock_guard lock(child_mutex_);
    child = child_;
    child_ = -1;
  }
  if (child > 0) end_child(child, kProviderStopGrace);
  const std::optional<fs::path> program = provider();
  if (!program) return;
  (void)run_provider(*program, "unregister");
}

void ProviderControl::after_listing(const fs::path& root, const Drive&, PlaceholderDriveStep step) const {
  reseed(root);
  if (step != PlaceholderDriveStep::pin_and_reseed) return;
  const fs::path bookmarks = options_.bookmarks_file ? *options_.bookmarks_file : gtk_bookmarks_path();
  (void)pin_sync_root_bookmark(bookmarks, options_.cloud_files_root / "CloudFiles" / "SyncRoot");
}

fs::path gtk_bookmarks_path() { return user_config_dir() / "gtk-3.0" / "bookmarks"; }

bool pin_sync_root_bookmark(const fs::path& bookmarks_file, const fs::path& sync_root) {
  std::string uri = "file://";
  for (const auto& part : sync_root.lexically_normal()) {
    const std::string text = part.string();
    if (text == "/" || text.empty()) continue;
    uri += '/';
    uri += url_path_segment_encode(text);
  }
  std::string text;
  struct stat st {};
  if (::lstat(bookmarks_file.c_str(), &st) == 0) {
    auto read = read_file_capped_at(bookmarks_file, kBookmarksMaxBytes);
    if (!read.ok()) return false;
    text = std::move(read).value();
  } else if (errno != ENOENT) {
    return false;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line == uri || line.starts_with(uri + " ")) return true;
    start = end + 1;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += uri + " KELVO\n";
  if (text.size() > kBookmarksMaxBytes) return false;
  // The file manager's bookmarks are the desktop's file, not the program's own.
  return write_file_atomic_at(bookmarks_file, text, Durability::now, 0644).ok();
}

}  // namespace kelvo::cloud_files
