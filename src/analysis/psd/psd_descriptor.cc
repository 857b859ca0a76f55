/*
 * Parses a descriptor by recursive descent, with one cursor that moves past each piece as it is
 * read. Items carry no overall length, so even values that are thrown away must be walked exactly,
 * or the next key would be read from the wrong place. Any broken bound or unknown type throws an
 * internal exception, which the public function turns into an empty result.
 */
#include "analysis/psd/psd_descriptor.h"

#include <cstring>
#include <string_view>

#include "analysis/psd/psd_tagged_blocks.h"

namespace kelvo::analysis::psd {
namespace {

struct DescriptorFailure {};

class DescriptorParser {
 public:
  explicit DescriptorParser(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The outer descriptor has depth 1, and lists count as levels too: a descriptor inside a list
  // inside the outer one is at depth 3.
  PsdDescriptorValue descriptor(size_t depth) {
    if (depth > kPsdDescriptorMaxDepth) throw DescriptorFailure{};
    (void)unicode(false);  // the descriptor's name
    key();                 // its class id
    // The count comes from the document, so nothing is reserved from it; a huge claim ends at the
    // item cap or at the end of the bytes.
    const uint32_t count = u32();
    PsdDescriptorValue out;
    out.kind = PsdDescriptorValue::Kind::descriptor;
    for (uint32_t i = 0; i < count; ++i) {
      spend_item();
      PsdDescriptorItem item;
      item.key = key();
      item.value = value(type(), depth);
      out.items.push_back(std::move(item));
    }
    return out;
  }

 private:
  void need(uint64_t n) const {
    // at_ never passes the end, so the subtraction can't wrap, whereas adding n to at_ could.
    if (n > bytes_.size() - at_) throw DescriptorFailure{};
  }
  void skip(uint64_t n) {
    need(n);
    at_ += size_t(n);
  }
  uint32_t u32() {
    need(4);
    const uint32_t v = psd_read_be32(bytes_.data() + at_);
    at_ += 4;
    return v;
  }
  // The view points into the input bytes and is not a copy.
  std::string_view type() {
    need(4);
    std::string_view t(reinterpret_cast<const char*>(bytes_.data() + at_), 4);
    at_ += 4;
    return t;
  }
  void spend_item() {
    if (++items_ > kPsdDescriptorMaxItems) throw DescriptorFailure{};
  }
  // A key or class id: a length, 0 meaning four bytes.
  std::string key() {
    uint32_t length = u32();
    if (length == 0) length = 4;
    if (length > kPsdDescriptorMaxTextBytes) throw DescriptorFailure{};
    need(length);
    std::string out(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    at_ += length;
    return out;
  }
  // A Unicode string: a count of UTF-16 units and them.
  std::string unicode(bool keep) {
    // The cap and the bounds check apply to discarded strings too. The cap of 65536 bytes allows
    // 32768 units.
    const uint32_t units = u32();
    if (uint64_t(units) * 2 > kPsdDescriptorMaxTextBytes) throw DescriptorFailure{};
    need(uint64_t(units) * 2);
    std::string out;
    if (keep) {
      out = psd_utf16be_lossy(std::string_view(reinterpret_cast<const char*>(bytes_.data() + at_), units * 2));
      while (!out.empty() && out.back() == '\0') out.pop_back();
    }
    at_ += size_t(units) * 2;
    return out;
  }
  // Nothing of a reference is kept, but each form has its own layout and must be consumed in full
  // to leave the cursor at the next item.
  void reference() {
    const uint32_t count = u32();
    for (uint32_t i = 0; i < count; ++i) {
      spend_item();
      const std::string_view form = type();
      if (form == "prop") {
        (void)unicode(false);
        key();
        key();
      } else if (form == "Clss") {
        (void)unicode(false);
        key();
      } else if (form == "Enmr") {
        (void)unicode(false);
        key();
        key();
        key();
      } else if (form == "rele") {
        (void)unicode(false);
        key();
        skip(4);
      } else if (form == "Idnt" || form == "indx") {
        skip(4);
      } else if (form == "name") {
        (void)unicode(false);
        key();
        (void)unicode(false);
      } else {
        throw DescriptorFailure{};
      }
    }
  }

  PsdDescriptorValue value(std::string_view t, size_t depth) {
    PsdDescriptorValue out;
    if (t == "Objc" || t == "GlbO") return descriptor(depth + 1);
    if (t == "VlLs") {
      if (depth + 1 > kPsdDescriptorMaxDepth) throw DescriptorFailure{};
      out.kind = PsdDescriptorValue::Kind::list;
      const uint32_t count = u32();
      for (uint32_t i = 0; i < count; ++i) {
        spend_item();
        out.values.push_back(value(type(), depth + 1));
      }
      return out;
    }
    if (t == "TEXT") {
      out.kind = PsdDescriptorValue::Kind::text;
      out.text = unicode(true);
      return out;
    }
    if (t == "doub" || t == "comp") {
      skip(8);
    } else if (t == "UntF") {
      skip(12);
    } else if (t == "UnFl") {
      skip(4);
      // A list of unit floats is four bytes, a count and 8 bytes for each number, so a count of 3
      // takes 32 bytes in all. The product is 64-bit and can't overflow.
      skip(uint64_t(u32()) * 8);
    } else if (t == "long") {
      skip(4);
    } else if (t == "bool") {
      skip(1);
    } else if (t == "enum") {
      key();
      key();
    } else if (t == "type" || t == "GlbC") {
      (void)unicode(false);
      key();
    } else if (t == "alis" || t == "tdta" || t == "Pth ") {
      skip(u32());
    } else if (t == "obj ") {
      reference();
    } else {
      throw DescriptorFailure{};
    }
    // The skipped types arrive here with the default kind, other, and no content.
    return out;
  }

  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  size_t items_ = 0;
};

}  // namespace

std::optional<PsdDescriptorValue> parse_psd_descriptor(std::span<const uint8_t> bytes) {
  // A failure drops the whole tree, including items already parsed. Bytes left over after the
  // descriptor are not looked at.
  try {
    DescriptorParser parser(bytes);
    return parser.descriptor(1);
  } catch (const DescriptorFailure&) {
    return std::nullopt;
  }
}

}  // namespace kelvo::analysis::psd
