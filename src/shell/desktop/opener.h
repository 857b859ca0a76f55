// Opening addresses, files and folders with the desktop's handlers.
//
// open_url and open_path hand the item to the default handler of its scheme or file
// type (GIO, which reads the desktop's mimeapps.list and .desktop entries); open_with
// starts a chosen program with the file as its single argument (an argv, never a
// shell); reveal_in_file_manager asks the file manager to show an item selected
// (org.freedesktop.FileManager1.ShowItems on the session bus) and otherwise opens its
// folder. Each returns once the handler was started; what the handler does later is
// not followed.
//
// The checks (allowed schemes, existing files) are made here; the launching goes
// through the back end each call is handed (a DesktopApp's is services().opener), so
// tests can record calls instead. Every function may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo::desktop {

// The longest address open_url takes.
inline constexpr size_t kOpenUrlMaxBytes = 65536;

enum class RevealOutcome {
  selected,       // the file manager shows the item selected
  opened_folder,  // no file manager answered: the item's folder was opened instead
};

class OpenerBackend {
 public:
  virtual ~OpenerBackend() = default;
  // Starts the default handler of `uri` (checked: an allowed scheme, or a file:// URI).
  virtual Status launch_uri(const std::string& uri) = 0;
  // Starts `argv` (argv[0] a program name looked up on PATH, or a path).
  virtual Status launch_program(const std::vector<std::string>& argv) = 0;
  // Asks the file manager to show the item of the file:// URI `uri` selected; an error
  // when none answers.
  virtual Status show_item(const std::string& uri) = 0;
  // Starts the application of the installed desktop entry `desktop_id` with the
  // file:// URI `uri` (GIO turns the entry's Exec line into an argv; no shell runs).
  virtual Status launch_desktop_app(const std::string& desktop_id, const std::string& uri) = 0;
};

// Opens `url` with its default handler. Only http, https, mailto, tel and file URLs
// (scheme in any case) are opened; any other text, a URL with control characters or
// spaces, or one over kOpenUrlMaxBytes is "invalid_input". Errors of the launch:
// "open_failed".
Status open_url(OpenerBackend& opener, std::string_view url);

// Opens the file or folder at `path` (made absolute against the working folder) with
// its default handler, as a file:// URI. A path that does not exist: "open_failed"
// without starting anything; an empty path: "invalid_input".
Status open_path(OpenerBackend& opener, const std::filesystem::path& path);

// Starts `application` (a program name looked up on PATH, or a path) with the path of
// the existing file or folder `path` (made absolute) as its one argument. Errors:
// "invalid_input" for an empty path or application, "open_failed" for a missing path
// or a program that cannot be started.
Status open_with(OpenerBackend& opener, const std::filesystem::path& path, std::string_view application);

// Shows `path` (made absolute; it need not exist) selected in the file manager, or,
// when no file manager answers, opens its parent folder. Errors: "invalid_input" for an
// empty path, "open_failed" when neither works.
Result<RevealOutcome> reveal_in_file_manager(OpenerBackend& opener, const std::filesystem::path& path);

// The file:// URI of an absolute path, or none (a relative path, a NUL byte).
std::optional<std::string> file_uri(const std::filesystem::path& absolute_path);

// The desktop's back end: GIO for default handlers, posix_spawn for chosen programs,
// GDBus for the file manager. Thread-safe.
std::shared_ptr<OpenerBackend> make_desktop_opener_backend();

// A back end that starts nothing and records every call as a line: "uri <uri>",
// "program <argv joined by one space>", "show <uri>" or "app <desktop id> <uri>", for
// tests. Calls of a kind listed in `failing` fail with "open_failed" (after being
// recorded).
class RecordingOpenerBackend : public OpenerBackend {
 public:
  Status launch_uri(const std::string& uri) override;
  Status launch_program(const std::vector<std::string>& argv) override;
  Status show_item(const std::string& uri) override;
  Status launch_desktop_app(const std::string& desktop_id, const std::string& uri) override;

  std::vector<std::string> calls() const;
  // "uri", "program", "show" or "app".
  void fail(std::string kind);

 private:
  Status record(std::string kind, std::string line);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> failing_;
};

}  // namespace kelvo::desktop
