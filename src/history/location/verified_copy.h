// Copying one stored file into another pool so that the copy holds the source's
// bytes: compared by SHA-256, never by length alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io_error.h"

namespace kelvo::history {

struct VerifiedCopy {
  std::filesystem::path destination;
  uint64_t bytes = 0;
  bool written = false;  // false: the destination already held the source's bytes
};

// Copies the regular file `source` (opened without following a final link; anything
// else fails with "snapshot_file_missing") to `destination` inside `destination_root`.
// An existing destination whose SHA-256 equals the source's is kept as it is; any
// other is replaced. The copy is written under a temporary name beside the
// destination (exclusive, no-follow), synced, read back and compared by SHA-256 with
// the bytes read from the source (also with `expected_sha256` when given: a source
// whose bytes are not the ones its record names fails with "version_content_corrupt"),
// then renamed into place and its folder synced. Missing folders are created; a
// destination whose folders lead out of `destination_root` fails with "invalid_path".
// On failure no temporary file remains and the destination is as it was.
IoResult<VerifiedCopy> copy_file_verified(const std::filesystem::path& source,
                                          const std::filesystem::path& destination_root,
                                          const std::filesystem::path& destination,
                                          const std::optional<std::string>& expected_sha256 = std::nullopt);

// The SHA-256 (64 lower-case hex digits) of the regular file at `path`, read without
// following a final link; "not_a_regular_file" for anything else.
IoResult<std::string> sha256_of_file(const std::filesystem::path& path);

}  // namespace kelvo::history
