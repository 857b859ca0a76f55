// A small HTTP server on 127.0.0.1 for the answers a real WebDAV server will not give
// on request: stalls past the time-outs, truncated and oversized bodies, odd statuses,
// wrong Content-Range, compressed answers, redirects.
//
// Built on cpp-httplib (test code only). Register handlers on http() before start();
// every request is recorded (method, target, headers) before its body is read and
// its handler runs.
// Handlers that stall call wait_released(), which returns when the test calls
// release() or the server is destroyed, so no test waits for a stalled handler.
#pragma once

// The defines Debian's cpp-httplib library was built with; the header's classes
// depend on them.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent (path and query, still encoded)
  httplib::Headers headers;

  // The value of the first header `name`, or "" when there is none.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// Every request a server receives, recorded before its body is read and its handler
// runs. Thread-safe.
class RequestLog {
 public:
  // Makes `server` record into this log (its pre-routing handler).
  void attach(httplib::Server& server);
  std::vector<RecordedRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// Binds `server` to a free port of 127.0.0.1 and serves it on `thread`. The port, or 0
// when it could not listen or was not running within 30 s.
int serve_on_loopback(httplib::Server& server, std::thread& thread);

class FaultServer {
 public:
  FaultServer();
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  httplib::Server& http() { return server_; }
  // Starts answering; false when the server could not listen.
  bool start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" without a final slash.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const;

  // Blocks a handler until release() or the end of the server (at most 120 s).
  void wait_released();
  void release();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  RequestLog log_;
};

}  // namespace kelvo::testing
