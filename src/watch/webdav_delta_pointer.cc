#include "watch/webdav_delta_pointer.h"

#include <unistd.h>

#include <cerrno>

#include "base/json.h"

namespace kelvo::watch {

std::optional<std::string> read_delta_pointer(int fd, uint64_t size) {
  if (size == 0 || size > kDeltaPointerMaxBytes) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  // Cheap refusal first: most small files are no JSON at all.
  if (bytes.find(kDeltaPointerKind) == std::string::npos) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto kind = doc.find("kind");
  if (kind == doc.end() || !kind->is_string() || kind->get<std::string>() != kDeltaPointerKind) return std::nullopt;
  return bytes;
}

}  // namespace kelvo::watch
