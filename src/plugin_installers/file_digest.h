// SHA-256 digests as 64 lower-case hexadecimal digits, streamed (never the whole
// file in memory).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelvo::plugin_installers {

// The digest of the regular file at `path` (links followed), or none
// when it cannot be opened or read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// Feeds bytes to a SHA-256 digest.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, size_t size);
  // The digest of everything fed; the stream is spent afterwards.
  std::string finish_hex();

 private:
  void* context_;
};

}  // namespace kelvo::plugin_installers
