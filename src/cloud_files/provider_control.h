// Control of the placeholder drive's provider program, kelvo-cloud-files: finding it,
// running it once per command word, keeping one "connect" instance running for the
// program's life, and the placeholder drive's part of a WebDAV mount (the reseed and
// the Quick Access bookmark).
//
// A run starts the provider with exactly one argument, the word (posix_spawn, argv,
// the environment and standard streams of this process) and waits for it at most
// 120 s; one that runs longer is killed. "connect" is not waited for: it stays as the
// one child until stop() ends it (SIGTERM, at most 5 s, then SIGKILL) and runs
// "unregister". Nothing here fails its caller; every failure is one line on the log
// with the prefix "[windows_cloud_files] ".
//
// While a "connect" child is kept, one watcher thread waits on it: a child that ends
// without being asked to (a crash, a kill) is reaped, its end logged, a mount it left
// dead at the sync root ("Transport endpoint is not connected") cleared with
// "fusermount3 -u" (then "-u -z"), and "connect" started again after a back-off of
// 1 s doubling to at most 60 s (back to 1 s once a child has run 60 s), each start
// logged. stop() and the destructor end the watcher before they end the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"
#include "drives/placeholder_drive_hook.h"

namespace kelvo::cloud_files {

inline constexpr std::chrono::seconds kProviderRunLimit{120};
inline constexpr std::chrono::seconds kProviderStopGrace{5};
inline constexpr std::chrono::seconds kProviderRestartFirstDelay{1};
inline constexpr std::chrono::seconds kProviderRestartMostDelay{60};
// A child that ran this long before it ended starts the back-off anew.
inline constexpr std::chrono::seconds kProviderSteadyRun{60};

// The provider program: KELVO_CF_PROVIDER when it names an existing file that is not a
// folder; else "kelvo-cloud-files" beside the running program; else in the
// "resources" folder beside it; else none. Looked up on every call.
std::optional<std::filesystem::path> cloud_files_provider_path();

// How one run ended.
struct ProviderRun {
  std::optional<std::string> system_error;  // it could not be started or waited for
  int exit_code = 0;                        // else its exit code (128 + signal when a signal ended it)
};

// Runs `provider` with `word` and waits at most `limit` (then kills it).
ProviderRun run_provider(const std::filesystem::path& provider, std::string_view word,
                         std::chrono::milliseconds limit = kProviderRunLimit);

class ProviderControl final : public PlaceholderDrive {
 public:
  struct Options {
    std::filesystem::path cloud_files_root;
    // Finds the provider program; unset: cloud_files_provider_path.
    std::function<std::optional<std::filesystem::path>()> find_provider;
    // Where the lines go; unset: standard error.
    std::function<void(std::string_view)> log;
    // The bookmarks file of the file manager; unset: $XDG_CONFIG_HOME/gtk-3.0/bookmarks.
    std::optional<std::filesystem::path> bookmarks_file;
  };
  explicit ProviderControl(Options options);
  ~ProviderControl() override;
  ProviderControl(const ProviderControl&) = delete;
  ProviderControl& operator=(const ProviderControl&) = delete;

  // Start-up: writes the seed manifest of `data_root` and logs its line count; without
  // a provider logs "provider exe not found" and stops; runs "unregister" (outcome
  // ignored), "register" (a failure logs "register failed <error>" or "register exit
  // <code>" and stops), "seed" (ignored), then starts "connect" ("connect spawn failed
  // <error>", else "provider connected"), replacing a child already kept.
  void start(const std::filesystem::path& data_root);

  // Rewrites the manifest, logs its count, and runs "seed" when there is a provider
  // ("seed failed <error>" when it cannot be run).
  void reseed(const std::filesystem::path& data_root) const;

  // The end of the program: the "connect" child is asked to end (SIGTERM), killed
  // after 5 s, and waited for; then "unregister" runs. Once; later calls do nothing
  // more than run "unregister" again when there was a child.
  void stop();

  // The mount's steps: a reseed, and after the shallow listing also the bookmark.
  void after_listing(const std::filesystem::path& root, const Drive& drive, PlaceholderDriveStep step) const override;

  // Whether a "connect" child is kept (tests).
  bool connected() const;
  // The kept "connect" child's pid, -1 when none (tests).
  pid_t child_pid() const;

 private:
  void say(const std::string& line) const;
  std::optional<std::filesystem::path> provider() const;

  // The watcher's loop (see above), starting `program` "connect" again when needed.
  void watch(std::filesystem::path program);
  void start_watcher(const std::filesystem::path& program);
  // Ends the watcher and waits for it; the child stays as it is.
  void stop_watcher();

  Options options_;
  mutable std::mutex child_mutex_;  // guards child_; a leaf, never held while a run waits
  pid_t child_ = -1;
  std::thread watcher_;
  UniqueFd wake_;  // an eventfd: written to end the watcher
};

// The file manager's bookmarks file: $XDG_CONFIG_HOME (default ~/.config)/gtk-3.0/bookmarks.
std::filesystem::path gtk_bookmarks_path();

// Adds the line "file://<sync root, percent-encoded> KELVO" to the bookmarks file once
// (not when a line already names that folder), written atomically (temporary file,
// sync, rename). A file over 1 MiB, or one that is not a regular file, is left as it
// is and the bookmark not added. Returns whether the line is in the file afterwards.
bool pin_sync_root_bookmark(const std::filesystem::path& bookmarks_file, const std::filesystem::path& sync_root);

}  // namespace kelvo::cloud_files
