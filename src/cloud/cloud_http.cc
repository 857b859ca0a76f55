/*
 * Runs one blocking HTTP exchange on a libcurl handle that lives only for the call. send() checks
 * the URL, bearer and headers first, then gives the address of a Transfer on its stack to the
 * callbacks, which run inside curl_easy_perform and collect the answer there. A callback that
 * stops the transfer for a reason other than cancellation sets a flag in it, because libcurl's
 * code alone would not tell the reasons apart. send() therefore reads the flags before the code.
 */
#include "cloud/cloud_http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/http_header_text.h"
#include "base/loopback_host.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::cloud {
namespace {

void global_init_once() {
  // libcurl's global set-up must be complete before a handle is used. Threads that send for the
  // first time together wait here until one of them has done it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What an answer with a sink keeps of a body that is no success: enough for its text.
constexpr size_t kErrorBodyCap = 65536;

// The state of one exchange, shared by send() and its callbacks. It borrows the exchange and the
// handle, so it must not outlive either.
struct Transfer {
  const Exchange* exchange = nullptr;
  Answer answer;
  std::optional<uint64_t> declared;
  bool too_large = false;
  bool sink_stopped = false;
  uint64_t sent = 0;
  bool read_failed = false;
  CURL* curl = nullptr;
  // Taken when the Transfer is made, before connecting, so name lookup and connection time count
  // towards the deadline.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // The end that ExchangeLimits::total_for_length set once the head came.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool deadline_passed = false;
};

// libcurl calls this once for each header line, the blank one at the end included. Any return
// other than the full byte count would abort the transfer, so lines that are skipped still return
// n.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {  // the head's end (a later head, after a 100 Continue, sets it again)
    if (t->exchange->limits.total_for_length)
      t->deadline = t->start + t->exchange->limits.total_for_length(t->declared);
    return n;
  }
  if (line.rfind("HTTP/", 0) == 0) {  // a new head (after a 100 Continue): start over
    t->answer.headers.clear();
    // Without this, a length from an interim head would be held against the final body.
    t->declared.reset();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  HeaderLine h;
  h.name = std::string(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  h.value = std::string(value);
  if (ascii_equal_ignoring_case(h.name, "Content-Length")) {
    // A length that does not parse leaves `declared` as it was, so on its own it counts as no
    // declared length.
    if (auto length = parse_decimal_u64(h.value)) t->declared = *length;
  }
  t->answer.headers.push_back(std::move(h));
  return n;
}

// Takes the body in pieces of whatever size libcurl delivers. With a sink, only a success body
// reaches it; another status's body is collected in memory so that an error text can be made from
// it.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  if (t->exchange->sink) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t->exchange->sink && (status < 200 || status > 299)) {
    if (t->answer.body.size() + n <= kErrorBodyCap) t->answer.body.append(data, n);
    // Counts the bytes even when they were not kept, because send() compares this total with the
    // declared length.
    t->answer.body_bytes += n;
    return n;
  }
  const uint64_t cap = t->exchange->cap;
  // Checked before the piece is stored or passed on, so neither memory nor the sink gets more than
  // the cap. With a cap of 65536 and 65000 bytes received, a piece of 536 still fits and one of
  // 537 stops the transfer.
  if ((t->declared && *t->declared > cap) || t->answer.body_bytes + n > cap) {
    t->too_large = true;
    return 0;  // stops the transfer
  }
  t->answer.body_bytes += n;
  if (t->exchange->sink) {
    if (!t->exchange->sink(std::string_view(data, n))) {
      t->sink_stopped = true;
      return 0;
    }
  } else {
    t->answer.body.append(data, n);
  }
  return n;
}

// libcurl calls this regularly even while no data moves, so a stalled exchange can still be
// cancelled or reach its deadline.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const std::atomic<bool>* cancel = t->exchange->limits.cancel;
  if (cancel && cancel->load()) return 1;  // non-zero aborts the transfer
  if (t->deadline && std::chrono::steady_clock::now() > *t->deadline) {
    // Both stops make libcurl report the same aborted-by-callback code; this flag is what lets
    // send() answer "timeout" instead of "cancelled".
    t->deadline_passed = true;
    return 1;
  }
  return 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const Exchange& e = *t->exchange;
  const uint64_t left = e.body_size - t->sent;
  // Never reads past body_size, even if the file has grown since it was measured. With a body_size
  // of 300000 and 262144 sent, at most 37856 bytes are read; after that, 0 tells libcurl the body
  // is complete.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * count));
  if (want == 0) return 0;
  ssize_t got;
  do {
    got = ::read(e.body_fd, buffer, want);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {  // the file ended early or failed: never send a short body as complete
    t->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  t->sent += static_cast<uint64_t>(got);
  // Sees just the bytes handed to libcurl, in order, so a caller can for example hash what is sent
  // without a second read.
  if (e.body_read) e.body_read(std::string_view(buffer, static_cast<size_t>(got)));
  return static_cast<size_t>(got);
}

// The host of an absolute URL after "://": up to "/", "?" or "#", without the port;
// none when user information is present.
std::optional<std::string> url_host(std::string_view rest) {
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  // An IPv6 address has colons of its own, so it is cut at the closing bracket: "[::1]:8080" gives
  // "[::1]", while "localhost:3000" is cut at its colon below.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(authority.substr(0, close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

}  // namespace

// Only the first header of that name counts. If its value has a character outside TAB and visible
// ASCII the result is none, and a later header of the same name is not tried.
std::optional<std::string> Answer::printable_header(std::string_view name) const {
  for (const HeaderLine& h : headers) {
    if (!ascii_equal_ignoring_case(h.name, name)) continue;
    for (unsigned char c : h.value) {
      if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    }
    return h.value;
  }
  return std::nullopt;
}

bool url_allowed(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, sep));
  auto host = url_host(url.substr(sep + 3));
  if (!host) return false;
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(*host);
}

std::chrono::milliseconds object_transfer_timeout(uint64_t size) {
  // 10 MiB would give 40 s and is raised to 300; 1 GiB gives 4096 s.
  uint64_t seconds = std::clamp<uint64_t>(size / 262144, 300, 86400);
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

// Everything that can be refused from the arguments alone is refused before a handle exists.
// Blocks until the exchange ends; a status outside 2xx is still a successful Result, so callers
// must look at the status.
Result<Answer> send(const Exchange& exchange, std::string* sink_error) {
  if (!url_allowed(exchange.url)) return failure("insecure_url");
  // A token or header text with CR, LF or NUL would write headers of its own.
  if (exchange.bearer && !is_http_header_text(trim_unicode_whitespace(*exchange.bearer))) return failure("invalid_token");
  if (!is_http_token(exchange.method) || !is_http_header_text(exchange.url)) return failure("invalid_input");
  for (const HeaderLine& h : exchange.headers) {
    if (!is_http_token(h.name) || !is_http_header_text(h.value)) return failure("invalid_header_value");
  }
  global_init_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return failure("network_error");
  Transfer t;
  t.exchange = &exchange;
  t.curl = curl;
  struct curl_slist* headers = nullptr;
  std::string authorization;
  if (exchange.bearer) {
    authorization = "Authorization: Bearer " + std::string(trim_unicode_whitespace(*exchange.bearer));
    headers = curl_slist_append(headers, authorization.c_str());
  }
  // curl_slist_append copies the text, so the temporary string may end with the statement.
  for (const HeaderLine& h : exchange.headers) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
  // A name with no value removes the header libcurl would add itself; otherwise a larger upload
  // could first wait for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, exchange.url.c_str());
  // Changes only the method word of the request. Whether a body is sent or expected is set further
  // down by NOBODY, UPLOAD and POSTFIELDS.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string switches proxies off, including those named in environment variables; leaving
  // the option unset would not.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its time-outs, which is not sound in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(exchange.limits.connect.count()));
  if (exchange.limits.low_speed_time) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(exchange.limits.low_speed_time->count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(exchange.limits.low_speed_bytes));
  }
  if (exchange.limits.cancel) {
    if (exchange.limits.cancel->load()) {
      curl_easy_cleanup(curl);
      return failure("cancelled");
    }
  }
  // libcurl leaves the progress callback off by default, so it is switched on only when there is
  // something to poll.
  if (exchange.limits.cancel || exchange.limits.total_for_length) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Changing the method word alone would leave libcurl waiting for a body that a HEAD answer does
  // not carry.
  if (exchange.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // A descriptor goes before the bytes in memory. Without one, GET, HEAD and DELETE send no body,
  // even if exchange.body is filled.
  if (exchange.body_fd >= 0) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(exchange.body_size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 262144L);
  } else if (exchange.method != "GET" && exchange.method != "HEAD" && exchange.method != "DELETE") {
    // libcurl keeps this pointer without copying, so the caller's bytes must stay valid until
    // send() returns. The size is given because a string_view need not end in NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, exchange.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // The status belongs to the handle and must be read before the clean-up below.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The bearer's copy is not left in freed memory.
  std::fill(authorization.begin(), authorization.end(), '\0');
  // The flags go first: a stop in on_body reaches libcurl as a write error, which the switch would
  // turn into "network_error".
  if (t.too_large) return failure("response_body_too_large");
  if (t.sink_stopped) return failure(sink_error && !sink_error->empty() ? *sink_error : std::string("io_error"));
  if (t.read_failed) return failure("snapshot_read_failed");
  if (t.deadline_passed) return failure("timeout");
  switch (code) {
    case CURLE_OK:
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      return failure("cancelled");
    case CURLE_OPERATION_TIMEDOUT:
      return failure("timeout");
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return failure("connection_failed");
    case CURLE_PARTIAL_FILE:
      return failure("invalid_data");  // shorter than its Content-Length
    default:
      return failure("network_error");
  }
  t.answer.status = static_cast<int>(status);
  // Catches a body whose counted bytes differ from its declared length, say 480 of 500. HEAD is
  // exempt because its Content-Length describes a body that is not sent.
  if (t.declared && *t.declared != t.answer.body_bytes && exchange.method != "HEAD") return failure("invalid_data");
  return std::move(t.answer);
}

}  // namespace kelvo::cloud
