// One HTTP exchange of the cloud history client, with the service, the account hub or
// a signed object-storage address, over libcurl.
//
// What every exchange gets:
//  - https:// only; plain http:// only to a loopback host (base/loopback_host.h),
//    otherwise "insecure_url" before anything is sent;
//  - no redirect followed: a 3xx answer is returned as it came, so neither a bearer
//    nor a body ever reaches an address the caller did not name;
//  - no proxy, no compression, no user agent, standard certificate checks;
//  - the answer body read under `cap` whatever the status: a declared Content-Length
//    above it is "response_body_too_large" before a byte is read, so is a body that
//    grows past it; a body shorter or longer than its declared length is
//    "invalid_data".
// Failures before an answer: "cancelled" (ExchangeLimits::cancel), "timeout" (any
// time-out, the low-speed limit included),
// "connection_failed" (no connection could be made), "network_error" (anything else).
// Nothing is logged; the bearer and the body never appear in an error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo::cloud {

struct HeaderLine {
  std::string name;
  std::string value;
};

// How long one exchange may take.
struct ExchangeLimits {
  std::chrono::milliseconds total{90000};
  std::chrono::milliseconds connect{15000};
  // When set: fewer than `low_speed_bytes` per second for this long ends the exchange
  // with "timeout" (a stalled transfer of a large object).
  std::optional<std::chrono::seconds> low_speed_time;
  uint64_t low_speed_bytes = 1024;
  // When set and true, the exchange ends at once with "cancelled" (the program ends).
  const std::atomic<bool>* cancel = nullptr;
  // When set: once the answer's head has come, the exchange may last, from its start,
  // only what this gives for the Content-Length the head declares (none when it
  // declares none), and past it ends with "timeout"; `total` still bounds the whole.
  std::function<std::chrono::milliseconds(std::optional<uint64_t> declared)> total_for_length;
};

struct Exchange {
  std::string method;  // GET, POST, PUT, PATCH, DELETE
  std::string url;
  // Sent as "Authorization: Bearer <token>"; none for signed addresses.
  std::optional<std::string> bearer;
  std::vector<HeaderLine> headers;  // in order, after Authorization
  // The body: bytes in memory, or (`body_fd` >= 0) exactly `body_size` bytes read
  // from the descriptor's current offset, each piece handed to `body_read` as it goes.
  std::string_view body;
  int body_fd = -1;
  uint64_t body_size = 0;
  std::function<void(std::string_view)> body_read;
  ExchangeLimits limits;
  uint64_t cap = 65536;
  // When set, a 2xx answer's body goes here piece by piece instead of into memory
  // (still bounded by `cap`); false stops the exchange with `sink_error`. Another
  // status's body stays in memory (its first 64 KiB) for its error text.
  std::function<bool(std::string_view)> sink;
};

struct Answer {
  int status = 0;
  std::vector<HeaderLine> headers;
  std::string body;  // empty with a sink
  uint64_t body_bytes = 0;

  // The first header `name` (ASCII case-insensitive) whose value holds only TAB and
  // visible ASCII, or none.
  std::optional<std::string> printable_header(std::string_view name) const;
  bool ok() const { return status >= 200 && status <= 299; }
};

// What a sink reports when it stops an exchange (its own error text), read by send().
struct SinkFailure {
  std::string error;
};

// Sends `exchange`. The error texts are those at the top of this file, or the sink's
// error (`sink_error` set by the sink before it returned false).
Result<Answer> send(const Exchange& exchange, std::string* sink_error = nullptr);

// True when `url` may be used: https://, or http:// to a loopback host (scheme in any
// case, no user information).
bool url_allowed(std::string_view url);

// The time-out of a transfer of `size` bytes to or from object storage: 1 s per
// 256 KiB, at least 300 s, at most 24 h.
std::chrono::milliseconds object_transfer_timeout(uint64_t size);

}  // namespace kelvo::cloud
