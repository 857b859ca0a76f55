/*
 * Serialises layers into the bytes of a Photoshop layer-and-mask section by appending big-endian
 * fields to strings. One pass over the layers grows the records and the channel data side by side,
 * and the two are joined at the end. Because lengths stand before the bytes they count, a part of
 * variable size is built in a string of its own and then appended behind its size. Descriptors
 * follow the same plan: the typed adders end in raw, which collects items and counts them, and
 * bytes puts the header in front.
 */
#include "support/psd_test_layers.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace kelvo::testing {
namespace {

// Keeps only the low 16 bits of `v`, so 0x12345 is written as 23 45; be32 relies on this for its
// lower half.
void be16(std::string& out, uint32_t v) {
  out.push_back(char((v >> 8) & 0xff));
  out.push_back(char(v & 0xff));
}
void be32(std::string& out, uint32_t v) {
  be16(out, v >> 16);
  be16(out, v & 0xffff);
}
void be64(std::string& out, uint64_t v) {
  be32(out, uint32_t(v >> 32));
  be32(out, uint32_t(v));
}
// A four-character key is written with length 0 and then its characters; another length is written
// as itself, so "null" gives 0 and four bytes, while a six-character key gives 6 and six bytes.
void key(std::string& out, std::string_view k) {
  be32(out, k.size() == 4 ? 0 : uint32_t(k.size()));
  out += k;
}

std::string zip(const std::string& plain) {
  // compressBound gives the worst-case size for the buffer; compress2 then overwrites `size` with
  // the bytes really used, which the resize below trims to.
  uLongf size = compressBound(uLong(plain.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                uLong(plain.size()), 6) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

// The channel ids a record of `mode` stores, transparency and mask included.
std::vector<int16_t> channel_ids(const PsdTestLayer& layer, uint16_t mode) {
  // The order here fixes both the id and length pairs in the record and the order of the channel
  // data, which must agree.
  std::vector<int16_t> ids;
  if (layer.alpha) ids.push_back(-1);
  const int16_t colours = mode == 1 ? 1 : mode == 4 ? 4 : 3;
  for (int16_t c = 0; c < colours; ++c) ids.push_back(c);
  if (layer.mask) ids.push_back(-2);
  return ids;
}

uint8_t sample(const PsdTestLayer& layer, uint16_t mode, int16_t id, uint32_t x, uint32_t y) {
  const std::array<uint8_t, 4> p = layer.pixel ? layer.pixel(x, y) : layer.rgba;
  if (id == -1) return p[3];
  // The mask splits the layer at half its width, rounded down: with width 10, columns 0 to 4 are
  // 255 and 5 to 9 are 0.
  if (id == -2) return x < layer.width / 2 ? 255 : 0;
  if (mode == 4) {
    // Without this case id 3 would pick up p[3], which is the alpha value.
    if (id == 3) return 255;  // no black ink
    return p[size_t(id)];     // stored inverted: the colour's own value is what its ink lets through
  }
  return p[size_t(id)];
}

std::string channel_data(const PsdTestLayer& layer, uint16_t mode, int16_t id, uint16_t version) {
  std::string out;
  be16(out, layer.compression);
  // Group records have no pixels, so their channels shrink to the two-byte compression code alone.
  const uint32_t w = layer.section == PsdTestSection::none ? layer.width : 0;
  const uint32_t h = layer.section == PsdTestSection::none ? layer.height : 0;
  std::vector<std::string> rows;
  for (uint32_t y = 0; y < h; ++y) {
    std::string row(w, '\0');
    for (uint32_t x = 0; x < w; ++x) row[x] = char(sample(layer, mode, id, x, y));
    rows.push_back(std::move(row));
  }
  if (layer.compression == 0) {
    for (const auto& row : rows) out += row;
  } else if (layer.compression == 1) {
    // The size of every packed row precedes the first row's data, so all rows are packed before
    // anything is written.
    std::vector<std::string> packed;
    for (const auto& row : rows) packed.push_back(psd_test_packbits(row));
    for (const auto& p : packed) {
      if (version == 2) be32(out, uint32_t(p.size()));
      else be16(out, uint32_t(p.size()));
    }
    for (const auto& p : packed) out += p;
  } else {
    std::string plain;
    for (std::string row : rows) {
      if (layer.compression == 3) {
        // Runs from right to left so that row[i - 1] is still the original sample when it is
        // subtracted: 10, 12, 15 becomes 10, 2, 3. The first sample of a row stays as it is.
        for (size_t i = row.size(); i-- > 1;) row[i] = char(uint8_t(row[i]) - uint8_t(row[i - 1]));
      }
      plain += row;
    }
    // Compressing nothing would still yield a zlib header and checksum, so an empty channel gets
    // no stream.
    if (!plain.empty()) out += zip(plain);
  }
  return out;
}

}  // namespace

std::vector<PsdTestLayer> psd_test_group(std::string_view name, const std::vector<PsdTestLayer>& children,
                                         bool hidden) {
  std::vector<PsdTestLayer> out;
  PsdTestLayer divider;
  divider.name = "</Layer group>";
  divider.section = PsdTestSection::divider;
  divider.width = divider.height = 0;
  divider.blocks.push_back(psd_test_section_block(PsdTestSection::divider));
  out.push_back(divider);
  // The result is a flat list, so `children` may include the output of another call and groups can
  // nest.
  out.insert(out.end(), children.begin(), children.end());
  PsdTestLayer folder;
  folder.name = std::string(name);
  folder.section = PsdTestSection::open_folder;
  folder.width = folder.height = 0;
  folder.hidden = hidden;
  folder.blend = "pass";
  folder.blocks.push_back(psd_test_section_block(PsdTestSection::open_folder));
  out.push_back(folder);
  return out;
}

// An empty list still gives a well-formed section: in version 1 a length of 2, a zero layer count
// and the zero mask length, 10 bytes in all.
std::string psd_test_layer_section(const std::vector<PsdTestLayer>& layers, uint16_t mode, uint16_t version) {
  std::string records;
  be16(records, uint32_t(layers.size()));
  std::string channels;
  for (const PsdTestLayer& layer : layers) {
    const bool group_record = layer.section != PsdTestSection::none;
    const uint32_t w = group_record ? 0 : layer.width;
    const uint32_t h = group_record ? 0 : layer.height;
    // The rectangle goes out as top, left, bottom, right, with negative values in two's
    // complement: y = -5 and height 10 give 0xfffffffb and 5.
    be32(records, uint32_t(layer.y));
    be32(records, uint32_t(layer.x));
    be32(records, uint32_t(int64_t(layer.y) + h));
    be32(records, uint32_t(int64_t(layer.x) + w));
    const std::vector<int16_t> ids = channel_ids(layer, mode);
    be16(records, uint32_t(ids.size()));
    for (int16_t id : ids) {
      // The length recorded for a channel includes its two-byte compression code.
      const std::string data = channel_data(layer, mode, id, version);
      be16(records, uint16_t(id));
      if (version == 2) be64(records, data.size());
      else be32(records, uint32_t(data.size()));
      channels += data;
    }
    records += "8BIM";
    // Longer names are cut, but shorter ones are not padded, so `blend` needs at least four
    // characters to keep the following fields in place.
    records += layer.blend.substr(0, 4);
    records.push_back(char(layer.opacity));
    records.push_back(layer.clipped ? '\1' : '\0');
    records.push_back(char(0x08 | (layer.hidden ? 0x02 : 0)));
    records.push_back('\0');
    std::string extra;
    if (layer.mask) {
      std::string mask;
      be32(mask, uint32_t(layer.y));
      be32(mask, uint32_t(layer.x));
      be32(mask, uint32_t(int64_t(layer.y) + h));
      be32(mask, uint32_t(int64_t(layer.x) + w));
      mask.push_back('\0');  // default colour
      mask.push_back('\0');  // flags
      mask.append(2, '\0');  // padding
      // The size is 20: four 32-bit edges, the colour, the flags and two padding bytes.
      be32(extra, uint32_t(mask.size()));
      extra += mask;
    } else {
      be32(extra, 0);
    }
    be32(extra, 0);  // no blending ranges
    std::string pascal;
    // Replacement is per byte, so a two-byte UTF-8 character becomes two underscores.
    for (char c : layer.name) pascal.push_back(layer.unicode_name && uint8_t(c) >= 0x80 ? '_' : c);
    if (pascal.size() > 255) pascal.resize(255);
    extra.push_back(char(pascal.size()));
    extra += pascal;
    // The length byte counts towards the multiple of four: "Layer" takes 6 bytes and gets 2 zeros.
    for (size_t n = pascal.size() + 1; n % 4 != 0; ++n) extra.push_back('\0');
    if (layer.unicode_name) extra += psd_test_tagged_block("luni", psd_test_luni(layer.name));
    for (const std::string& block : layer.blocks) extra += block;
    be32(records, uint32_t(extra.size()));
    records += extra;
  }
  std::string info = records + channels;
  // The padding is added before the length is taken, so the length covers it.
  if (info.size() % 2 == 1) info.push_back('\0');
  std::string section;
  if (version == 2) be64(section, info.size());
  else be32(section, uint32_t(info.size()));
  section += info;
  be32(section, 0);  // no global layer mask
  return section;
}

std::string make_test_layered_psd(uint32_t width, uint32_t height, const std::vector<PsdTestLayer>& layers,
                                  uint16_t mode, uint16_t version, uint16_t depth) {
  PsdCompositeSpec spec;
  spec.width = width;
  spec.height = height;
  spec.mode = mode;
  spec.version = version;
  spec.depth = depth;
  // Matches the number of colour channels that channel_ids gives for the same mode.
  spec.channels = mode == 1 ? 1 : mode == 4 ? 4 : 3;
  spec.compression = 1;
  spec.placeholder_resource = false;
  spec.layer_data = psd_test_layer_section(layers, mode, version);
  return make_test_psd_composite(spec);
}

PsdTestDescriptor& PsdTestDescriptor::text(std::string_view k, std::string_view value) {
  return raw(k, "TEXT", psd_test_unicode_string(value));
}
PsdTestDescriptor& PsdTestDescriptor::integer(std::string_view k, int32_t value) {
  std::string v;
  be32(v, uint32_t(value));
  return raw(k, "long", v);
}
PsdTestDescriptor& PsdTestDescriptor::number(std::string_view k, double value) {
  uint64_t bits = 0;
  // Copies the bit pattern, not a converted number; be64 then fixes the byte order, so 1.0 starts
  // with 3f f0.
  std::memcpy(&bits, &value, 8);
  std::string v;
  be64(v, bits);
  return raw(k, "doub", v);
}
PsdTestDescriptor& PsdTestDescriptor::boolean(std::string_view k, bool value) {
  return raw(k, "bool", std::string(1, value ? '\1' : '\0'));
}
PsdTestDescriptor& PsdTestDescriptor::enumerated(std::string_view k, std::string_view type, std::string_view value) {
  std::string v;
  key(v, type);
  key(v, value);
  return raw(k, "enum", v);
}
PsdTestDescriptor& PsdTestDescriptor::object(std::string_view k, const PsdTestDescriptor& value) {
  // Takes the nested descriptor's bytes now; items added to `value` later do not appear here.
  return raw(k, "Objc", value.bytes());
}
PsdTestDescriptor& PsdTestDescriptor::texts(std::string_view k, const std::vector<std::string>& values) {
  std::string v;
  be32(v, uint32_t(values.size()));
  for (const std::string& text : values) {
    // List elements carry a type but no key, and the whole list counts as one item.
    v += "TEXT";
    v += psd_test_unicode_string(text);
  }
  return raw(k, "VlLs", v);
}
PsdTestDescriptor& PsdTestDescriptor::raw(std::string_view k, std::string_view type, std::string_view value) {
  key(items_, k);
  // The type has no length field, so it must be exactly four characters.
  items_ += type;
  items_ += value;
  ++count_;
  return *this;
}
std::string PsdTestDescriptor::bytes() const {
  // Leaves the object unchanged, so it can be called again after more items are added.
  std::string out = psd_test_unicode_string("");
  key(out, class_id_);
  be32(out, count_);
  return out + items_;
}

std::string psd_test_section_block(PsdTestSection section) {
  std::string data;
  // `none` also yields a block, holding 0.
  be32(data, section == PsdTestSection::open_folder ? 1 : section == PsdTestSection::closed_folder ? 2
                                                        : section == PsdTestSection::divider     ? 3
                                                                                                 : 0);
  return psd_test_tagged_block("lsct", data);
}

std::string psd_test_solid_fill_block(const PsdTestDescriptor& fill) {
  std::string data;
  be32(data, 16);
  return psd_test_tagged_block("SoCo", data + fill.bytes());
}

std::string psd_test_text_block(const PsdTextLayer& text, uint32_t index) {
  return psd_test_tagged_block("TySh", psd_test_type_tool_block(text, index));
}

std::string psd_test_levels_block() {
  std::string data;
  be16(data, 2);
  // Writes 0, 0, 255, 0, 0 after the leading 2, making 12 bytes.
  for (int i = 0; i < 5; ++i) be16(data, i == 2 ? 255 : 0);
  return psd_test_tagged_block("levl", data);
}

std::string psd_test_effects_block(const PsdTestDescriptor& effects) {
  std::string data;
  be32(data, 0);
  be32(data, 16);
  return psd_test_tagged_block("lfx2", data + effects.bytes());
}

}  // namespace kelvo::testing
