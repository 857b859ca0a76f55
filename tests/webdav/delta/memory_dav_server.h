// A WebDAV stand-in on 127.0.0.1 that keeps its files in memory, for the answers a
// real server will not give on request: a refused MOVE, a body cut short, an object
// whose bytes are not its name's. It answers PUT, GET, HEAD, MKCOL, MOVE and DELETE
// (no authentication check, one connection per request), and lets a test change any
// answer through `intercept` before the store is consulted.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testing {

struct DavRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct DavResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A declared length other than the body's (a body cut short); none: the body's.
  std::optional<size_t> content_length;
};

class MemoryDavServer {
 public:
  MemoryDavServer();
  ~MemoryDavServer();
  MemoryDavServer(const MemoryDavServer&) = delete;
  MemoryDavServer& operator=(const MemoryDavServer&) = delete;

  // "http://127.0.0.1:<port>/" (the mount point is "/").
  std::string url() const;
  bool running() const { return port_ != 0; }

  // Called for every request before the store answers it; true when it has answered.
  void set_intercept(std::function<bool(const DavRequest&, DavResponse&)> intercept);

  // The files and collections stored, by decoded path ("/_delta/heads/x.json").
  std::map<std::string, std::string> files() const;
  bool has_collection(const std::string& path) const;
  void put_file(const std::string& path, std::string bytes);
  // Every request's method and path, in order.
  std::vector<std::pair<std::string, std::string>> requests() const;

 private:
  void serve();
  void handle(int fd);
  DavResponse answer(const DavRequest& req);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::set<std::string> collections_;
  std::vector<std::pair<std::string, std::string>> log_;
  std::function<bool(const DavRequest&, DavResponse&)> intercept_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace kelvo::testing
