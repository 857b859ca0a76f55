// Noticing clients' answers to share links: one pass lists the user's links, reads
// the detail of each that has a response, records the responses not seen before in
// the preferences (clientShareSeenResponseIds, the newest 200; the first pass of an
// installation only records, so old answers stay silent) and announces each new one
// with a desktop notification and the event "client-share:response". The watch task
// runs a pass 8 s after it starts and then 30 s after each pass ends, never two at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_state.h"

namespace kelvo::collab {

inline constexpr std::string_view kClientShareResponseEvent = "client-share:response";
inline constexpr std::string_view kClientShareNotificationTitle = "클라이언트 답장";
inline constexpr size_t kMaxRememberedResponseIds = 200;
inline constexpr size_t kMaxWatchedLinks = 100;
inline constexpr std::chrono::minutes kWatchPassTimeBudget{5};
inline constexpr std::chrono::seconds kWatchFirstDelay{8};
inline constexpr std::chrono::seconds kWatchPeriod{30};

// The payload of "client-share:response".
struct ClientShareResponseEvent {
  std::string share_id;
  std::string stable_file_id;
  std::string cloud_version_id;
  std::optional<std::string> file_display_name;
  std::string decision;
  std::optional<std::string> comment;
  std::optional<std::string> respondent_label;
  std::string responded_at;
  std::string response_id;
};

std::string client_share_response_event_to_json(const ClientShareResponseEvent& event);

// "<name or 공유 파일> · <수정 요청|승인>[ · <respondent>]".
std::string client_share_notification_body(const ClientShareResponseEvent& event);

// `ids` with `id` (trimmed; blank adds nothing) moved to the end, its equals removed,
// and the oldest dropped beyond 200.
void remember_response_id(std::vector<std::string>& ids, std::string_view id);

// What a pass did (for tests; the watch ignores it).
struct PollOutcome {
  bool listed = false;
  size_t calls = 0;  // share requests made, list and details
  std::vector<ClientShareResponseEvent> announced;
};

// One pass. It reports nothing: every failure ends it or skips a link quietly. At most
// one list call and 100 detail calls; no detail call starts after five minutes or
// once `stop` is set. The preferences are changed in one load-change-save under their
// lock (a concurrent write is kept; an id another pass recorded meanwhile is not
// announced twice).
PollOutcome client_share_response_poll(const AppState& state, const std::atomic<bool>* stop = nullptr);

// The background watch, owned by setup; the destructor stops and joins it.
class ClientShareResponseWatch {
 public:
  explicit ClientShareResponseWatch(std::shared_ptr<AppState> state,
                                    std::chrono::milliseconds first_delay = kWatchFirstDelay,
                                    std::chrono::milliseconds period = kWatchPeriod);
  ~ClientShareResponseWatch();
  ClientShareResponseWatch(const ClientShareResponseWatch&) = delete;
  ClientShareResponseWatch& operator=(const ClientShareResponseWatch&) = delete;

  // Ends the watch (a pass in progress stops before its next request) and joins it.
  // Idempotent.
  void stop();
  // Passes finished so far.
  uint64_t passes() const { return passes_.load(); }
  // Waits until at least `count` passes have finished, at most `timeout`; whether they have.
  bool wait_for_passes(uint64_t count, std::chrono::milliseconds timeout);

 private:
  void run(std::chrono::milliseconds first_delay, std::chrono::milliseconds period);
  bool wait(std::chrono::milliseconds duration);

  std::shared_ptr<AppState> state_;
  std::mutex mutex_;  // innermost; guards the wait
  std::condition_variable wake_;
  std::condition_variable passed_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> passes_{0};
  std::thread thread_;
};

}  // namespace kelvo::collab
