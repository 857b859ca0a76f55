/*
 * Looks up built-in interface files by path in the generated table and unpacks their brotli
 * streams into memory on each request.
 */
#include "shell/desktop/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace kelvo::desktop {

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  const auto table = embedded_asset_table();
  const auto it = std::lower_bound(table.begin(), table.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first path not less than `path`, which may be a neighbour, or the end.
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(asset.size, reinterpret_cast<const uint8_t*>(asset.data),
                                              &decoded, reinterpret_cast<uint8_t*>(out.data()));
  // A longer stream fails for lack of room; a shorter one succeeds but leaves `decoded` too small.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size) return std::nullopt;
  return out;
}

}  // namespace kelvo::desktop
