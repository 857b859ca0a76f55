// The delta manifest reader on arbitrary bytes (a downloaded manifest). A manifest it
// accepts must verify, and write back to JSON that reads as the same manifest.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "history/chunks/delta_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvo::history;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = parse_cloud_manifest_bytes(bytes);
  if (!manifest.ok()) return 0;
  if (!verify_local_delta_manifest(*manifest).ok()) std::abort();
  auto again = parse_cloud_manifest_bytes(write_local_delta_manifest_json(*manifest));
  if (!again.ok() || !(*again == *manifest)) std::abort();
  return 0;
}
