/*
 * Scans the head of a document for runs of printable bytes and puts them through successively
 * narrower tests: run length and UTF-8, then after trimming the look of an asset path, then the
 * length again once slashes are normalized. The survivors gather in an ordered set, which gives
 * the sorted result without repeats. No state outlives a call.
 */
#include "analysis/linked_assets.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/utf8.h"

namespace kelvo::analysis {
namespace {

constexpr size_t kRunMaxBytes = 1024;
constexpr size_t kRunMinBytes = 5;

constexpr std::array<std::string_view, 22> kAssetExtensions = {
    "jpg", "jpeg", "png", "gif", "tiff", "tif",   "webp", "ai",  "eps", "pdf", "indd",
    "ttf", "otf",  "ttc", "tte", "otc",  "dfont", "woff", "woff2", "eot", "psd", "psb"};

// Bytes from 0x80 up count, so multi-byte characters stay inside a run; whether they form valid
// UTF-8 is checked once the run is cut.
bool is_run_byte(unsigned char c) { return c >= 0x20 && c != 0x7F; }

// "." + extension at the end, or followed by a separator (a package folder's inside).
// The extensions are ASCII, so an ASCII lower-casing matches as a full one would.
bool has_asset_extension(std::string_view lowered, std::string_view extension) {
  std::string dotted = ".";
  dotted.append(extension);
  if (lowered.ends_with(dotted)) return true;
  for (char separator : {'/', '\\'}) {
    if (lowered.find(dotted + separator) != std::string_view::npos) return true;
  }
  return false;
}

// U+0000-U+001F, U+007F, and the C1 controls U+0080-U+009F (UTF-8 C2 80 .. C2 9F).
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+00A0 (C2 A0) lies just past the range and passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_asset_candidate(std::string_view candidate) {
  if (candidate.size() < kRunMinBytes || candidate.size() > kRunMaxBytes) return false;
  if (has_control_character(candidate)) return false;
  if (candidate.find_first_of("/\\") == std::string_view::npos) return false;
  std::string lowered(candidate);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view extension : kAssetExtensions)
    if (has_asset_extension(lowered, extension)) return true;
  // Tested on the text as written, not the lowered copy, so "ASSETS/logo" does not pass here.
  return candidate.find("Assets") != std::string_view::npos || candidate.find("assets") != std::string_view::npos;
}

std::string asset_path_of(std::string_view candidate) {
  std::string path(candidate);
  std::replace(path.begin(), path.end(), '\\', '/');
  const size_t first = path.find_first_not_of('/');
  // Text made of slashes alone leaves nothing; past this check some other character exists, so the
  // backward search below must succeed.
  if (first == std::string::npos) return {};
  const size_t last = path.find_last_not_of('/');
  return path.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> extract_linked_asset_paths(std::string_view data) {
  const std::string_view window = data.substr(0, std::min(data.size(), kLinkedAssetScanBytes));
  std::set<std::string> paths;
  // Returning here also keeps the unsigned subtraction in the loop condition from wrapping on a
  // window shorter than kRunMinBytes.
  if (window.size() <= kRunMinBytes) return {};
  size_t at = 0;
  while (at < window.size() - kRunMinBytes) {
    if (!is_run_byte(static_cast<unsigned char>(window[at]))) {
      ++at;
      continue;
    }
    size_t end = at + 1;
    while (end < window.size() && end - at < kRunMaxBytes && is_run_byte(static_cast<unsigned char>(window[end])))
      ++end;
    const std::string_view run = window.substr(at, end - at);
    // The byte that ended the run is stepped over too.
    at = end + 1;
    if (run.size() < kRunMinBytes || !is_valid_utf8(run)) continue;
    const std::string_view candidate = trim_unicode_whitespace(run);
    if (!is_asset_candidate(candidate)) continue;
    std::string path = asset_path_of(candidate);
    // Removing outer slashes can shorten a path below the minimum: "/a.ai" passes as a candidate
    // with five bytes but becomes "a.ai" with four and is dropped.
    if (path.size() >= kRunMinBytes) paths.insert(std::move(path));
  }
  return {paths.begin(), paths.end()};
}

}  // namespace kelvo::analysis
