// The thread that keeps the history location's availability up to date: a refresh
// every 30 s, and every 5 s for six passes after the location was lost.
#pragma once

#include <filesystem>
#include <memory>

#include "core/services.h"

namespace kelvo::history {

class HistoryFolderMonitor {
 public:
  HistoryFolderMonitor(std::filesystem::path data_root, std::shared_ptr<const Services> services);

  // One pass: waits on the services' clock (5 s while fast polls remain after a loss,
  // else 30 s), then refreshes (history_folder_refresh). A pass that sees the location
  // go from available to unavailable arms six fast polls.
  void pass();

 private:
  std::filesystem::path data_root_;
  std::shared_ptr<const Services> services_;
  int fast_polls_ = 0;
};

// Starts the monitor on a thread of its own that runs its passes for the life of the
// process. Setup calls it once.
void start_history_folder_monitor(const std::filesystem::path& data_root, std::shared_ptr<const Services> services);

}  // namespace kelvo::history
