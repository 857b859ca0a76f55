/*
 * Polls the history location by calling `history_folder_refresh` after each wait, on a detached
 * thread that owns its monitor. The wait shortens for a while after a loss.
 */
#include "history/location/history_folder_monitor.h"

#include <thread>

#include "history/location/history_folder_config.h"

namespace kelvo::history {

namespace {

constexpr std::chrono::milliseconds kSlowPoll{30000};
constexpr std::chrono::milliseconds kFastPoll{5000};
constexpr int kFastPollsAfterLoss = 6;

bool is_unavailable(const HistoryFolderAvailability& a) { return std::holds_alternative<HistoryFolderUnavailable>(a); }
bool is_available(const HistoryFolderAvailability& a) { return std::holds_alternative<HistoryFolderAvailable>(a); }

}  // namespace

HistoryFolderMonitor::HistoryFolderMonitor(std::filesystem::path data_root, std::shared_ptr<const Services> services)
    : data_root_(std::move(data_root)), services_(std::move(services)) {}

void HistoryFolderMonitor::pass() {
  if (is_unavailable(history_folder_availability())) {
    // Six fast polls cover the first 30 s of a loss; after them the wait is 30 s again.
    services_->clock->sleep_for(fast_polls_ > 0 ? kFastPoll : kSlowPoll);
    if (fast_polls_ > 0) --fast_polls_;
    history_folder_refresh(data_root_, *services_);
    return;
  }
  services_->clock->sleep_for(kSlowPoll);
  // Read after the wait, so a loss that another caller's refresh published meanwhile does not arm
  // the fast polls.
  bool was_available = is_available(history_folder_availability());
  history_folder_refresh(data_root_, *services_);
  if (was_available && is_unavailable(history_folder_availability())) fast_polls_ = kFastPollsAfterLoss;
}

void start_history_folder_monitor(const std::filesystem::path& data_root, std::shared_ptr<const Services> services) {
  // `mutable` because `pass` counts down `fast_polls_` in the captured monitor.
  std::thread([monitor = HistoryFolderMonitor(data_root, std::move(services))]() mutable {
    for (;;) monitor.pass();
  }).detach();
}

}  // namespace kelvo::history
