// An HTTP server on 127.0.0.1 for what a real server will not do on request: fixed or
// truncated answers, silence, a connection held open. One connection at a time; each
// request is read whole (head and Content-Length body) before it is answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testing {

class LoopbackHttpStub {
 public:
  // The bytes to send for a whole request, or none to stay silent.
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;

  // Listens on a free loopback port. After answering, a connection is closed, unless
  // `hold_open`; a silent or held connection stays open (its input drained) until
  // the client closes it or the stub ends.
  LoopbackHttpStub(Answer answer, bool hold_open);
  ~LoopbackHttpStub();
  LoopbackHttpStub(const LoopbackHttpStub&) = delete;
  LoopbackHttpStub& operator=(const LoopbackHttpStub&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base() const;
  // Every request received so far, whole, in order.
  std::vector<std::string> requests();
  // The first request, waiting up to `wait` for it; "" when none came.
  std::string first_request(std::chrono::seconds wait);
  // The request target of a request ("/dav/a/" of "PROPFIND /dav/a/ HTTP/1.1").
  static std::string target_of(const std::string& request);

 private:
  bool wait_readable(int fd);
  void serve();
  void handle(int conn);

  Answer answer_;
  bool hold_open_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable received_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kelvo::testing
