// A TCP forwarder on 127.0.0.1 in front of a loopback server (the Apache fixture),
// for what a real server will not do on request: stop reading a PUT's body part way,
// or drop the connection in its middle. Every connection is forwarded byte for byte;
// for one whose request is a PUT the body bytes that pass are counted, and at the
// set points the proxy runs the test's action (forwarding waits for it) or closes
// both ends. Other requests (PROPFIND, HEAD, GET) pass untouched, but for the first
// answer to a request of a set method: the test's action runs before it is forwarded
// (the server has done the request, its client does not know yet). Each request is a
// connection of its own (the WebDAV client reuses none).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo::cloud_files {

class PutBodyProxy {
 public:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  explicit PutBodyProxy(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~PutBodyProxy() {
    if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : pumps_) t.join();
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

  PutBodyProxy(const PutBodyProxy&) = delete;
  PutBodyProxy& operator=(const PutBodyProxy&) = delete;

  int port() const { return port_; }
  std::string dav_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav/"; }

  // After this many body bytes of a PUT have passed: `pause_action` runs on the proxy's
  // thread while nothing more is forwarded; then forwarding goes on.
  void pause_put_after(uint64_t body_bytes, std::function<void()> action) {
    pause_at_ = body_bytes;
    pause_action_ = std::move(action);
  }
  // After this many body bytes of a PUT have passed, both ends are closed.
  void cut_put_after(uint64_t body_bytes) { cut_at_ = body_bytes; }

  // When the first answer to a `method` request ("DELETE") comes from the server:
  // `action` runs on the proxy's thread before that answer is forwarded. Set before the
  // request is sent.
  void before_answer_to(std::string method, std::function<void()> action) {
    std::lock_guard guard(answer_lock_);
    answer_method_ = std::move(method) + " ";
    answer_action_ = std::move(action);
  }

  // The body bytes of PUTs the proxy let through, over all connections.
  uint64_t put_body_bytes() const { return put_body_bytes_.load(); }
  int puts_cut() const { return puts_cut_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(client);
        if (upstream >= 0) ::close(upstream);
        continue;
      }
      pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
  }

  static bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // One connection: the request side is watched for a PUT's body; the answer side is
  // copied back as it comes.
  void pump(int client, int upstream) {
    std::string head;           // the request's bytes until its blank line
    bool head_done = false;
    bool is_put = false;
    uint64_t body = 0;          // body bytes forwarded
    bool paused_once = false;
    std::function<void()> before_answer;  // runs as the server's answer first comes
    std::vector<char> buf(65536);
    for (bool open = true; open;) {
      pollfd p[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents != 0) break;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        size_t from = 0;
        const size_t got = static_cast<size_t>(n);
        if (!head_done) {
          const size_t before = head.size();
          head.append(buf.data(), got);
          const size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) {
            open = send_all(upstream, buf.data(), got);
            continue;
          }
          head_done = true;
          is_put = head.rfind("PUT ", 0) == 0;
          {
            std::lock_guard guard(answer_lock_);
            if (answer_action_ && !answer_method_.empty() && head.rfind(answer_method_, 0) == 0)
              before_answer = std::exchange(answer_action_, nullptr);
          }
          from = end + 4 - before;
          if (!send_all(upstream, buf.data(), from)) break;
        }
        while (open && from < got) {
          size_t take = got - from;
          if (is_put) {
            const uint64_t stop_at = std::min(paused_once ? kNever : pause_at_.load(), cut_at_.load());
            if (stop_at != kNever && stop_at >= body) take = static_cast<size_t>(std::min<uint64_t>(take, stop_at - body));
          }
          if (take > 0 && !send_all(upstream, buf.data() + from, take)) open = false;
          from += take;
          body += is_put ? take : 0;
          if (is_put) put_body_bytes_ += take;
          if (is_put && body == cut_at_.load()) {
            ++puts_cut_;
            open = false;
          } else if (is_put && !paused_once && body == pause_at_.load()) {
            paused_once = true;
            if (pause_action_) pause_action_();
          }
        }
      }
      if (open && p[1].revents != 0) {
        const ssize_t n = ::recv(upstream, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (before_answer) std::exchange(before_answer, nullptr)();
        open = send_all(client, buf.data(), static_cast<size_t>(n));
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    ::close(upstream);
  }

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<uint64_t> pause_at_{kNever};
  std::atomic<uint64_t> cut_at_{kNever};
  std::function<void()> pause_action_;
  std::mutex answer_lock_;
  std::string answer_method_;
  std::function<void()> answer_action_;
  std::atomic<uint64_t> put_body_bytes_{0};
  std::atomic<int> puts_cut_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only, joined after it
};

}  // namespace kelvo::cloud_files
