// Reading the carried ZIP packages in-process (libzip), never trusting their entries.
//
// Before anything is written or read, every entry is judged: a name that is absolute,
// holds an empty, "." or ".." component, a backslash or a control character, or an
// entry that is anything but a file or a folder (a link, a device) makes the package
// "zip_unsafe_entry"; more than kZipMaxEntries entries or more than kZipMaxBytes
// unpacked make it "zip_too_large"; a package libzip cannot open is "zip_open_failed".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace kelvo::plugin_installers {

inline constexpr uint64_t kZipMaxEntries = 10000;
inline constexpr uint64_t kZipMaxBytes = 512ull * 1024 * 1024;

// Called after each file entry is written (its path in the destination); an error
// stops the unpacking with that text. A test seam for a failing copy.
using UnpackStep = std::function<Status(const std::filesystem::path& written)>;

// Unpacks the package `zip` into the existing, empty folder `dest`: folders 0755,
// files 0644, created exclusively without following links. Errors as above, or
// "unpack_failed|<message>" for a failed read or write; on any error `dest` may hold a
// part of the package (the caller removes it), and nothing is written outside it.
Status unpack_zip(const std::filesystem::path& zip, const std::filesystem::path& dest,
                  const UnpackStep& after_each_file = {});

// The entry `name` of the package `zip`, whole, when the package passes the checks
// above and the entry is at most `cap` bytes; else none (also for a missing entry).
std::optional<std::string> read_zip_entry(const std::filesystem::path& zip, const std::string& name, uint64_t cap);

// The SHA-256 (lower-case hex) of the entry `name`, streamed; none as read_zip_entry
// (without the cap: the package's limit holds).
std::optional<std::string> zip_entry_sha256(const std::filesystem::path& zip, const std::string& name);

}  // namespace kelvo::plugin_installers
