/*
 * Sends HTTP requests either through libcurl or as raw bytes on a loopback socket. http_request
 * fills an HttpReply through append_to; the raw functions are used in sequence: connect_loopback,
 * send_all, read_reply, then reply_status on the bytes read. No function fails a test by itself:
 * errors come back as a curl code, -1, false, or a short or empty reply.
 */
#include "bridge_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kelvo::testing {

namespace {

// libcurl aborts the transfer unless the callback returns the full size it was given.
size_t append_to(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpReply http_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                       const std::optional<std::string>& body, CURL* reuse) {
  CURL* curl = reuse ? reuse : curl_easy_init();
  HttpReply reply;
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_to);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (body) {
    // libcurl keeps the pointer without copying, so the body must live until the transfer is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, method == "GET" ? 1L : 0L);
    if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // A reused handle outlives this call, so it must let go of the list before that is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (!reuse) curl_easy_cleanup(curl);
  return reply;
}

// The caller owns the descriptor and closes it.
int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into a false result; without it SIGPIPE would end
    // the test program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string read_reply(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      const size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::strtoull(got.c_str() + at + 16, nullptr, 10);
      // With the blank line found at 100 and a Content-Length of 20, the reply is complete at 124
      // bytes; without that header it is complete at 104.
      if (got.size() >= head_end + 4 + length) return got;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<size_t>(n));
  }
}

int reply_status(const std::string& reply) {
  // HTTP/1.1 200 has 12 characters, with the status at offset 9.
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.")) return 0;
  return std::atoi(reply.c_str() + 9);
}

}  // namespace kelvo::testing
