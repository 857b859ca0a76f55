/*
 * Makes the names under which copies of stored versions are written, and claims a free name beside
 * a live file. Both name builders take stem and extension from copy_name_parts and put the
 * extension back last, so that the copy keeps its file type. For a temporary copy, temp_copy_label
 * picks the label that temp_copy_path puts in the name; for a sibling, create_kelvo_new_sibling
 * tries the names of kelvo_new_name in turn, and it alone creates anything on disk.
 */
#include "history/opened_copies/opened_copy_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/io_error.h"
#include "base/siphash.h"
#include "base/utf8.h"
#include "history/documents/file_key.h"

namespace kelvo::history {
namespace {

constexpr std::string_view kOpenedCopyNamePrefix = "KELVON_";
constexpr std::string_view kOpenedCopyFallbackStem = "preview";

constexpr size_t kCopyNameMaxBytes = 255;
// The most a copy name adds to the stem besides the extension: "KELVON_" and "_" with a
// label of kCopyLabelMaxChars (more than "_kelvo_new_" and a counter of up to 10
// digits), and room for the ".tmp.<pid>.<ms>.<k>" of content rebuilt under its name.
constexpr size_t kCopyNameMarksMaxBytes = 7 + 1 + kCopyLabelMaxChars + 39;

struct CopyNameParts {
  std::string stem;
  std::optional<std::string> extension;
};

CopyNameParts copy_name_parts(std::string_view file_name) {
  // Cutting at either separator keeps folder parts of the stored name out of the copy's name,
  // which is later joined to a folder: "a\b.txt" gives "b.txt".
  const size_t slash = file_name.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  CopyNameParts parts{std::string(kOpenedCopyFallbackStem), std::nullopt};
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return parts;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    parts.stem = std::string(name);
    return parts;
  }
  // A trailing dot leaves the extension unset, so "report." yields the stem "report" and the dot
  // does not return in the copy's name.
  if (dot + 1 < name.size()) parts.extension = std::string(name.substr(dot + 1));
  if (dot > 0) parts.stem = std::string(name.substr(0, dot));
  // Every copy name made from the parts fits in 255 bytes: a long stem is cut on a
  // character boundary, and an extension that leaves no room for a stem is dropped.
  const size_t extension_bytes = parts.extension ? parts.extension->size() + 1 : 0;
  // The marks take 7 + 1 + 80 + 39 = 127 bytes, so an extension of 126 bytes still leaves one byte
  // for the stem and one of 127 is dropped.
  if (kCopyNameMarksMaxBytes + extension_bytes + 1 > kCopyNameMaxBytes) parts.extension.reset();
  // With "docx" the stem may take 255 - 127 - 5 = 123 bytes.
  const size_t room = kCopyNameMaxBytes - kCopyNameMarksMaxBytes - (parts.extension ? parts.extension->size() + 1 : 0);
  if (parts.stem.size() > room) parts.stem = truncate_utf8_to(parts.stem, room);
  return parts;
}

std::string with_extension(std::string name, const CopyNameParts& parts) {
  if (parts.extension) name += "." + *parts.extension;
  return name;
}

}  // namespace

std::string sanitize_copy_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
    if (!kept) continue;
    out.push_back(c);
    // The limit counts kept characters, not those read. They are all ASCII, so the cut cannot
    // split a character.
    if (out.size() == kCopyLabelMaxChars) break;
  }
  return out.empty() ? std::string("work") : out;
}

// The first two choices do not depend on the version, so opening another version of the same file
// leads to the same path.
std::string temp_copy_label(const std::optional<std::string>& stable_file_id, std::string_view drive_id,
                            std::string_view file_name, std::string_view version_id) {
  if (stable_file_id) {
    const std::string_view id = trim_unicode_whitespace(*stable_file_id);
    if (!id.empty()) return sanitize_copy_label(id);
  }
  const std::string_view drive = trim_unicode_whitespace(drive_id);
  const std::string key = normalize_file_key(file_name);
  if (!drive.empty() && !key.empty()) {
    // Room for the 16 hex digits of a 64-bit value and the closing NUL.
    std::array<char, 17> hex{};
    std::snprintf(hex.data(), hex.size(), "%llx", static_cast<unsigned long long>(siphash13_texts({drive, key})));
    return sanitize_copy_label(hex.data());
  }
  return sanitize_copy_label(version_id);
}

std::filesystem::path temp_copy_path(const std::filesystem::path& folder, std::string_view file_name,
                                     std::string_view label) {
  const CopyNameParts parts = copy_name_parts(file_name);
  // The label is sanitised here too, so a raw one cannot bring a separator into the name.
  // "docs/report.docx" with the label "ab12" gives "KELVON_report_ab12.docx".
  return folder / with_extension(std::string(kOpenedCopyNamePrefix) + parts.stem + "_" + sanitize_copy_label(label), parts);
}

std::string kelvo_new_name(std::string_view file_name, uint64_t n) {
  const CopyNameParts parts = copy_name_parts(file_name);
  // The clean-up recognises siblings by this same marker, kMarker in save_temp_names.cc; change
  // both together.
  std::string stem = parts.stem + "_kelvo_new";
  if (n != 1) stem += "_" + std::to_string(n);
  return with_extension(std::move(stem), parts);
}

Result<std::filesystem::path> create_kelvo_new_sibling(const std::filesystem::path& folder,
                                                       std::string_view file_name, uint64_t now_ms) {
  // Tries one name; true when it was created, false when something is there.
  auto claim = [&](uint64_t n, std::filesystem::path& out) -> Result<bool> {
    out = folder / kelvo_new_name(file_name, n);
    // O_CREAT with O_EXCL checks and creates in one step and fails on a link as well, even a
    // dangling one. A separate existence test would let two callers pick the same name.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // Only a taken name moves on to the next counter. Other errors, such as a missing folder or no
    // permission, end the search at once.
    if (errno == EEXIST) return false;
    return failure(io_error_code(IoError::from_errno(errno)));
  };
  std::filesystem::path path;
  for (uint64_t n = 1; n <= static_cast<uint64_t>(kKelvoNewLastCounter); ++n) {
    auto claimed = claim(n, path);
    if (!claimed.ok()) return std::move(claimed).take_failure();
    if (*claimed) return path;
  }
  uint64_t low = now_ms & 0xffffffffull;
  if (low == 0) low = 1;
  // A value up to 9999 was already tried in the loop, so it goes straight to the exhausted error.
  // For example, a `now_ms` of 4294967301 leaves 5 in its low 32 bits.
  if (low > static_cast<uint64_t>(kKelvoNewLastCounter)) {
    auto claimed = claim(low, path);
    if (!claimed.ok()) return std::move(claimed).take_failure();
    if (*claimed) return path;
  }
  return failure("kelvo_new_names_exhausted");
}

bool is_cloud_unavailable_error(std::string_view error) {
  static constexpr std::array<std::string_view, 7> kCodes = {
      "snapshot_not_available",      "snapshot_file_missing", "spillover_copy_missing",
      "empty_snapshot_rel",          "cloud_history_disabled", "missing_cloud_history_token",
      "missing_cloud_history_access_token"};
  for (auto code : kCodes) {
    // Matches anywhere in the text, so a code wrapped in a longer message still counts.
    if (error.find(code) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kelvo::history
