// One HTTP exchange with a WebDAV server: the request core under every operation of
// the WebDAV client (transfers, namespace operations, folder listings).
//
// A call builds its own HTTP client, sends one request and returns the final
// response's status, headers and (as the caller asks) its body. Nothing is shared
// between calls, so any number may run at once on different threads; each blocks its
// thread until the exchange ends or a time-out cuts it off.
//
// What every request gets:
//  - the header "Authorization: Basic <base64 of user:password>" first (empty user
//    name and password included), then "Depth" when given, then the caller's headers
//    in their order; no User-Agent, the HTTP client's "Accept: */*", no compression;
//  - credentials only over https://; plain http:// only to a loopback host
//    (127.0.0.0/8, ::1, localhost), otherwise "insecure_url" before anything is sent;
//  - redirects followed, at most 10 in a row, only within the request's origin
//    (scheme, host and port, the scheme's default port when none is written): a
//    redirect to another origin is refused before anything is sent there
//    (connection_failed), so the credentials and the transport rule hold for every hop;
//  - standard certificate verification, no proxy; at most 1 MiB of response head.
//
// The response body is read only when the caller wants it: by default for a 2xx
// status into memory under `body_cap`; `on_head` can decide otherwise and
// `body_sink` takes the bytes instead of memory (downloads).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "base/sha256.h"

namespace kelvo::webdav {

struct HttpHeader {
  std::string name;
  std::string value;
};

// How long one exchange may take.
struct RequestTimeouts {
  // Bounds connecting, sending the request with its whole body and waiting for the
  // final response head, redirects included.
  std::chrono::milliseconds head{60000};
  // After the head, each wait for more body bytes may last this long, counted afresh
  // for every piece; a long body as a whole has no limit. Zero: the same as `head`.
  std::chrono::milliseconds body_idle{0};
  // When set, connecting alone may take at most this long.
  std::optional<std::chrono::milliseconds> connect;
  // When set, the whole exchange, body included, ends after this long (a time-out
  // while reading the body is then a body failure, as any other body time-out).
  std::optional<std::chrono::milliseconds> total;
};

// The request body: nothing, bytes in memory, or a file streamed from an open
// descriptor.
// The SHA-256 of a file body taken as its bytes are read for sending, so a caller
// knows exactly what went out without reading the file again. A rewind to the body's
// start begins it afresh; a seek anywhere else makes it unusable.
struct SentBodyDigest {
  Sha256 sha;
  uint64_t fed = 0;     // bytes hashed since the last start
  bool usable = true;
};

struct RequestBody {
  enum class Kind { none, bytes, file };
  Kind kind = Kind::none;
  std::string_view bytes;  // Kind::bytes: sent as is (may be empty); must outlive the call
  int fd = -1;             // Kind::file: read from its current offset; the caller closes it
  uint64_t size = 0;       // Kind::file: the Content-Length sent; exactly this many bytes go
  SentBodyDigest* digest = nullptr;  // Kind::file: fed every byte read for the body; may be null

  static RequestBody none() { return {}; }
  static RequestBody of_bytes(std::string_view b) { return {Kind::bytes, b, -1, 0, nullptr}; }
  static RequestBody of_file(int fd, uint64_t size, SentBodyDigest* digest = nullptr) {
    return {Kind::file, {}, fd, size, digest};
  }
};

// The status and headers of the final response (after redirects).
struct ResponseHead {
  int status = 0;
  // Every header line of the final response in arrival order, the name as sent and
  // the value without surrounding spaces and tabs.
  std::vector<HttpHeader> headers;

  // The value of the first header named `name` (ASCII case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // As `header`, but a value with a byte other than TAB or 0x20..0x7E counts as
  // absent (the rule for the headers the client reads: ETag, Content-Length, ...).
  std::optional<std::string_view> printable_header(std::string_view name) const;
  // The Content-Length: an optional "+" and one or more decimal digits, nothing else,
  // without overflow; none otherwise (or when the header is absent or not printable).
  std::optional<uint64_t> content_length() const;
};

// What becomes of the response body.
enum class BodyOutcome {
  not_read,     // the status (or `on_head`) said not to read it
  complete,     // read to its end
  too_large,    // declared or read beyond `body_cap`; nothing beyond the cap is kept
  ended_early,  // the server closed the body before its declared Content-Length
  failed,       // the connection failed or a read waited past the time-out
  sink_stopped,  // `body_sink` returned false (a failed local write, or enough bytes)
};

struct Response {
  ResponseHead head;
  std::string body;         // the body read into memory (not with `body_sink`)
  uint64_t body_bytes = 0;  // body bytes received (memory or sink)
  BodyOutcome body_outcome = BodyOutcome::not_read;
};

// What to do with the body, decided once the final head has arrived.
enum class BodyAction { read, skip };

struct Request {
  std::string method;  // "GET", "HEAD", "PUT", "DELETE", "PROPFIND", "MOVE", "MKCOL"
  std::string url;     // absolute http(s) URL, as webdav_url.h builds it
  std::string username;
  std::string password;
  std::optional<std::string> depth;  // sent as "Depth" right after Authorization
  std::vector<HttpHeader> headers;   // sent after Authorization and Depth, in order
  RequestBody body;
  RequestTimeouts timeouts;
  // Bytes of body held in memory. A declared Content-Length above it gives
  // BodyOutcome::too_large without reading; so does a body that grows beyond it.
  // Not applied with `body_sink`.
  uint64_t body_cap = 0;
  // Called once with the final head before any body byte is taken. Without it the
  // body is read for a 2xx status and skipped for any other.
  std::function<BodyAction(const ResponseHead&)> on_head;
  // When set, each piece of body goes here instead of into memory; false stops the
  // exchange with BodyOutcome::sink_stopped.
  std::function<bool(std::string_view)> body_sink;
};

// Why an exchange produced no response head.
enum class SendFailure {
  insecure_url,       // credentials would travel over plain http to a non-loopback host
  timeout,            // a time-out anywhere before the final head
  connection_failed,  // the client could not be set up, the URL or method was refused,
                      // connecting or TLS failed, a refused redirect, a broken answer
};

// Sends `request` and returns the final response head with the body as asked, or why
// no head arrived. Body failures are reported in Response::body_outcome, never here.
// Never logs; never shows the password.
Result<Response, SendFailure> webdav_send_request(const Request& request);

// The I/O error of a failed exchange: "timeout" (kind timed out), "insecure_url"
// (invalid input) or "connection_failed" (other).
IoError webdav_transport_error(SendFailure failure);

// The I/O error of a failure while reading a response body: "connection_failed".
IoError webdav_body_error();

// The value of the Authorization header for Basic authentication: "Basic " and the
// standard Base64 of user name, ":" and password.
std::string basic_authorization_value(std::string_view username, std::string_view password);

// True when `url` may carry credentials: https://, or http:// to a loopback host.
bool url_may_carry_credentials(std::string_view url);

}  // namespace kelvo::webdav
