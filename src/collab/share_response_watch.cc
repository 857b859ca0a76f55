/*
 * Polls the share links for client responses and announces the new ones from a background thread.
 * A pass makes sure a token exists, lists links, reads details and collects candidates in memory,
 * then settles in a single preferences update which of them are new. Notifications and events go
 * out only after that update, so the remembered ids decide what is announced. The thread
 * alternates passes with waits that a stop can interrupt, and the mutex ties the stop flag and the
 * pass counter to their condition variables.
 */
#include "collab/share_response_watch.h"

#include <algorithm>

#include "base/record_kit/record_io.h"
#include "cloud/cloud_errors.h"
#include "collab/share_links.h"
#include "collab/share_session.h"
#include "desktop_shell/desktop_notifier.h"
#include "settings/app_preferences.h"

namespace kelvo::kit {

template <>
struct RecordSpec<collab::ClientShareResponseEvent> {
  using R = collab::ClientShareResponseEvent;
  static constexpr std::string_view name = "ClientShareResponseEvent";
  static constexpr auto fields = std::tuple{
      field("shareId", &R::share_id),
      field("stableFileId", &R::stable_file_id),
      field("cloudVersionId", &R::cloud_version_id),
      field("fileDisplayName", &R::file_display_name),
      field("decision", &R::decision),
      field("comment", &R::comment),
      field("respondentLabel", &R::respondent_label),
      field("respondedAt", &R::responded_at),
      field("responseId", &R::response_id),
  };
};

}  // namespace kelvo::kit

namespace kelvo::collab {

namespace {

// Trims the stored ids but not the one asked for, so callers must pass a trimmed id: a stored " r1
// " matches "r1", whereas asking for " r1 " matches nothing.
bool response_seen(const std::vector<std::string>& ids, std::string_view id) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& e) { return cloud::trimmed(e) == id; });
}

// A response picked up by the running pass and not yet recorded. Keeping the id apart from the
// event lets an id be remembered without being announced.
struct Found {
  std::string response_id;
  std::optional<ClientShareResponseEvent> event;  // none on the first pass
};

}  // namespace

std::string client_share_response_event_to_json(const ClientShareResponseEvent& event) {
  return kit::to_json_compact(event);
}

// With the name "plan.pdf", the decision "changes_requested" and the respondent " Client A " this
// gives "plan.pdf · 수정 요청 · Client A". Any other decision reads as approval, which holds because
// the poll lets just the two known decisions through. A blank respondent adds no trailing
// separator.
std::string client_share_notification_body(const ClientShareResponseEvent& e) {
  std::string body = e.file_display_name ? cloud::trimmed(*e.file_display_name) : std::string("공유 파일");
  body += " · ";
  body += e.decision == "changes_requested" ? "수정 요청" : "승인";
  if (e.respondent_label) {
    const std::string who = cloud::trimmed(*e.respondent_label);
    if (!who.empty()) body += " · " + who;
  }
  return body;
}

void remember_response_id(std::vector<std::string>& ids, std::string_view id) {
  const std::string t = cloud::trimmed(id);
  if (t.empty()) return;
  // Removing equals before appending makes a repeated id the newest instead of a duplicate: {"a",
  // "b", "a "} with "a" becomes {"b", "a"}.
  std::erase_if(ids, [&](const std::string& e) { return cloud::trimmed(e) == t; });
  ids.push_back(t);
  // The size test must come first, since stepping back 200 from the end of a shorter vector would
  // be invalid. With 201 ids exactly the first is dropped.
  if (ids.size() > kMaxRememberedResponseIds) ids.erase(ids.begin(), ids.end() - kMaxRememberedResponseIds);
}

PollOutcome client_share_response_poll(const AppState& state, const std::atomic<bool>* stop) {
  PollOutcome outcome;
  // A null flag means the pass cannot be stopped from outside.
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  const auto started = state.services->clock->steady_now();
  // The outcome of this attempt is not returned, so the token is tested again on the next line
  // before anything is requested.
  client_share_ensure_session(state);
  if (!client_share_token_usable(state) || stopped()) return outcome;

  // Counted before the request, so a failed call is included.
  outcome.calls += 1;
  auto listed = list_client_share_links(state, std::nullopt, static_cast<uint32_t>(kMaxWatchedLinks), std::nullopt);
  if (!listed.ok()) return outcome;
  outcome.listed = true;

  // A snapshot used to skip known responses cheaply. It may be outdated by the time the pass ends,
  // which is why the update below checks the ids again.
  const AppPreferences before = app_preferences_load(state.root);
  const bool bootstrapped = before.client_share.response_watch_bootstrapped;
  std::vector<Found> found;
  size_t examined = 0;
  // Links without a response count towards the limit as well, and the limit holds even if the
  // service returns more items than requested.
  for (const auto& link : listed->items) {
    if (examined >= kMaxWatchedLinks) break;
    ++examined;
    if (!link.has_response) continue;
    // Leaves the loop rather than the function, so responses already found are still recorded and
    // announced.
    if (stopped() || state.services->clock->steady_now() - started >= kWatchPassTimeBudget) break;
    outcome.calls += 1;
    auto detail = get_client_share_link_detail(state, link.share_id);
    // A link skipped here or for an unknown decision is not remembered, so a later pass looks at
    // it again.
    if (!detail.ok() || !detail->response) continue;
    const ClientShareLinkResponseDto& r = *detail->response;
    const std::string decision = cloud::trimmed(r.decision);
    if (decision != "approved" && decision != "changes_requested") continue;
    const std::string response_id = cloud::trimmed(r.response_id);
    if (response_id.empty() || response_seen(before.client_share.seen_response_ids, response_id)) continue;
    // The snapshot does not know the ids found in this pass, so a response reached through two
    // links is caught here.
    if (std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.response_id == response_id; })) continue;
    if (!bootstrapped) {
      found.push_back({response_id, std::nullopt});
      continue;
    }
    // Takes the first version id that is not blank. Without one there is nothing to point the
    // event at, and the response stays unrecorded.
    std::string cloud_version;
    for (const auto& v : link.version_ids) {
      cloud_version = cloud::trimmed(v);
      if (!cloud_version.empty()) break;
    }
    if (cloud_version.empty()) continue;
    found.push_back({response_id, ClientShareResponseEvent{link.share_id, link.stable_file_id, cloud_version,
                                                           link.file_display_name, decision, r.comment,
                                                           r.respondent_label, r.responded_at, response_id}});
  }

  // One load-change-save: what another writer saved meanwhile stays, and an id that
  // another pass recorded meanwhile is not announced again.
  std::vector<ClientShareResponseEvent> announce;
  // Lives outside the callback so that it can still be read when the update itself fails.
  bool saved_change = false;
  auto saved = app_preferences_update(state.root, [&](AppPreferences& p) {
    // Starts from empty so that a repeated run of the callback could not double the announcements.
    announce.clear();
    auto& ids = p.client_share.seen_response_ids;
    bool changed = false;
    for (const auto& f : found) {
      if (response_seen(ids, f.response_id)) continue;
      remember_response_id(ids, f.response_id);
      changed = true;
      if (f.event) announce.push_back(*f.event);
    }
    // Set even when no response was found; otherwise the first response to arrive later would be
    // swallowed as an old one.
    if (!bootstrapped && !p.client_share.response_watch_bootstrapped) {
      p.client_share.response_watch_bootstrapped = true;
      changed = true;
    }
    saved_change = changed;
    return changed;
  });
  // If the callback ran and changed something but the save failed, announce is already filled and
  // is used as it stands; filling it again would announce twice.
  if (!saved.ok() && !saved_change) {
    // The preferences could not be locked: announce what this pass found, unrecorded.
    for (const auto& f : found)
      if (f.event) announce.push_back(*f.event);
  }

  for (const auto& event : announce) {
    // The notifier is optional: without one, or if showing fails, the event still reaches the
    // interface.
    if (auto* notifier = state.services->find<desktop_shell::DesktopNotifier>())
      (void)notifier->show(kClientShareNotificationTitle, client_share_notification_body(event));
    state.services->emit(kClientShareResponseEvent, client_share_response_event_to_json(event));
  }
  outcome.announced = std::move(announce);
  return outcome;
}

ClientShareResponseWatch::ClientShareResponseWatch(std::shared_ptr<AppState> state,
                                                   std::chrono::milliseconds first_delay,
                                                   std::chrono::milliseconds period)
    : state_(std::move(state)) {
  // Started in the body, after all members exist; the thread uses the mutex, the condition
  // variables and the flag at once.
  thread_ = std::thread([this, first_delay, period] { run(first_delay, period); });
}

ClientShareResponseWatch::~ClientShareResponseWatch() { stop(); }

void ClientShareResponseWatch::stop() {
  {
    // The flag is set under the mutex so that a waiter cannot test it, miss the notification and
    // sleep on. The lock is released before joining, because the thread needs it to finish.
    std::lock_guard guard(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  // A thread joining itself would fail, hence the id check; joinable is false after the first
  // join, which makes a second call harmless.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// True when the full time went by, false as soon as a stop is seen, including one set before the
// wait began.
bool ClientShareResponseWatch::wait(std::chrono::milliseconds duration) {
  std::unique_lock guard(mutex_);
  return !wake_.wait_for(guard, duration, [this] { return stopping_.load(); });
}

bool ClientShareResponseWatch::wait_for_passes(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  return passed_.wait_for(guard, timeout, [&] { return passes_.load() >= count; });
}

void ClientShareResponseWatch::run(std::chrono::milliseconds first_delay, std::chrono::milliseconds period) {
  if (!wait(first_delay)) return;
  while (true) {
    // The stop flag goes into the pass, so a stop takes effect between its requests and not just
    // between passes. After a fault the counter no longer grows, and a wait for further passes
    // runs into its timeout.
    try {
      (void)client_share_response_poll(*state_, &stopping_);
    } catch (const std::exception&) {
      // A fault of a pass ends the watch; the rest of the program goes on.
      return;
    }
    {
      // Incremented under the mutex for the same reason as the stop flag: wait_for_passes must not
      // miss the change between its test and its sleep.
      std::lock_guard guard(mutex_);
      passes_.fetch_add(1);
    }
    passed_.notify_all();
    if (!wait(period)) return;
  }
}

}  // namespace kelvo::collab
