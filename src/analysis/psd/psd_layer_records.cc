/*
 * Turns the layer section of a document into a list of records, then makes a second pass for
 * average colours. read_psd_layers drives both: nested cursors confine every read to its section,
 * Reader fills one record at a time, and channel offsets are worked out once the last record is
 * known, because the pixel data follow all the records. Colours therefore cannot be sampled while
 * records are being read. A broken record ends the reading but keeps the records before it, while
 * damaged channel data cost just that layer its colour. The descriptor and decode budgets and the
 * result code are shared by all records of one reading.
 */
#include "analysis/psd/psd_layer_records.h"

#include <algorithm>
#include <cstring>

#include "analysis/psd/psd_cmyk.h"
#include "analysis/psd/psd_layer_block_keys.h"
#include "analysis/psd/psd_packbits.h"
#include "analysis/psd/psd_tagged_blocks.h"
#include "analysis/psd/psd_channel_rows.h"
#include "base/utf8.h"

namespace kelvo::analysis::psd {
namespace {

// A layer wider or taller than this keeps no colour (its row buffer stays small).
constexpr uint64_t kMaxDecodedSide = 10 * uint64_t(kPsdLayerMaxSide);

// Thrown by the cursor, read_record and the channel placement; read_psd_layers catches it and
// turns it into kPsdBadLayerRecord, so it does not leave this reader.
struct BadRecord {};


// Big-endian fields inside [position, end) of the document.
class SectionCursor {
 public:
  // Needs position <= end: left() is an unsigned subtraction and would wrap to a huge value,
  // defeating the bounds checks. Callers check a length against the enclosing cursor before
  // building a nested one.
  SectionCursor(PsdByteSource& source, uint64_t position, uint64_t end)
      : source_(source), position_(position), end_(end) {}
  uint64_t position() const { return position_; }
  uint64_t left() const { return end_ - position_; }
  uint64_t number(size_t length) {
    const auto bytes = take(length);
    return psd_be(bytes);
  }
  // Checks the bound before reading and treats a short read as a broken record as well. The
  // position advances only on success. Callers finish with or copy the returned bytes before
  // reading again, so nothing here relies on a span outliving the next read.
  std::span<const uint8_t> take(size_t length) {
    if (length > left()) throw BadRecord{};
    const auto bytes = source_.read(position_, length);
    if (bytes.size() != length) throw BadRecord{};
    position_ += length;
    return bytes;
  }
  void skip(uint64_t length) {
    if (length > left()) throw BadRecord{};
    position_ += length;
  }
  // Unchecked, unlike skip: the caller must already have shown that the target is not past the
  // end.
  void move_to(uint64_t position) { position_ = position; }

 private:
  PsdByteSource& source_;
  uint64_t position_;
  uint64_t end_;
};

// The colour channels of a mode, in order; the caller knows the mode is supported.
std::vector<int16_t> colour_channel_ids(uint16_t mode) {
  if (mode == kPsdModeGrey) return {0};
  if (mode == kPsdModeCmyk) return {0, 1, 2, 3};
  // RGB is what remains, since layers_readable admits three modes. The place of an id in these
  // lists is also its slot in a colour sample.
  return {0, 1, 2};
}

// UTF-8 is tried first so that ASCII and UTF-8 names pass unchanged. A lone byte 0xE9 is not valid
// UTF-8 and becomes U+00E9.
std::string pascal_name(std::span<const uint8_t> bytes) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (is_valid_utf8(raw)) return std::string(raw);
  std::string out;  // not UTF-8: taken as Latin-1
  for (uint8_t b : bytes) append_utf8_char(out, b);
  return out;
}

struct Reader {
  PsdByteSource& source;
  PsdHeader header;
  PsdLayerReading& out;
  // Spent across records, not per record: two blocks of 16 MiB use it up, and a third record then
  // keeps its key alone.
  uint64_t descriptor_budget = kPsdDescriptorBudgetBytes;

  // The first problem wins; later ones do not overwrite its code.
  void note(std::string_view code) {
    if (out.code.empty()) out.code = std::string(code);
  }

  // Walks the tagged blocks up to extra_end and sets the facts they carry. A wrong signature or an
  // overlong length ends the walk without failing the record, so what was found before it stays.
  void read_blocks(SectionCursor& cursor, uint64_t extra_end, PsdLayerRecord& record) {
    std::optional<std::string> unicode_name;
    // 12 bytes are a block's signature, key and length, four each. The cursor never passes
    // extra_end, so the subtraction cannot wrap.
    for (size_t blocks = 0; blocks < kPsdMaxBlocksPerRecord && extra_end - cursor.position() >= 12; ++blocks) {
      const auto head = cursor.take(12);
      if (std::memcmp(head.data(), "8BIM", 4) != 0 && std::memcmp(head.data(), "8B64", 4) != 0) break;
      const std::string key(reinterpret_cast<const char*>(head.data()) + 4, 4);
      const uint64_t length = psd_read_be32(head.data() + 8);
      if (length > extra_end - cursor.position()) break;
      const uint64_t data_at = cursor.position();
      if (key == "luni" && length >= 4) {
        const uint64_t units = cursor.number(4);
        // The count must fit the block along with its own 4 bytes: 5 units need a length of at
        // least 14.
        if (units <= kPsdMaxNameUnits && 4 + 2 * units <= length) {
          const auto data = units == 0 ? std::span<const uint8_t>() : cursor.take(size_t(2 * units));
          std::string name =
              psd_utf16be_lossy(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
          while (!name.empty() && name.back() == '\0') name.pop_back();
          // Held back until the walk ends, so the last readable name block wins. Even an empty one
          // replaces the Pascal name.
          unicode_name = std::move(name);
        }
      } else if ((key == "lsct" || key == "lsdk") && length >= 4) {
        const uint64_t type = cursor.number(4);
        if (type == 1 || type == 2) record.group_role = PsdGroupRole::opener;
        if (type == 3) record.group_role = PsdGroupRole::closer;
      } else if (key == "vmsk" || key == "vsms") {
        record.has_vector_mask = true;
      } else if (key == "iOpa" && length >= 1) {
        record.fill_opacity = float(cursor.number(1)) / 255.0f;
      } else if (key == "SoLd" || key == "SoLE" || key == "PlLd" || key == "plLd") {
        record.has_smart_object = true;
      } else if (const PsdLayerBlockKey* known = psd_layer_block_key(key)) {
        if (known->role == PsdBlockRole::effects) {
          record.has_effects = true;
        } else if (record.adjustment_key.empty()) {
          // The first adjustment block decides the key; later ones are passed over, even if this
          // one yields no descriptor.
          record.adjustment_key = key;
          // The length must exceed the offset, or nothing is left to parse: a "TySh" block of
          // exactly 56 bytes gives a key without a descriptor.
          if (known->descriptor_offset != 0 && length > known->descriptor_offset &&
              length <= kPsdMaxDescriptorBlockBytes && length <= descriptor_budget) {
            // Charged with the whole block length before parsing, whatever the parse yields.
            descriptor_budget -= length;
            const auto data = cursor.take(size_t(length));
            record.adjustment_descriptor = parse_psd_descriptor(data.subspan(known->descriptor_offset));
          }
        }
      }
      // Moves to the end of the data however much the branch above read, so the next header is
      // found even after an unknown key. The length check above keeps this inside the record.
      cursor.move_to(data_at + length);
      // Blocks are padded to an even length; a last block may lack its pad byte.
      if (length % 2 == 1 && extra_end - cursor.position() >= 1) cursor.skip(1);
    }
    if (unicode_name) record.name = std::move(*unicode_name);
  }

  // One record at the cursor, its channels appended to `channels`.
  PsdLayerRecord read_record(SectionCursor& cursor, std::vector<PsdChannelData>& channels) {
    PsdLayerRecord record;
    // The file stores top, left, bottom, right. The values are signed because a layer may begin
    // above or left of the canvas.
    const auto top = int32_t(uint32_t(cursor.number(4)));
    const auto left = int32_t(uint32_t(cursor.number(4)));
    const auto bottom = int32_t(uint32_t(cursor.number(4)));
    const auto right = int32_t(uint32_t(cursor.number(4)));
    record.x = left;
    record.y = top;
    // Subtracted in 64 bits: left -2,000,000,000 and right 2,000,000,000 give 4,000,000,000, which
    // overflows int32_t but fits the field. An inverted rectangle gives 0.
    record.width = uint32_t(std::max<int64_t>(int64_t(right) - left, 0));
    record.height = uint32_t(std::max<int64_t>(int64_t(bottom) - top, 0));
    const uint64_t count = cursor.number(2);
    if (count > kPsdMaxChannelsPerRecord) throw BadRecord{};
    const std::vector<int16_t> colour_ids = colour_channel_ids(header.mode);
    bool colour_or_alpha = false;
    for (uint64_t i = 0; i < count; ++i) {
      PsdChannelData ref;
      ref.id = int16_t(uint16_t(cursor.number(2)));
      // Only the length is known here; read_psd_layers fills in the offset after the last record.
      ref.length = cursor.number(4);
      if (ref.id == -1) record.has_transparency = true;
      if (ref.id == -2 || ref.id == -3) ++record.mask_channels;
      if (ref.id == -1 || std::find(colour_ids.begin(), colour_ids.end(), ref.id) != colour_ids.end()) {
        colour_or_alpha = true;
      }
      channels.push_back(ref);
    }
    record.has_pixels = colour_or_alpha && record.width > 0 && record.height > 0;
    const auto signature = cursor.take(4);
    // A mismatch means the position is lost, and with it the start of every later record, so the
    // reading stops here.
    if (std::memcmp(signature.data(), "8BIM", 4) != 0) throw BadRecord{};
    const auto blend = cursor.take(4);
    record.blend_mode.assign(reinterpret_cast<const char*>(blend.data()), 4);
    // ImageMagick writes the normal key with its bytes reversed.
    if (record.blend_mode == "mron") record.blend_mode = "norm";
    record.opacity = float(cursor.number(1)) / 255.0f;
    record.clipped = cursor.number(1) == 1;
    const uint64_t flags = cursor.number(1);
    // The bit set means hidden.
    record.visible = (flags & 0x02) == 0;
    cursor.skip(1);  // filler
    const uint64_t extra = cursor.number(4);
    if (extra > cursor.left()) throw BadRecord{};
    const uint64_t extra_end = cursor.position() + extra;
    // A cursor of its own keeps the mask, ranges, name and blocks from running into the next
    // record.
    SectionCursor inner(source, cursor.position(), extra_end);
    const uint64_t mask_length = inner.number(4);
    // 18 bytes hold the four edges, the default colour and the flags. A longer mask is read that
    // far and the rest is jumped over; a shorter one, including length 0, is skipped and leaves no
    // mask.
    if (mask_length >= 18) {
      const uint64_t mask_end = inner.position() + mask_length;
      PsdLayerMask mask;
      mask.top = int32_t(uint32_t(inner.number(4)));
      mask.left = int32_t(uint32_t(inner.number(4)));
      mask.bottom = int32_t(uint32_t(inner.number(4)));
      mask.right = int32_t(uint32_t(inner.number(4)));
      mask.default_colour = uint8_t(inner.number(1));
      mask.disabled = (inner.number(1) & 0x02) != 0;
      record.mask = mask;
      // Must come before move_to, which does not check its target.
      if (mask_end > extra_end) throw BadRecord{};
      inner.move_to(mask_end);
    } else {
      inner.skip(mask_length);
    }
    inner.skip(inner.number(4));  // blending ranges
    const uint64_t name_length = inner.number(1);
    record.name = name_length == 0 ? std::string() : pascal_name(inner.take(size_t(name_length)));
    // The length byte and name together round up to a multiple of 4: a 5-byte name takes 8 bytes,
    // so 2 are skipped; an empty name takes 4, so 3 are skipped. The skip stops at the record's
    // end if padding is missing.
    const uint64_t name_field = (name_length + 1 + 3) / 4 * 4;  // padded with its length byte
    inner.skip(std::min<uint64_t>(name_field - 1 - name_length, inner.left()));
    read_blocks(inner, extra_end, record);
    // The record's stated length decides where the next one starts, even if the block walk stopped
    // early.
    cursor.move_to(extra_end);
    return record;
  }
};

// The samples of one channel into byte `slot` of each sample: only the grid's rows are
// decoded.
PsdRowDecoded sample_channel(PsdByteSource& source, const PsdChannelData& ref, const PsdLayerRecord& record,
                             const PsdSampleGrid& grid, size_t slot, std::vector<std::array<uint8_t, 4>>& samples,
                             PsdDecodeBudget& budget) {
  // Visits the grid's rows in ascending order and fills samples row by row. A failure midway
  // leaves them partly filled, so the caller must drop them.
  PsdChannelRows rows(source, ref, record.width, record.height);
  if (const PsdRowDecoded d = rows.start(); d != PsdRowDecoded::ok) return d;
  std::span<const uint8_t> row;
  // Plain pointers: stores of bytes may alias anything, so the vectors' own pointers
  // would be loaded again for every sample.
  std::array<uint8_t, 4>* out = samples.data();
  const uint32_t* columns = grid.columns.data();
  const size_t column_count = grid.columns.size();
  size_t k = 0;
  for (const uint32_t y : grid.rows) {
    if (const PsdRowDecoded d = rows.row(y, budget, row); d != PsdRowDecoded::ok) return d;
    const uint8_t* in = row.data();
    for (size_t j = 0; j < column_count; ++j) out[k++][slot] = in[columns[j]];
  }
  return PsdRowDecoded::ok;
}

// Sets record.colour only if every needed channel decodes; a missing or failed one leaves it
// empty, and the next layer is still tried. Hidden layers are not decoded.
void decode_colour(Reader& reader, const std::vector<PsdChannelData>& channels, PsdLayerRecord& record,
                   PsdDecodeBudget& budget) {
  if (!record.has_pixels || !record.visible || budget.spent) return;
  if (record.width > kMaxDecodedSide || record.height > kMaxDecodedSide) return;
  const std::vector<int16_t> ids = colour_channel_ids(reader.header.mode);
  const PsdSampleGrid grid = psd_sample_grid(record.width, record.height);
  std::vector<std::array<uint8_t, 4>> samples(grid.count(), std::array<uint8_t, 4>{0, 0, 0, 255});
  // Slots 0..2 colour (CMYK: 0..3, then converted), alpha in the last slot of its own.
  std::vector<std::array<uint8_t, 4>> cmyk_alpha;
  if (reader.header.mode == kPsdModeCmyk) cmyk_alpha.assign(grid.count(), std::array<uint8_t, 4>{0, 0, 0, 255});
  auto find = [&](int16_t id) -> const PsdChannelData* {
    for (const PsdChannelData& ref : channels) {
      if (ref.id == id) return &ref;
    }
    return nullptr;
  };
  // Damage and truncation are noted in the reading's code; any other failure returns false without
  // one.
  auto run = [&](const PsdChannelData* ref, size_t slot, std::vector<std::array<uint8_t, 4>>& into) {
    if (ref == nullptr) return false;
    const PsdRowDecoded d = sample_channel(reader.source, *ref, record, grid, slot, into, budget);
    if (d == PsdRowDecoded::damaged) reader.note(kPsdBadRle);
    if (d == PsdRowDecoded::truncated) reader.note(kPsdTruncated);
    return d == PsdRowDecoded::ok;
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!run(find(ids[i]), i, samples)) return;
  }
  if (reader.header.mode == kPsdModeCmyk) {
    // Ink fills all four slots of a CMYK sample, so alpha is decoded into slot 0 of the second
    // array.
    if (record.has_transparency && !run(find(-1), 0, cmyk_alpha)) return;
    for (size_t k = 0; k < samples.size(); ++k) {
      const auto rgb = psd_cmyk_to_rgb(samples[k][0], samples[k][1], samples[k][2], samples[k][3]);
      // Without transparency this alpha is the initial 0, which does no harm because
      // psd_average_colour then weights each sample 255 without looking at it.
      samples[k] = {rgb[0], rgb[1], rgb[2], cmyk_alpha[k][0]};
    }
  } else {
    if (record.has_transparency && !run(find(-1), 3, samples)) return;
    if (reader.header.mode == kPsdModeGrey) {
      // Grey is copied to the other two slots so that the averaging needs no case for it.
      for (auto& s : samples) s[1] = s[2] = s[0];
    }
  }
  record.colour = psd_average_colour(samples, record.has_transparency);
}

// Version 1 is a plain PSD; a PSB, which is version 2, ends as unsupported.
bool layers_readable(const PsdHeader& header) {
  return header.version == 1 && header.depth == 8 &&
         (header.mode == kPsdModeGrey || header.mode == kPsdModeRgb || header.mode == kPsdModeCmyk) &&
         header.width >= 1 && header.width <= kPsdLayerMaxSide && header.height >= 1 &&
         header.height <= kPsdLayerMaxSide;
}

}  // namespace

// Index i maps to (2i + 1) * side / 2n, rounded down. Side 100 gives 48 places from 1 to 98, side
// 3 gives 0, 1, 2, and side 0 gives none without dividing. Results are distinct and below the
// side, so they can index rows and columns directly.
PsdSampleGrid psd_sample_grid(uint32_t width, uint32_t height) {
  const auto places = [](uint32_t side) {
    const uint32_t n = std::min(side, kPsdSampleGridSide);
    std::vector<uint32_t> out(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = uint32_t((uint64_t(2 * i + 1) * side) / (2 * uint64_t(n)));
    return out;
  };
  return PsdSampleGrid{places(height), places(width)};
}

// The division rounds down. With transparency, red 200 at alpha 255 and red 100 at alpha 85 give
// (51000 + 8500) / 340 = 175.
std::optional<std::array<uint8_t, 3>> psd_average_colour(const std::vector<std::array<uint8_t, 4>>& samples,
                                                         bool has_transparency) {
  // Each sample adds at most 255 * 255 to a sum: 64 bits hold far more samples than a
  // vector can.
  uint64_t sums[3] = {0, 0, 0};
  uint64_t weights = 0;
  for (const auto& s : samples) {
    const uint64_t weight = !has_transparency ? 255 : s[3] < 17 ? 0 : s[3];
    sums[0] += s[0] * weight;
    sums[1] += s[1] * weight;
    sums[2] += s[2] * weight;
    weights += weight;
  }
  if (weights == 0) return std::nullopt;
  std::array<uint8_t, 3> out{};
  for (size_t c = 0; c < 3; ++c) out[c] = uint8_t(std::min<uint64_t>(sums[c] / weights, 255));
  return out;
}

PsdLayerReading read_psd_layers(PsdByteSource& source, PsdLayerColours colours) {
  PsdLayerReading out;
  auto header = read_psd_header(source);
  if (!header) {
    out.code = header.error();
    return out;
  }
  out.header = *header;
  if (!layers_readable(*header)) {
    out.code = std::string(kPsdUnsupported);
    return out;
  }
  auto sections = walk_psd_sections(source, *header);
  if (!sections) {
    out.code = std::string(kPsdTruncated);
    return out;
  }
  // A document without a layer section is a complete reading: no records and no code.
  if (sections->layers_length == 0) return out;
  Reader reader{source, *header, out};
  std::vector<std::vector<PsdChannelData>> channels;
  bool channels_placed = false;
  try {
    SectionCursor section(source, sections->layers_offset, sections->layers_offset + sections->layers_length);
    const uint64_t info_length = section.number(4);
    if (info_length > section.left()) throw BadRecord{};
    if (info_length == 0) return out;
    SectionCursor info(source, section.position(), section.position() + info_length);
    // The count is signed and its size is the number of records: 0xFFFD is -3, so 3 records.
    // Widening before negating keeps -32768 defined; it then exceeds the record limit.
    const auto count = int16_t(uint16_t(info.number(2)));
    const uint64_t records = count < 0 ? uint64_t(-int32_t(count)) : uint64_t(count);
    if (records > kPsdMaxLayerRecords) {
      out.code = std::string(kPsdUnsupported);
      return out;
    }
    for (uint64_t i = 0; i < records; ++i) {
      std::vector<PsdChannelData> refs;
      PsdLayerRecord record = reader.read_record(info, refs);
      // Stored as soon as it is read, so a throw in a later record leaves this one in the result.
      // Both vectors grow together and share their index.
      out.records.push_back(std::move(record));
      channels.push_back(std::move(refs));
    }
    // The channel data follow the records, record by record, channel by channel.
    uint64_t at = info.position();
    const uint64_t end = info.position() + info.left();
    for (auto& refs : channels) {
      for (PsdChannelData& ref : refs) {
        // Since at never passes end, the subtraction cannot wrap. With data starting at 1000,
        // lengths 10 and 20 get offsets 1000 and 1010, and the next channel 1030.
        if (ref.length > end - at) throw BadRecord{};
        ref.offset = at;
        at += ref.length;
      }
    }
    channels_placed = true;
  } catch (const BadRecord&) {
    reader.note(kPsdBadLayerRecord);
  }
  // A throw while placing lands here too: the records are kept, but none gets channels or a
  // colour, as some offsets would be unset.
  if (!channels_placed) return out;
  // Copied, not moved, because the colour pass below still reads channels[i].
  for (size_t i = 0; i < out.records.size(); ++i) out.records[i].channels = channels[i];
  if (colours == PsdLayerColours::skip) return out;
  // One budget serves all layers in file order, so if it runs out, the layers nearer the top of
  // the stack go without a colour.
  PsdDecodeBudget budget{kPsdDecodeBudgetBytes};
  for (size_t i = 0; i < out.records.size(); ++i) decode_colour(reader, channels[i], out.records[i], budget);
  return out;
}

}  // namespace kelvo::analysis::psd
