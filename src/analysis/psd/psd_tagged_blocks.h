// The tagged blocks of a Photoshop document (PSD or PSB) found in its raw bytes, and
// the engine-data items inside a block: what the text-engine scanners walk. Nothing
// here parses the document's structure; every result is a view into the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::analysis::psd {

// The leading bytes of a document the scanners look at (32 MiB); a block must end
// inside them and state no greater length.
inline constexpr size_t kPsdScanWindowBytes = 33554432;
// The most items taken from one block.
inline constexpr size_t kEngineItemsPerBlock = 1024;
// The most item bytes one scan of a document searches (items may overlap).
inline constexpr uint64_t kEngineItemBytesPerScan = 67108864;

// The big-endian 32-bit number at `bytes` (four bytes must be there).
uint32_t psd_read_be32(const void* bytes);

// One tagged block: "8BIM" or "8B64", a key of four printable ASCII bytes (0x21 to
// 0x7E), a big-endian 32-bit length and that many bytes of data.
struct PsdTaggedBlock {
  std::string_view key;
  std::string_view data;
};

// Calls `visit` for every tagged block of the first kPsdScanWindowBytes of `document`,
// in file order, until it returns false. A block is stepped over whole (with its pad
// byte when its length is odd), so no block is looked for inside another; bytes that
// start no block are passed one at a time. Linear in the window.
void walk_psd_tagged_blocks(std::string_view document, const std::function<bool(const PsdTaggedBlock&)>& visit);

// UTF-16 big-endian units as UTF-8, every unpaired surrogate replaced by U+FFFD (an
// odd last byte is ignored).
std::string psd_utf16be_lossy(std::string_view bytes);

// True for the keys of a text layer's block: "TySh", "Txt2" and the same with a
// lower-case first letter.
bool is_psd_text_block_key(std::string_view key);

// What one scan of a document may still spend on its items: item bytes handed out and
// bytes that token reads and fallback windows go through. Spent, the scan gives what
// it has found.
class EngineScanBudget {
 public:
  explicit EngineScanBudget(uint64_t bytes = kEngineItemBytesPerScan) : left_(bytes) {}
  // Spends `bytes`: false (and nothing left) when fewer remain.
  bool take(uint64_t bytes);
  uint64_t left() const { return left_; }

 private:
  uint64_t left_;
};

// The engine-data items of `data`: at a position i below size - 8, the bytes "TEXT"
// or "tdta", a big-endian 32-bit byte count n with 1 <= n <= `cap` and n bytes that end
// inside `data`; the search goes on at i + 4, so items may overlap. In order of
// position, at most kEngineItemsPerBlock, each item's bytes spent from `budget` (the
// items end where it cannot pay). None for 8 bytes or fewer.
std::vector<std::string_view> psd_text_items(std::string_view data, size_t cap, EngineScanBudget& budget);

// The same with a budget of its own.
std::vector<std::string_view> psd_text_items(std::string_view data, size_t cap);

}  // namespace kelvo::analysis::psd
