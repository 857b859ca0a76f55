#include "webdav/fault_server.h"

#include <chrono>

namespace kelvo::testing {

FaultServer::FaultServer() {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.headers.insert(req.headers.begin(), req.headers.end());
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

FaultServer::~FaultServer() {
  release();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

bool FaultServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return server_.is_running();
}

std::vector<RecordedRequest> FaultServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FaultServer::wait_released() {
  std::unique_lock lock(mutex_);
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
