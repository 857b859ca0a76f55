/*
 * Answers a handful of WebDAV methods over real loopback sockets from files and collections held
 * in memory. An accept thread gives each connection its own worker, which reads one request, sends
 * one answer and closes. A request is logged first, then offered to the intercept, and the stored
 * state answers only if the intercept declines. One mutex guards the state shared by these threads
 * and the test, and it is released while the intercept runs. On destruction the accept thread ends
 * before the workers are joined.
 */
#include "webdav/delta/memory_dav_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace kelvo::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns "a%20b" into "a b". A percent sign without two characters after it is kept as it is, and a
// plus sign is not turned into a space.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// send() may take only part of the bytes, so it is repeated from where it stopped. MSG_NOSIGNAL
// turns a connection closed by the client into an error return; otherwise SIGPIPE could end the
// test process.
bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    default: return "Status";
  }
}

}  // namespace

// Binds to port 0, so the kernel picks a free port and getsockname reads it back, which lets
// servers run side by side. If a step fails, no thread is started. Listening begins before the
// thread does, so a client can connect as soon as the constructor returns.
MemoryDavServer::MemoryDavServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  collections_.insert("/");
  thread_ = std::thread([this] { serve(); });
}

// The accept thread is joined first, after which no worker can be added. The mutex must be free
// during the joins, because workers take it to answer. The listening socket is closed last, when
// nothing polls it any more.
MemoryDavServer::~MemoryDavServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : workers_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string MemoryDavServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void MemoryDavServer::set_intercept(std::function<bool(const DavRequest&, DavResponse&)> intercept) {
  std::lock_guard lock(mu_);
  intercept_ = std::move(intercept);
}

// Returns a copy, so a test can go through it while workers keep storing files.
std::map<std::string, std::string> MemoryDavServer::files() const {
  std::lock_guard lock(mu_);
  return files_;
}

bool MemoryDavServer::has_collection(const std::string& path) const {
  std::lock_guard lock(mu_);
  return collections_.contains(path);
}

void MemoryDavServer::put_file(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(bytes);
}

std::vector<std::pair<std::string, std::string>> MemoryDavServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

void MemoryDavServer::serve() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // Waiting at most 50 ms brings the loop back to the stop flag even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

// Reads the head, then the body up to its declared length, and sends one answer. A client that
// closes before either is complete gets no answer, and its request is neither logged nor stored.
void MemoryDavServer::handle(int fd) {
  std::string in;
  char buf[65536];
  size_t head_end = std::string::npos;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  DavRequest req;
  const std::string head = in.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The query is cut off before decoding, so an encoded question mark stays part of the path.
  if (const size_t q = target.find('?'); q != std::string::npos) target.resize(q);
  req.path = percent_decode(target);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The last header line has no line break of its own, because the head was cut just before the
    // blank line.
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Header names are case-insensitive, so they are stored in lower case for the lookups below.
      // When a name is repeated, the last value wins.
      req.headers[lower(line.substr(0, colon))] = value;
    }
    pos = e + 2;
  }
  // The reads for the head may already have brought in part of the body.
  req.body = in.substr(head_end + 4);
  size_t want = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoull(it->second);
  // A client that sent Expect may hold back its body until it sees this interim answer.
  if (req.headers.count("expect")) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  while (req.body.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.body.append(buf, static_cast<size_t>(n));
  }
  DavResponse res = answer(req);
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  // An intercept can declare a length other than the body's, which makes the transfer itself look
  // cut short or too long.
  const size_t declared = res.content_length.value_or(res.body.size());
  out += "Content-Length: " + std::to_string(declared) + "\r\nConnection: close\r\n\r\n";
  // HEAD still declares the length of the stored file, which is how a client learns the size
  // without reading the content.
  if (req.method != "HEAD") out += res.body;
  send_all(fd, out);
  ::shutdown(fd, SHUT_WR);
}

DavResponse MemoryDavServer::answer(const DavRequest& req) {
  std::function<bool(const DavRequest&, DavResponse&)> intercept;
  {
    std::lock_guard lock(mu_);
    log_.emplace_back(req.method, req.path);
    // Copied under the lock and called after its release, so an intercept can use files() or
    // put_file() without a deadlock.
    intercept = intercept_;
  }
  DavResponse res;
  if (intercept && intercept(req, res)) return res;
  std::lock_guard lock(mu_);
  const std::string& p = req.path;
  if (req.method == "PUT") {
    // The status is chosen before the assignment below, which would create the entry and make each
    // PUT look like an overwrite.
    res.status = files_.contains(p) ? 204 : 201;
    files_[p] = req.body;
  } else if (req.method == "GET" || req.method == "HEAD") {
    auto it = files_.find(p);
    if (it == files_.end()) {
      res.status = 404;
    } else {
      res.body = it->second;
      // Built from the size alone: five stored bytes give "e5", and other content of the same
      // length has the same tag.
      res.headers.emplace_back("ETag", "\"e" + std::to_string(it->second.size()) + "\"");
    }
  } else if (req.method == "MKCOL") {
    res.status = collections_.insert(p).second ? 201 : 405;
  } else if (req.method == "DELETE") {
    res.status = files_.erase(p) > 0 ? 204 : 404;
  } else if (req.method == "MOVE") {
    std::string dest = req.headers.count("destination") ? req.headers.at("destination") : "";
    // The destination may be a full URL, so everything before the first slash after the host is
    // dropped. It is then decoded like a request path, so both use the same keys.
    if (const size_t scheme = dest.find("://"); scheme != std::string::npos) {
      const size_t slash = dest.find('/', scheme + 3);
      dest = slash == std::string::npos ? "/" : dest.substr(slash);
    }
    dest = percent_decode(dest);
    auto it = files_.find(p);
    if (it == files_.end()) {
      res.status = 404;
    } else {
      res.status = files_.contains(dest) ? 204 : 201;
      // Adding to a std::map leaves its iterators valid, so `it` can still be erased after this
      // line.
      files_[dest] = it->second;
      files_.erase(it);
    }
  } else {
    res.status = 405;
  }
  return res;
}

}  // namespace kelvo::testing
