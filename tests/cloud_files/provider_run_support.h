// The placeholder drive run whole for a test: kelvon's provider control starting the
// real provider on this test's private home beside the shared Apache server, with the
// provider control's lines kept for failure messages.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_files/provider_control.h"
#include "os/folders/known_folders.h"
#include "queue_entries_support.h"

namespace kelvo::cloud_files {

class ProviderRunTest : public QueueEntriesTest {
 protected:
  ProviderControl::Options control_options() {
    ProviderControl::Options o;
    o.cloud_files_root = cloud_files_data_root();
    o.find_provider = [] { return std::optional<std::filesystem::path>(KELVO_CF_PROVIDER_PATH); };
    o.log = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    };
    o.bookmarks_file = cf_.path() / "bookmarks";
    return o;
  }
  std::string lines() {
    std::lock_guard lock(lines_mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kelvo::cloud_files
