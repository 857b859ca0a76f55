// The limits of the WebDAV operations: their time-outs and the cap on bodies held in
// memory, with test seams that shorten them and one that names a test server's
// certificate as trusted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvo::webdav {

// Time-outs of the operations. Each bounds an exchange up to the response head, and
// each later wait for body bytes (see webdav_request.h).
inline constexpr std::chrono::seconds kProbeTimeout{6};       // PROPFIND Depth 0
inline constexpr std::chrono::seconds kHeadTimeout{30};       // HEAD
inline constexpr std::chrono::seconds kChangeTimeout{60};     // MOVE, MKCOL, DELETE, PUT of bytes
inline constexpr std::chrono::seconds kGetTimeout{120};       // GET into memory, ranged GET
inline constexpr std::chrono::seconds kDownloadTimeout{900};  // download into a local file

// The largest body held in memory: 512 MiB.
inline constexpr uint64_t kMemoryBodyCap = 536870912;

// The time-out of a PUT streamed from a file of `size` bytes: size / 262144 seconds
// rounded down, at least 300 and at most 86400 (1 GiB: 4096 s).
std::chrono::seconds webdav_put_file_timeout(uint64_t size);

// The time-out a call uses for an operation whose time-out is `nominal`: `nominal`,
// or the test override when one is set.
std::chrono::milliseconds webdav_effective_timeout(std::chrono::milliseconds nominal);

// The memory cap a call uses: kMemoryBodyCap, or the test override.
uint64_t webdav_effective_memory_cap();

// Test seams, process-wide: replace every time-out / the memory cap; none restores
// the real values. A test sets them and puts back none when done.
void set_webdav_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);
void set_webdav_memory_cap_for_testing(std::optional<uint64_t> cap);

// Test seam, process-wide: a PEM file a call uses as its CA bundle in place of the
// system's bundle file (a loopback test server's own certificate); none puts the
// system's bundle back. Peer and host name checks stay on either way.
void set_webdav_ca_file_for_testing(std::optional<std::filesystem::path> ca_file);

// The file set by set_webdav_ca_file_for_testing, or "" when none is set.
std::string webdav_ca_file_for_testing();

}  // namespace kelvo::webdav
