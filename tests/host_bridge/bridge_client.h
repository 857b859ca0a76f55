// Clients of the bridge for its tests: libcurl requests and raw loopback sockets.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::testing {

struct HttpReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;  // the reply's header block, as sent
};

// One request with libcurl (a handle of its own unless `reuse` is given, whose
// connection is then kept alive between calls). No proxy, 30 s at most.
HttpReply http_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                       const std::optional<std::string>& body = std::nullopt, CURL* reuse = nullptr);

// A TCP connection to 127.0.0.1:`port`, or -1.
int connect_loopback(uint16_t port);
// Sends all of `bytes`; whether it could.
bool send_all(int fd, const std::string& bytes);
// What the peer sends until it closes, its reply is complete (headers and
// Content-Length bytes), or `limit` passes.
std::string read_reply(int fd, std::chrono::milliseconds limit);
// The status of a raw reply's first line, 0 for none.
int reply_status(const std::string& reply);

}  // namespace kelvo::testing
