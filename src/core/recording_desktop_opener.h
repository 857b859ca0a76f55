// A desktop opener that starts nothing: it records each call as the argument vector
// the desktop would be handed, for tests and for kelvo-invoke, where no desktop runs.
//
//   open_path(p)                 -> {"open", p}
//   open_with_desktop_id(p, id)  -> {"open-with", id, p}
//   reveal(p)                    -> {"reveal", p}
//   open_address(url)            -> {"open-address", url}
//   open_figma_link(link)        -> {"open-figma-link", link}
//
// The applications it lists are the ones given with add_app, by lower-case extension.
// Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop_opener.h"

namespace kelvo {

class RecordingDesktopOpener : public DesktopOpener {
 public:
  Status open_path(const std::filesystem::path& path) override;
  Status open_with_desktop_id(const std::filesystem::path& path, const std::string& desktop_id) override;
  Result<bool> reveal(const std::filesystem::path& path) override;
  Status open_address(const std::string& url) override;
  Status open_figma_link(const std::string& link) override;
  std::optional<DesktopApplication> default_app_for(const std::filesystem::path& file_name) override;
  std::vector<DesktopApplication> apps_for(const std::filesystem::path& file_name) override;

  // Lists `app` for files ending in "." + `extension` (any case); the first one added
  // for an extension is its default.
  void add_app(const std::string& extension, DesktopApplication app);
  // Makes every later start (open and open-with) fail with "open_failed" after it was
  // recorded.
  void fail_starts();
  // Called with each recorded vector as it is recorded (kelvo-invoke prints it).
  void on_call(std::function<void(const std::vector<std::string>&)> listener);
  // The recorded calls, oldest first.
  std::vector<std::vector<std::string>> calls() const;

 private:
  Status record(std::vector<std::string> argv, bool start);
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  std::map<std::string, std::vector<DesktopApplication>> apps_;
  std::function<void(const std::vector<std::string>&)> listener_;
  bool fail_starts_ = false;
};

}  // namespace kelvo
