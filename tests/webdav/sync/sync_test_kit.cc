/*
 * Relays HTTP requests to a loopback server and reads back what a drive's item store holds on
 * disk. For each request the stub receives, forward_once opens a new socket, sends the request on
 * and returns the full answer, while the stub keeps the request for targets() to read later. The
 * store readers load from disk on every call, so a test sees the state at that moment and can
 * compare it before and after a sync.
 */
#include "webdav/sync/sync_test_kit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "webdav/items/item_store.h"

namespace kelvo::testing {
namespace {

// The whole answer of `origin` to `request`, read until the server closes.
std::string forward_once(int port, std::string request) {
  const size_t line_end = request.find("\r\n");
  // The header goes right after the request line. It makes the server close once it has answered,
  // and that close is what ends the recv loop below; a connection kept alive would leave the loop
  // waiting.
  if (line_end != std::string::npos) request.insert(line_end + 2, "Connection: close\r\n");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

ForwardingStub::ForwardingStub(const std::string& origin) {
  const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
  stub_ = std::make_unique<LoopbackHttpStub>(
      [port](const std::string& request) -> std::optional<std::string> { return forward_once(port, request); },
      false);
}

std::vector<std::string> ForwardingStub::targets() {
  std::vector<std::string> seen;
  for (const std::string& request : stub_->requests()) seen.push_back(LoopbackHttpStub::target_of(request));
  return seen;
}

Drive sync_test_drive(const std::string& id, const std::string& server_url, const std::string& mount_point) {
  Drive d;
  d.id = id;
  d.name = mount_point;
  d.type = "webdav";
  d.server_url = server_url;
  d.username = "kelvo";
  d.mount_point = mount_point;
  d.mounted = true;
  return d;
}

std::set<std::string> stored_paths(const std::filesystem::path& root, const std::string& drive_id) {
  std::set<std::string> paths;
  auto map = webdav::items_store_load_domain(root, drive_id);
  // A load failure comes back as a set entry, so a comparison with expected paths fails and prints
  // the store's message.
  if (!map.ok()) return {"(store error: " + map.error().message + ")"};
  for (const auto& [id, record] : *map) {
    paths.insert(webdav::remote_path_normalize(record.path.value_or("")) + (record.is_dir ? "/" : ""));
  }
  return paths;
}

webdav::ItemRecord stored_record(const std::filesystem::path& root, const std::string& drive_id,
                                 const std::string& path) {
  auto map = webdav::items_store_load_domain(root, drive_id);
  if (!map.ok()) return {};
  for (const auto& [id, record] : *map) {
    if (record.path && webdav::remote_path_normalize(*record.path) == path) return record;
  }
  return {};
}

std::string store_bytes(const std::filesystem::path& root, const std::string& drive_id) {
  auto file = webdav::items_store_path(root, drive_id);
  if (!file.ok()) return "";
  std::ifstream in(*file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace kelvo::testing
