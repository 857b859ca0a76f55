// The web interface built into the program: every file under ui/, brotli-compressed
// at build time by tools/embed_assets.cc into a generated table.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::desktop {

struct EmbeddedAsset {
  std::string_view path;      // relative to ui/, forward slashes ("index.html")
  std::string_view mime;      // see asset_mime_type()
  const char* data;           // brotli stream
  size_t size;                // bytes of the brotli stream
  size_t original_size;       // bytes once decompressed
};

// The whole table, sorted by path (bytewise). Defined by the generated source.
std::span<const EmbeddedAsset> embedded_asset_table();

// The asset at `path` (relative, no leading slash), or null.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// The asset's original bytes, or none when its stream does not decompress to exactly
// original_size bytes.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace kelvo::desktop
