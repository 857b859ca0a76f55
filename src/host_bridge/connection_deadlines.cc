/*
 * Keeps one due time per connection and shuts down the sockets whose time has passed. A connection
 * is added once, moves through body_due, working and request_done for each request, and is removed
 * before its socket is closed. These calls and the sweeper thread share the list under one mutex,
 * and the sweeper wakes about every 250 ms, so a shutdown can come that much late.
 */
#include "host_bridge/connection_deadlines.h"

#include <sys/socket.h>

namespace kelvo {

namespace {
constexpr std::chrono::milliseconds kSweepEvery{250};
}  // namespace

// The thread uses the other members at once, so sweeper_ must stay the last one declared.
ConnectionDeadlines::ConnectionDeadlines() : sweeper_([this] { sweep(); }) {}

ConnectionDeadlines::~ConnectionDeadlines() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  sweeper_.join();
}

ConnectionDeadlines::Watched* ConnectionDeadlines::add(int fd) {
  std::lock_guard hold(mutex_);
  watched_.push_back(Watched{fd, true, Clock::now() + kBridgeHeaderDeadline, {}});
  Watched* watched = &watched_.back();
  // List elements do not move, so the returned pointer stays valid until remove, which erases
  // through this iterator without a search.
  watched->self = std::prev(watched_.end());
  return watched;
}

void ConnectionDeadlines::set(Watched* watched, bool armed, std::chrono::seconds after) {
  if (watched == nullptr) return;
  std::lock_guard hold(mutex_);
  // The sweeper sets fd to -1 after a shutdown, so a later call cannot arm that connection again.
  watched->armed = armed && watched->fd >= 0;
  watched->due = Clock::now() + after;
}

void ConnectionDeadlines::body_due(Watched* watched) { set(watched, true, kBridgeBodyDeadline); }
void ConnectionDeadlines::working(Watched* watched) { set(watched, false, kBridgeBodyDeadline); }
void ConnectionDeadlines::request_done(Watched* watched) { set(watched, true, kBridgeHeaderDeadline); }

void ConnectionDeadlines::remove(Watched* watched) {
  if (watched == nullptr) return;
  std::lock_guard hold(mutex_);
  watched_.erase(watched->self);
}

void ConnectionDeadlines::sweep() {
  std::unique_lock hold(mutex_);
  while (!stopping_) {
    wake_.wait_for(hold, kSweepEvery, [this] { return stopping_; });
    const auto now = Clock::now();
    for (Watched& w : watched_) {
      if (!w.armed || w.due > now) continue;
      // The event loop sees the end and closes the connection (and removes it here
      // before its socket is closed, under this mutex).
      (void)::shutdown(w.fd, SHUT_RDWR);
      w.armed = false;
      w.fd = -1;
    }
  }
}

}  // namespace kelvo
