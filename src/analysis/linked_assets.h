// The files a design document refers to (placed images, linked documents, fonts), found
// without reading the document's format: text in its first bytes that looks like the
// path of an asset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::analysis {

// How much of a document's head is scanned for asset paths.
inline constexpr size_t kLinkedAssetScanBytes = 524'288;

// The asset paths named in the first kLinkedAssetScanBytes of `data`: printable runs
// (bytes from 0x20 up, 0x7F excepted; 5 to 1024 bytes, valid UTF-8, trimmed, no
// control character) that hold a slash or backslash and end in an asset extension
// (jpg, png, psd, ai, pdf, indd, the font types ...; also before a further "/" or
// "\", as inside a package folder) or contain "Assets"/"assets". Backslashes become
// slashes and slashes at both ends are removed. Each path once, sorted. Never fails.
//   "C:\Work\Links\hero.PNG" -> "C:/Work/Links/hero.PNG"; "photo.png" -> nothing.
std::vector<std::string> extract_linked_asset_paths(std::string_view data);

}  // namespace kelvo::analysis
