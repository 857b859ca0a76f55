/*
 * Searches raw bytes for tagged blocks and for the text items inside a block's data, without
 * relying on the document's structure. Both searches test a candidate's head and stated length
 * before making a view of it, and move ahead one byte when it does not hold. Callers pick the text
 * blocks by key and pass their data to the item search, which draws on a budget that can be shared
 * between blocks.
 */
#include "analysis/psd/psd_tagged_blocks.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/utf8.h"

namespace kelvo::analysis::psd {
namespace {

// Signature, key and length, 4 bytes each.
constexpr size_t kBlockHeadBytes = 12;

// The block at `p` when the bytes there form one (the caller knows 12 bytes remain).
bool block_at(std::string_view window, size_t p, PsdTaggedBlock& block, size_t& length) {
  const auto* b = reinterpret_cast<const unsigned char*>(window.data()) + p;
  if (std::memcmp(b, "8BIM", 4) != 0 && std::memcmp(b, "8B64", 4) != 0) return false;
  for (size_t i = 4; i < 8; ++i) {
    if (b[i] < 0x21 || b[i] > 0x7E) return false;
  }
  length = psd_read_be32(b + 8);
  // The subtraction cannot wrap because the caller leaves at least 12 bytes from p.
  if (length > kPsdScanWindowBytes || length > window.size() - p - kBlockHeadBytes) return false;
  block.key = window.substr(p + 4, 4);
  block.data = window.substr(p + kBlockHeadBytes, length);
  return true;
}

}  // namespace

uint32_t psd_read_be32(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void walk_psd_tagged_blocks(std::string_view document, const std::function<bool(const PsdTaggedBlock&)>& visit) {
  const std::string_view window = document.substr(0, std::min(document.size(), kPsdScanWindowBytes));
  size_t p = 0;
  // The size test comes first: in a window under 12 bytes the subtraction would wrap to a huge
  // bound.
  while (window.size() >= kBlockHeadBytes && p <= window.size() - kBlockHeadBytes) {
    // Only an "8" can start a block: jump to the next one.
    const void* next = std::memchr(window.data() + p, '8', window.size() - kBlockHeadBytes + 1 - p);
    if (next == nullptr) return;
    p = static_cast<size_t>(static_cast<const char*>(next) - window.data());
    PsdTaggedBlock block;
    size_t length = 0;
    if (!block_at(window, p, block, length)) {
      ++p;
      continue;
    }
    if (!visit(block)) return;
    // A block with 5 bytes of data advances p by 12 + 5 + 1 = 18. This may pass the window's end,
    // which the loop condition catches.
    p += kBlockHeadBytes + length + (length % 2);
  }
}

std::string psd_utf16be_lossy(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(char16_t((uint8_t(bytes[i]) << 8) | uint8_t(bytes[i + 1])));
  }
  std::string out;
  auto put = [&out](char32_t c) { append_utf8_char(out, c); };
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      put(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Uses up one unit only, so the unit after it is still decoded on its own.
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

bool is_psd_text_block_key(std::string_view key) {
  if (key.size() != 4) return false;
  const std::string_view rest = key.substr(1);
  const char first = key[0];
  return ((first == 'T' || first == 't') && rest == "ySh") || ((first == 'T' || first == 't') && rest == "xt2");
}

bool EngineScanBudget::take(uint64_t bytes) {
  if (bytes > left_) {
    // Emptying the budget makes later, smaller requests fail too, so a scan stops instead of
    // picking up items that happen to fit.
    left_ = 0;
    return false;
  }
  left_ -= bytes;
  return true;
}

std::vector<std::string_view> psd_text_items(std::string_view data, size_t cap, EngineScanBudget& budget) {
  std::vector<std::string_view> items;
  // Keeps the unsigned size - 8 in the loop from wrapping.
  if (data.size() <= 8) return items;
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  while (i < data.size() - 8) {
    if (std::memcmp(b + i, "TEXT", 4) != 0 && std::memcmp(b + i, "tdta", 4) != 0) {
      ++i;
      continue;
    }
    const uint32_t n = psd_read_be32(b + i + 4);
    if (n == 0 || n > cap || n > data.size() - i - 8) {
      ++i;
      continue;
    }
    // An item that cannot be paid for is not returned, but those already collected are.
    if (!budget.take(n)) break;
    items.push_back(data.substr(i + 8, n));
    if (items.size() >= kEngineItemsPerBlock) break;
    // Passes the tag only, not the data, so a tag lying inside this item's bytes is found as well.
    i += 4;
  }
  return items;
}

std::vector<std::string_view> psd_text_items(std::string_view data, size_t cap) {
  EngineScanBudget budget;
  return psd_text_items(data, cap, budget);
}

}  // namespace kelvo::analysis::psd
