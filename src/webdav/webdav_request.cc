/*
 * Runs one HTTP exchange on a fresh libcurl easy handle and reduces the outcome to a Response or a
 * SendFailure. webdav_send_request checks the request, configure installs the callbacks, and
 * curl_easy_perform calls them with one Exchange as their shared state. The header callback
 * collects the head and finish_head settles the fate of the body, which on_body then stores or
 * forwards; on_read and on_seek supply the upload, and on_progress enforces the time limits. Flags
 * left in Exchange tell the final sorting why a callback stopped, which the libcurl code alone
 * does not show.
 */
#include "webdav/webdav_request.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/http_header_text.h"
#include "base/text.h"
#include "webdav/webdav_errors.h"
#include "webdav/webdav_limits.h"

namespace kelvo::webdav {
namespace {

using Clock = std::chrono::steady_clock;

// The most header bytes one response may bring; more ends the exchange.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// The piece a file body is read and sent in (libcurl takes at most 2 MiB).
constexpr long kFileUploadPieceBytes = 1L << 20;

// libcurl's receive buffer for a body going to a sink (its default is 16 KiB).
constexpr long kSinkBufferBytes = 262144;

// Exchanges may start on several threads at once; call_once makes latecomers wait until the first
// initialization has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The back also loses CR and LF because libcurl hands over header lines with their line ending: "
// abc \r\n" becomes "abc".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Owns the easy handle and the header list together. libcurl does not copy a list given as
// CURLOPT_HTTPHEADER, so the list has to live until the transfer is over.
struct CurlHandle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  // Keeps a reference, not a copy, so the Request must outlive the exchange.
  explicit Exchange(const Request& r) : request(r) {}

  const Request& request;
  Clock::time_point start = Clock::now();
  Clock::time_point last_activity = start;
  std::chrono::milliseconds body_idle{0};

  // The response being received (reset by every status line, as redirects pass).
  int status = 0;
  std::vector<HttpHeader> headers;
  size_t header_bytes = 0;
  bool location_seen = false;
  bool head_done = false;
  BodyAction action = BodyAction::read;
  // Marks a stop chosen in finish_head. libcurl reports it as an error, yet the exchange still
  // counts as answered, with its status and headers delivered.
  bool stopped_at_head = false;
  bool too_large = false;
  bool sink_stopped = false;
  bool head_timed_out = false;
  bool body_timed_out = false;
  Response response;

  // Redirects: followed only within the request's origin.
  CURL* curl = nullptr;
  bool redirect_refused = false;

  // The upload.
  uint64_t sent = 0;
  off_t file_start = 0;
};

// The end of the final head: decide what becomes of the body. False stops the exchange.
bool finish_head(Exchange& x) {
  // From here on_progress measures idle time instead of time since the start, so last_activity is
  // refreshed at the same moment.
  x.head_done = true;
  x.last_activity = Clock::now();
  x.response.head.status = x.status;
  x.response.head.headers = x.headers;
  const Request& r = x.request;
  if (r.on_head) {
    x.action = r.on_head(x.response.head);
  } else {
    x.action = (x.status >= 200 && x.status <= 299) ? BodyAction::read : BodyAction::skip;
  }
  if (x.action == BodyAction::skip) {
    x.stopped_at_head = true;
    return false;
  }
  // The Content-Length of a HEAD response describes a body that is not sent, so it is not held
  // against the cap. For other methods a declared length equal to body_cap passes; with a cap of
  // 100, 101 stops here before any body is stored.
  if (!r.body_sink && r.method != "HEAD") {
    auto declared = x.response.head.content_length();
    if (declared && *declared > r.body_cap) {
      x.too_large = true;
      x.stopped_at_head = true;
      return false;
    }
  }
  return true;
}

// The origin of `url` resolved against `base` (a relative reference takes the base's):
// the lower-case scheme and host and the port (the scheme's default when none is
// written), as "scheme://host:port"; empty when it does not parse.
std::string origin_of(const char* base, std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string origin;
  const std::string text(url);
  bool ok = base == nullptr || curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK;
  ok = ok && curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  // Null from the start, so the curl_free calls below are harmless for parts that were not
  // fetched.
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  ok = ok && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  ok = ok && curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) origin = ascii_lower(scheme) + "://" + ascii_lower(host) + ":" + port;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return origin;
}

// True when the redirect to `location` stays within the request's origin (scheme,
// host and port), so its credentials and the transport rule hold for the next hop.
bool redirect_stays_home(const Exchange& x, std::string_view location) {
  // The effective URL is that of the current hop, the right base for a relative Location. The
  // result is compared with the original request's URL rather than the previous hop's, so a chain
  // of redirects cannot drift away step by step.
  char* current = nullptr;
  if (curl_easy_getinfo(x.curl, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) return false;
  const std::string home = origin_of(nullptr, x.request.url);
  return !home.empty() && origin_of(current, location) == home;
}

// libcurl calls this once per header line; returning anything but the line's length ends the
// transfer. A status line discards what was collected before it, so after interim answers and
// redirects only the last head remains.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    x.headers.clear();
    x.header_bytes = 0;
    x.location_seen = false;
    x.head_done = false;
    x.status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      size_t i = sp + 1;
      // Takes at most three digits: "HTTP/1.1 207 Multi-Status" runs through 2, 20 and 207.
      // Without digits after the space the status stays 0.
      for (int k = 0; k < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++k, ++i) {
        status = status * 10 + (line[i] - '0');
      }
      x.status = status;
    }
    return n;
  }
  x.header_bytes += n;
  if (x.header_bytes > kMaxHeaderBytes) return 0;
  if (trim_ows(line).empty() && (line == "\r\n" || line == "\n")) {
    // An interim answer such as 100 is followed by another status line, so on_head must not run
    // yet.
    if (x.status >= 100 && x.status <= 199) return n;
    if (x.status >= 300 && x.status <= 399 && x.location_seen) return n;  // followed
    return finish_head(x) ? n : 0;
  }
  // A folded line continues the previous value, joined by one space: "a" followed by "  b" becomes
  // "a b". With no header before it, it is dropped.
  if (line.front() == ' ' || line.front() == '\t') {
    if (!x.headers.empty()) {
      std::string_view more = trim_ows(line);
      if (!more.empty()) {
        x.headers.back().value += ' ';
        x.headers.back().value += more;
      }
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  HttpHeader h{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))};
  // The check happens while the head is still arriving, because libcurl contacts the next hop only
  // after this response. Refusing leaves head_done false, so the caller gets connection_failed
  // instead of the redirect's own status.
  if (ascii_lower(h.name) == "location") {
    x.location_seen = true;
    // Another origin is never contacted: the exchange stops here.
    if (x.status >= 300 && x.status <= 399 && x.status != 304 && !redirect_stays_home(x, h.value)) {
      x.redirect_refused = true;
      return 0;
    }
  }
  x.headers.push_back(std::move(h));
  return n;
}

// Returning less than the piece's size makes libcurl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  // If no blank line has completed the head, the first piece of body does, so on_head still
  // decides before a byte is taken.
  if (!x.head_done && !finish_head(x)) return 0;
  x.last_activity = Clock::now();
  std::string_view piece(data, n);
  const Request& r = x.request;
  if (r.body_sink) {
    // Counted before the sink answers, so body_bytes includes a piece the sink refused.
    x.response.body_bytes += n;
    if (!r.body_sink(piece)) {
      x.sink_stopped = true;
      return 0;
    }
    return n;
  }
  // A piece that would cross the cap is dropped whole: with a cap of 100 and 90 bytes held, a
  // piece of 20 is refused and nothing of it is appended.
  if (x.response.body.size() + n > r.body_cap) {
    x.too_large = true;
    return 0;
  }
  x.response.body.append(piece);
  x.response.body_bytes += n;
  return n;
}

// Returning 0 tells libcurl that the body is complete, so a failed file read must abort instead.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t room = size * count;
  const RequestBody& body = x.request.body;
  if (body.kind == RequestBody::Kind::bytes) {
    const size_t left = body.bytes.size() - x.sent;
    const size_t n = std::min(left, room);
    std::memcpy(buffer, body.bytes.data() + x.sent, n);
    x.sent += n;
    return n;
  }
  // The promised size is the limit even if the file has grown: with size 10 and 8 bytes sent, at
  // most 2 more are read.
  const uint64_t left = body.size - x.sent;
  if (left == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, room));
  for (;;) {
    const ssize_t got = ::read(body.fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return CURL_READFUNC_ABORT;  // the file shrank or failed
    if (body.digest) {
      body.digest->sha.update(std::string_view(buffer, static_cast<size_t>(got)));
      body.digest->fed += static_cast<uint64_t>(got);
    }
    x.sent += static_cast<uint64_t>(got);
    // A short read is passed on as it is; libcurl asks again for the rest.
    return static_cast<size_t>(got);
  }
}

// libcurl calls this when it must send the body again, for example after a redirect. x.sent has to
// move together with the file offset, or on_read would send the wrong number of bytes.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& x = *static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  const RequestBody& body = x.request.body;
  if (body.kind == RequestBody::Kind::bytes) {
    if (static_cast<uint64_t>(offset) > body.bytes.size()) return CURL_SEEKFUNC_FAIL;
    x.sent = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  if (static_cast<uint64_t>(offset) > body.size) return CURL_SEEKFUNC_FAIL;
  // Offsets count from where the body began in the file, not from the file's start: with
  // file_start 100, a rewind to 0 seeks to 100.
  if (::lseek(body.fd, x.file_start + offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
  if (body.digest) {
    if (offset == 0) {
      (void)body.digest->sha.final_hex();  // starts over
      body.digest->fed = 0;
    } else {
      // The running hash cannot step back to a middle position. The flag stays false even if a
      // later rewind reaches the start.
      body.digest->usable = false;
    }
  }
  x.sent = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A non-zero return aborts the transfer. libcurl calls this at intervals, so a limit can be
// overrun slightly. The start time is not reset by redirects, so the head limit covers all hops
// together.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  const auto now = Clock::now();
  if (!x.head_done) {
    if (now - x.start > x.request.timeouts.head) {
      x.head_timed_out = true;
      return 1;
    }
  } else if (now - x.last_activity > x.body_idle) {
    x.body_timed_out = true;
    return 1;
  }
  return 0;
}

bool append_header(curl_slist*& list, std::string_view name, std::string_view value) {
  std::string line(name);
  line += ": ";
  line += value;
  // On failure libcurl returns null and leaves the old list intact; keeping `list` unchanged then
  // lets CurlHandle still free it.
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (!next) return false;
  list = next;
  return true;
}

bool is_https(std::string_view url) { return ascii_lower(url.substr(0, 8)) == "https://"; }

// Sets up `h` for `r`; false when libcurl refuses a setting.
bool configure(CurlHandle& h, Exchange& x) {
  const Request& r = x.request;
  CURL* c = h.curl;
  bool ok = true;
  // Remembers the first refusal while the remaining settings are still attempted, so one final
  // check covers them all.
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };

  set(curl_easy_setopt(c, CURLOPT_URL, r.url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, is_https(r.url) ? "https" : "http"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L));
  set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  // Only a test names a CA file (its loopback server's certificate); libcurl copies it.
  if (const std::string ca_file = webdav_ca_file_for_testing(); !ca_file.empty()) {
    set(curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str()));
  }

  // The tighter limit wins: head 60000 and connect 5000 give 5000 ms. Values are raised to at
  // least 1 because libcurl reads 0 as its default connect time-out, and as no limit for the whole
  // transfer.
  auto connect = r.timeouts.head;
  if (r.timeouts.connect) connect = std::min(connect, *r.timeouts.connect);
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(connect.count(), 1))));
  if (r.timeouts.total) {
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(r.timeouts.total->count(), 1))));
  }
  // A body taken by a sink (a download) is read in large pieces: fewer reads and calls
  // for the same bytes.
  if (r.body_sink) set(curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kSinkBufferBytes));
  set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress));
  set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &x));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &x));

  const bool has_body = r.body.kind != RequestBody::Kind::none;
  // HEAD needs NOBODY, since merely renaming the method would leave libcurl waiting for a body.
  // CUSTOMREQUEST changes only the method's name; whether a body is sent is settled by the upload
  // options below.
  if (r.method == "GET" && !has_body) {
    set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  } else if (r.method == "HEAD" && !has_body) {
    set(curl_easy_setopt(c, CURLOPT_NOBODY, 1L));
  } else {
    set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
  }
  if (has_body) {
    const uint64_t size =
        r.body.kind == RequestBody::Kind::bytes ? r.body.bytes.size() : r.body.size;
    if (r.body.kind == RequestBody::Kind::file) {
      // The caller's descriptor may stand anywhere in the file, so its offset is noted before the
      // first read for on_seek to return to. A descriptor that cannot seek gives 0 here, and a
      // later rewind then fails in on_seek.
      x.file_start = ::lseek(r.body.fd, 0, SEEK_CUR);
      if (x.file_start < 0) x.file_start = 0;
    }
    set(curl_easy_setopt(c, CURLOPT_UPLOAD, 1L));
    set(curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size)));
    set(curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read));
    set(curl_easy_setopt(c, CURLOPT_READDATA, &x));
    set(curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &on_seek));
    set(curl_easy_setopt(c, CURLOPT_SEEKDATA, &x));
    // A file body is read and sent in large pieces: a large upload then costs few
    // reads and sends (libcurl's default piece is 64 KiB).
    if (r.body.kind == RequestBody::Kind::file) {
      set(curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kFileUploadPieceBytes));
    }
  }

  // Authorization first, then Depth, then the operation's headers. "Expect:" keeps
  // libcurl from adding "Expect: 100-continue" to larger bodies.
  bool headers_ok =
      append_header(h.headers, "Authorization", basic_authorization_value(r.username, r.password));
  if (r.depth) headers_ok = headers_ok && append_header(h.headers, "Depth", *r.depth);
  for (const HttpHeader& header : r.headers) {
    headers_ok = headers_ok && append_header(h.headers, header.name, header.value);
  }
  if (has_body) {
    curl_slist* next = curl_slist_append(h.headers, "Expect:");
    headers_ok = headers_ok && next != nullptr;
    // The list is replaced only on success, so a failed append does not lose the headers already
    // built.
    if (next) h.headers = next;
  }
  ok = ok && headers_ok;
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers));
  return ok;
}

}  // namespace

// All checks come before the handle is created, so a refused request opens no connection. The
// credentials rule comes first: a URL that breaks it gives insecure_url even when the method or a
// header is invalid too.
Result<Response, SendFailure> webdav_send_request(const Request& request) {
  if (!url_may_carry_credentials(request.url)) return failure(SendFailure::insecure_url);
  if (!is_http_token(request.method) || !is_http_header_text(request.url)) {
    return failure(SendFailure::connection_failed);
  }
  for (const HttpHeader& h : request.headers) {
    if (!is_http_token(h.name) || !is_http_header_text(h.value)) return failure(SendFailure::connection_failed);
  }
  if (request.depth && !is_http_header_text(*request.depth)) return failure(SendFailure::connection_failed);
  if (request.body.kind == RequestBody::Kind::file && request.body.fd < 0) {
    return failure(SendFailure::connection_failed);
  }

  global_init_once();
  CurlHandle handle;
  handle.curl = curl_easy_init();
  if (!handle.curl) return failure(SendFailure::connection_failed);

  Exchange x(request);
  x.curl = handle.curl;
  x.body_idle = request.timeouts.body_idle.count() > 0 ? request.timeouts.body_idle
                                                       : request.timeouts.head;
  if (!configure(handle, x)) return failure(SendFailure::connection_failed);

  const CURLcode rc = curl_easy_perform(handle.curl);

  // Without a final head there is no Response to return. The flag covers the limit kept by
  // on_progress, the libcurl code its own connect and total limits; a refused redirect or an
  // oversized head ends as connection_failed.
  if (!x.head_done) {
    if (x.head_timed_out || rc == CURLE_OPERATION_TIMEDOUT) return failure(SendFailure::timeout);
    return failure(SendFailure::connection_failed);
  }
  Response response = std::move(x.response);
  // Tested before rc, because finish_head's deliberate stop makes libcurl report an error.
  if (x.stopped_at_head) {
    response.body_outcome = x.too_large ? BodyOutcome::too_large : BodyOutcome::not_read;
    response.body.clear();
    return response;
  }
  if (rc == CURLE_OK) {
    response.body_outcome = BodyOutcome::complete;
  } else if (x.too_large) {
    // The part already held is thrown away, so a caller cannot mistake a truncated body for a
    // whole one; body_bytes still tells how much was taken.
    response.body_outcome = BodyOutcome::too_large;
    response.body.clear();
  } else if (x.sink_stopped) {
    response.body_outcome = BodyOutcome::sink_stopped;
  } else if (rc == CURLE_PARTIAL_FILE && !x.body_timed_out) {
    response.body_outcome = BodyOutcome::ended_early;
  } else {
    response.body_outcome = BodyOutcome::failed;
  }
  return response;
}

// insecure_url and timeout keep their own texts; whatever else prevented a head shares
// connection_failed.
IoError webdav_transport_error(SendFailure failure) {
  switch (failure) {
    case SendFailure::insecure_url: return webdav_error("insecure_url");
    case SendFailure::timeout: return webdav_error("timeout");
    case SendFailure::connection_failed: break;
  }
  return webdav_error("connection_failed");
}

// An idle time-out and a dropped connection share this error, as BodyOutcome::failed does not tell
// them apart either.
IoError webdav_body_error() { return webdav_error("connection_failed"); }

}  // namespace kelvo::webdav
