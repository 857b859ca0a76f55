/*
 * Serves scripted answers to a client under test from one background thread. The constructor opens
 * the listener and starts the thread, which takes a connection, reads one request, records it and
 * sends what the answer callback returns. Callers read the recorded requests under a mutex and can
 * wait for the first one. Each poll also watches an eventfd, through which the destructor wakes
 * the thread before joining it.
 */
#include "webdav/loopback_http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kelvo::testing {

LoopbackHttpStub::LoopbackHttpStub(Answer answer, bool hold_open)
    : answer_(std::move(answer)), hold_open_(hold_open) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 at bind, so the kernel picks a free one; getsockname writes it back into
  // `addr`.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since serve() uses both descriptors as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpStub::~LoopbackHttpStub() {
  // The count is never read back, so stop_fd_ stays readable and later waits return false too.
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string LoopbackHttpStub::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> LoopbackHttpStub::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string LoopbackHttpStub::first_request(std::chrono::seconds wait) {
  std::unique_lock lock(mutex_);
  received_.wait_for(lock, wait, [&] { return !requests_.empty(); });
  return requests_.empty() ? std::string() : requests_.front();
}

std::string LoopbackHttpStub::target_of(const std::string& request) {
  const size_t space = request.find(' ');
  if (space == std::string::npos) return "";
  // Without a second space the length runs far past the end and substr clamps it: "GET /a" gives
  // "/a".
  return request.substr(space + 1, request.find(' ', space + 1) - space - 1);
}

// Waits until `fd` is readable or the stub ends; false when ending.
bool LoopbackHttpStub::wait_readable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
  }
  return (fds[1].revents & POLLIN) == 0;
}

void LoopbackHttpStub::serve() {
  while (wait_readable(listen_fd_)) {
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    handle(conn);
    ::close(conn);
  }
}

void LoopbackHttpStub::handle(int conn) {
  std::string got;
  char buf[65536];
  size_t need = std::string::npos;
  while (need == std::string::npos || got.size() < need) {
    if (!wait_readable(conn)) return;
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
    size_t head_end = got.find("\r\n\r\n");
    if (need == std::string::npos && head_end != std::string::npos) {
      size_t body = 0;
      size_t at = got.find("\r\nContent-Length: ");
      if (at != std::string::npos && at < head_end) body = std::stoul(got.substr(at + 18));
      // The 4 covers the blank line itself: a head ending at 100 with a 5-byte body needs 109
      // bytes.
      need = head_end + 4 + body;
    }
  }
  {
    // Recorded before answer_ runs, so a request that stays unanswered can still be seen.
    std::lock_guard lock(mutex_);
    requests_.push_back(got);
  }
  received_.notify_all();
  const std::optional<std::string> reply = answer_(got);
  if (reply) {
    size_t sent = 0;
    while (sent < reply->size()) {
      ssize_t n = ::send(conn, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    if (!hold_open_) return;
  }
  while (wait_readable(conn)) {  // silent or held: what else arrives is dropped
    if (::recv(conn, buf, sizeof buf, 0) <= 0) break;
  }
}

}  // namespace kelvo::testing
