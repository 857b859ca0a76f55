/*
 * Runs an HTTP server inside the test process and lets its handlers stall until they are released.
 * The constructor hooks the request log into the server, then start() binds a port and serves it
 * on a thread of its own. The log and the release flag each have their own mutex, because handlers
 * and the test use them from different threads.
 */
#include "webdav/fault_server.h"

#include <chrono>

namespace kelvo::testing {

void RequestLog::attach(httplib::Server& server) {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.headers.insert(req.headers.begin(), req.headers.end());
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    // Unhandled lets normal routing go on, so recording never answers a request itself.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

std::vector<RecordedRequest> RequestLog::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int serve_on_loopback(httplib::Server& server, std::thread& thread) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 0;
  thread = std::thread([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return server.is_running() ? port : 0;
}

FaultServer::FaultServer() { log_.attach(server_); }

FaultServer::~FaultServer() {
  // Comes before the stop and the join, which would otherwise wait for stalled handlers, up to
  // their 120 s limit.
  release();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

bool FaultServer::start() {
  port_ = serve_on_loopback(server_, thread_);
  return port_ > 0;
}

std::vector<RecordedRequest> FaultServer::requests() const { return log_.requests(); }

void FaultServer::wait_released() {
  std::unique_lock lock(mutex_);
  // The flag is never reset, so a call made after release() returns at once.
  released_cv_.wait_for(lock, std::chrono::seconds(120), [this] { return released_; });
}

void FaultServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

}  // namespace kelvo::testing
