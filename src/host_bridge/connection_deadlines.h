// Deadlines of the host bridge's connections, so that a client sending its request a
// byte at a time cannot hold a connection (and, with enough of them, the bridge): a
// request's line and headers must arrive within kBridgeHeaderDeadline of the
// connection's start or of the previous request's end, and its body within
// kBridgeBodyDeadline of its headers. A route's own work is under no deadline. A
// sweeper thread shuts down the socket of a connection past its deadline, which the
// event loop then closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace kelvo {

inline constexpr std::chrono::seconds kBridgeHeaderDeadline{5};
inline constexpr std::chrono::seconds kBridgeBodyDeadline{30};

class ConnectionDeadlines {
 public:
  struct Watched;

  ConnectionDeadlines();
  // Stops the sweeper; every connection must have been removed or its socket closed.
  ~ConnectionDeadlines();
  ConnectionDeadlines(const ConnectionDeadlines&) = delete;
  ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

  // A new connection on `fd`, its first request's headers due.
  Watched* add(int fd);
  // The request's headers arrived: its body is due.
  void body_due(Watched* watched);
  // The route's work runs: no deadline until the request ends.
  void working(Watched* watched);
  // The request ended: the next one's headers are due.
  void request_done(Watched* watched);
  // The connection is closing (before its socket is closed).
  void remove(Watched* watched);

 private:
  using Clock = std::chrono::steady_clock;
  void set(Watched* watched, bool armed, std::chrono::seconds after);
  void sweep();

  std::mutex mutex_;  // a leaf
  std::condition_variable wake_;
  std::list<Watched> watched_;
  bool stopping_ = false;
  std::thread sweeper_;
};

struct ConnectionDeadlines::Watched {
  int fd = -1;
  bool armed = false;
  std::chrono::steady_clock::time_point due{};
  std::list<Watched>::iterator self;
};

}  // namespace kelvo
