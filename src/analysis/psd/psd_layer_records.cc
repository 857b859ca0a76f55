#include "analysis/psd/psd_layer_records.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "analysis/psd/psd_cmyk.h"
#include "analysis/psd/psd_layer_block_keys.h"
#include "analysis/psd/psd_packbits.h"
#include "analysis/psd/psd_tagged_blocks.h"
#include "base/utf8.h"

namespace kelvo::analysis::psd {
namespace {

// A layer wider or taller than this keeps no colour (its row buffer stays small).
constexpr uint64_t kMaxDecodedSide = 10 * uint64_t(kPsdLayerMaxSide);
// Compressed input handed to zlib at once.
constexpr size_t kInflateInputBytes = 64 * 1024;

struct BadRecord {};

struct ChannelRef {
  int16_t id = 0;
  uint64_t length = 0;  // with its 2-byte compression field
  uint64_t offset = 0;  // of the compression field, once placed
};

// Big-endian fields inside [position, end) of the document.
class SectionCursor {
 public:
  SectionCursor(PsdByteSource& source, uint64_t position, uint64_t end)
      : source_(source), position_(position), end_(end) {}
  uint64_t position() const { return position_; }
  uint64_t left() const { return end_ - position_; }
  uint64_t number(size_t length) {
    const auto bytes = take(length);
    return psd_be(bytes);
  }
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
  return {0, 1, 2};
}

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
  uint64_t descriptor_budget = kPsdDescriptorBudgetBytes;

  void note(std::string_view code) {
    if (out.code.empty()) out.code = std::string(code);
  }

  void read_blocks(SectionCursor& cursor, uint64_t extra_end, PsdLayerRecord& record) {
    std::optional<std::string> unicode_name;
    for (size_t blocks = 0; blocks < kPsdMaxBlocksPerRecord && extra_end - cursor.position() >= 12; ++blocks) {
      const auto head = cursor.take(12);
      if (std::memcmp(head.data(), "8BIM", 4) != 0 && std::memcmp(head.data(), "8B64", 4) != 0) break;
      const std::string key(reinterpret_cast<const char*>(head.data()) + 4, 4);
      const uint64_t length = psd_read_be32(head.data() + 8);
      if (length > extra_end - cursor.position()) break;
      const uint64_t data_at = cursor.position();
      if (key == "luni" && length >= 4) {
        const uint64_t units = cursor.number(4);
        if (units <= kPsdMaxNameUnits && 4 + 2 * units <= length) {
          const auto data = units == 0 ? std::span<const uint8_t>() : cursor.take(size_t(2 * units));
          std::string name =
              psd_utf16be_lossy(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
          while (!name.empty() && name.back() == '\0') name.pop_back();
          unicode_name = std::move(name);
        }
      } else if ((key == "lsct" || key == "lsdk") && length >= 4) {
        const uint64_t type = cursor.number(4);
        if (type == 1 || type == 2) record.group_role = PsdGroupRole::opener;
        if (type == 3) record.group_role = PsdGroupRole::closer;
      } else if (const PsdLayerBlockKey* known = psd_layer_block_key(key)) {
        if (known->role == PsdBlockRole::effects) {
          record.has_effects = true;
        } else if (record.adjustment_key.empty()) {
          record.adjustment_key = key;
          if (known->descriptor_offset != 0 && length > known->descriptor_offset &&
              length <= kPsdMaxDescriptorBlockBytes && length <= descriptor_budget) {
            descriptor_budget -= length;
            const auto data = cursor.take(size_t(length));
            record.adjustment_descriptor = parse_psd_descriptor(data.subspan(known->descriptor_offset));
          }
        }
      }
      cursor.move_to(data_at + length);
      // Blocks are padded to an even length; a last block may lack its pad byte.
      if (length % 2 == 1 && extra_end - cursor.position() >= 1) cursor.skip(1);
    }
    if (unicode_name) record.name = std::move(*unicode_name);
  }

  // One record at the cursor, its channels appended to `channels`.
  PsdLayerRecord read_record(SectionCursor& cursor, std::vector<ChannelRef>& channels) {
    PsdLayerRecord record;
    const auto top = int32_t(uint32_t(cursor.number(4)));
    const auto left = int32_t(uint32_t(cursor.number(4)));
    const auto bottom = int32_t(uint32_t(cursor.number(4)));
    const auto right = int32_t(uint32_t(cursor.number(4)));
    record.x = left;
    record.y = top;
    record.width = uint32_t(std::max<int64_t>(int64_t(right) - left, 0));
    record.height = uint32_t(std::max<int64_t>(int64_t(bottom) - top, 0));
    const uint64_t count = cursor.number(2);
    if (count > kPsdMaxChannelsPerRecord) throw BadRecord{};
    const std::vector<int16_t> colour_ids = colour_channel_ids(header.mode);
    bool colour_or_alpha = false;
    for (uint64_t i = 0; i < count; ++i) {
      ChannelRef ref;
      ref.id = int16_t(uint16_t(cursor.number(2)));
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
    if (std::memcmp(signature.data(), "8BIM", 4) != 0) throw BadRecord{};
    const auto blend = cursor.take(4);
    record.blend_mode.assign(reinterpret_cast<const char*>(blend.data()), 4);
    // ImageMagick writes the normal key with its bytes reversed.
    if (record.blend_mode == "mron") record.blend_mode = "norm";
    record.opacity = float(cursor.number(1)) / 255.0f;
    cursor.skip(1);  // clipping
    const uint64_t flags = cursor.number(1);
    record.visible = (flags & 0x02) == 0;
    cursor.skip(1);  // filler
    const uint64_t extra = cursor.number(4);
    if (extra > cursor.left()) throw BadRecord{};
    const uint64_t extra_end = cursor.position() + extra;
    SectionCursor inner(source, cursor.position(), extra_end);
    inner.skip(inner.number(4));  // mask data
    inner.skip(inner.number(4));  // blending ranges
    const uint64_t name_length = inner.number(1);
    record.name = name_length == 0 ? std::string() : pascal_name(inner.take(size_t(name_length)));
    const uint64_t name_field = (name_length + 1 + 3) / 4 * 4;  // padded with its length byte
    inner.skip(std::min<uint64_t>(name_field - 1 - name_length, inner.left()));
    read_blocks(inner, extra_end, record);
    cursor.move_to(extra_end);
    return record;
  }
};

// Decoding budget shared by every layer of one reading.
struct DecodeBudget {
  uint64_t left = kPsdDecodeBudgetBytes;
  bool spent = false;
  bool take(uint64_t bytes) {
    if (spent || bytes > left) {
      spent = true;
      return false;
    }
    left -= bytes;
    return true;
  }
};

enum class Decoded { ok, damaged, truncated, budget, unsupported };

// Rows of one channel, handed out in increasing order.
class ChannelRows {
 public:
  ChannelRows(PsdByteSource& source, const ChannelRef& ref, uint32_t width, uint32_t height)
      : source_(source), ref_(ref), width_(width), height_(height), row_(width) {}
  ~ChannelRows() {
    if (zip_open_) inflateEnd(&zip_);
  }
  ChannelRows(const ChannelRows&) = delete;
  ChannelRows& operator=(const ChannelRows&) = delete;

  Decoded start() {
    if (ref_.length < 2) return Decoded::truncated;
    const auto field = source_.read(ref_.offset, 2);
    if (field.empty()) return Decoded::truncated;
    compression_ = uint16_t(psd_be(field));
    data_ = ref_.offset + 2;
    data_length_ = ref_.length - 2;
    if (compression_ == 0) {
      return uint64_t(width_) * height_ <= data_length_ ? Decoded::ok : Decoded::truncated;
    }
    if (compression_ == 1) return start_rle();
    if (compression_ == 2 || compression_ == 3) {
      std::memset(&zip_, 0, sizeof zip_);
      if (inflateInit(&zip_) != Z_OK) return Decoded::damaged;
      zip_open_ = true;
      return Decoded::ok;
    }
    return Decoded::unsupported;
  }

  // Row `y` (not before the last row asked for), its decoded bytes taken from `budget`.
  Decoded row(uint32_t y, DecodeBudget& budget, std::span<const uint8_t>& out) {
    if (compression_ == 0) {
      if (!budget.take(width_)) return Decoded::budget;
      out = source_.read(data_ + uint64_t(y) * width_, width_);
      return out.empty() ? Decoded::truncated : Decoded::ok;
    }
    if (compression_ == 1) {
      if (!budget.take(width_)) return Decoded::budget;
      const uint64_t count = row_start_[y + 1] - row_start_[y];
      if (count == 0 || count > uint64_t(width_) * 2 + 64) return Decoded::damaged;
      const auto input = source_.read(row_start_[y], size_t(count));
      if (input.empty()) return Decoded::truncated;
      if (!unpack_packbits_row(input, row_)) return Decoded::damaged;
      out = row_;
      return Decoded::ok;
    }
    while (next_zip_row_ <= y) {
      if (!budget.take(width_)) return Decoded::budget;
      if (const Decoded d = inflate_row(); d != Decoded::ok) return d;
      ++next_zip_row_;
    }
    out = row_;
    return Decoded::ok;
  }

 private:
  Decoded start_rle() {
    const uint64_t table = uint64_t(height_) * 2;
    if (table > data_length_) return Decoded::truncated;
    const auto counts = source_.read(data_, size_t(table));
    if (counts.empty()) return Decoded::truncated;
    row_start_.resize(size_t(height_) + 1);
    uint64_t at = data_ + table;
    for (uint32_t r = 0; r < height_; ++r) {
      row_start_[r] = at;
      at += uint32_t(counts[2 * r]) << 8 | counts[2 * r + 1];
    }
    row_start_[height_] = at;
    if (at - data_ > data_length_) return Decoded::damaged;
    return Decoded::ok;
  }

  Decoded inflate_row() {
    zip_.next_out = row_.data();
    zip_.avail_out = uInt(row_.size());
    while (zip_.avail_out > 0) {
      if (zip_.avail_in == 0) {
        const uint64_t left = data_length_ - consumed_;
        if (left == 0) return Decoded::damaged;
        const size_t n = size_t(std::min<uint64_t>(left, kInflateInputBytes));
        const auto input = source_.read(data_ + consumed_, n);
        if (input.empty()) return Decoded::truncated;
        input_.assign(input.begin(), input.end());
        consumed_ += n;
        zip_.next_in = input_.data();
        zip_.avail_in = uInt(n);
      }
      const int rc = inflate(&zip_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END && zip_.avail_out > 0) return Decoded::damaged;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Decoded::damaged;
      if (rc == Z_BUF_ERROR && zip_.avail_in > 0) return Decoded::damaged;
    }
    if (compression_ == 3) {
      for (size_t i = 1; i < row_.size(); ++i) row_[i] = uint8_t(row_[i] + row_[i - 1]);
    }
    return Decoded::ok;
  }

  PsdByteSource& source_;
  ChannelRef ref_;
  uint32_t width_;
  uint32_t height_;
  std::vector<uint8_t> row_;
  uint16_t compression_ = 0;
  uint64_t data_ = 0;
  uint64_t data_length_ = 0;
  std::vector<uint64_t> row_start_;
  z_stream zip_{};
  bool zip_open_ = false;
  std::vector<uint8_t> input_;
  uint64_t consumed_ = 0;
  uint32_t next_zip_row_ = 0;
};

// The samples of one channel into byte `slot` of each sample.
Decoded sample_channel(PsdByteSource& source, const ChannelRef& ref, const PsdLayerRecord& record,
                       const PsdSamplePlan& plan, size_t slot, std::vector<std::array<uint8_t, 4>>& samples,
                       DecodeBudget& budget) {
  ChannelRows rows(source, ref, record.width, record.height);
  if (const Decoded d = rows.start(); d != Decoded::ok) return d;
  std::span<const uint8_t> row;
  uint64_t current = UINT64_MAX;
  for (uint64_t k = 0; k < plan.count; ++k) {
    const uint64_t p = k * plan.step;
    const uint64_t y = p / record.width;
    if (y != current) {
      if (const Decoded d = rows.row(uint32_t(y), budget, row); d != Decoded::ok) return d;
      current = y;
    }
    samples[size_t(k)][slot] = row[size_t(p % record.width)];
  }
  return Decoded::ok;
}

void decode_colour(Reader& reader, const std::vector<ChannelRef>& channels, PsdLayerRecord& record,
                   DecodeBudget& budget) {
  if (!record.has_pixels || !record.visible || budget.spent) return;
  if (record.width > kMaxDecodedSide || record.height > kMaxDecodedSide) return;
  const std::vector<int16_t> ids = colour_channel_ids(reader.header.mode);
  const PsdSamplePlan plan = psd_sample_plan(uint64_t(record.width) * record.height);
  std::vector<std::array<uint8_t, 4>> samples(size_t(plan.count), std::array<uint8_t, 4>{0, 0, 0, 255});
  // Slots 0..2 colour (CMYK: 0..3, then converted), alpha in the last slot of its own.
  std::vector<std::array<uint8_t, 4>> cmyk_alpha;
  if (reader.header.mode == kPsdModeCmyk) cmyk_alpha.assign(size_t(plan.count), std::array<uint8_t, 4>{0, 0, 0, 255});
  auto find = [&](int16_t id) -> const ChannelRef* {
    for (const ChannelRef& ref : channels) {
      if (ref.id == id) return &ref;
    }
    return nullptr;
  };
  auto run = [&](const ChannelRef* ref, size_t slot, std::vector<std::array<uint8_t, 4>>& into) {
    if (ref == nullptr) return false;
    const Decoded d = sample_channel(reader.source, *ref, record, plan, slot, into, budget);
    if (d == Decoded::damaged) reader.note(kPsdBadRle);
    if (d == Decoded::truncated) reader.note(kPsdTruncated);
    return d == Decoded::ok;
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!run(find(ids[i]), i, samples)) return;
  }
  if (reader.header.mode == kPsdModeCmyk) {
    if (record.has_transparency && !run(find(-1), 0, cmyk_alpha)) return;
    for (size_t k = 0; k < samples.size(); ++k) {
      const auto rgb = psd_cmyk_to_rgb(samples[k][0], samples[k][1], samples[k][2], samples[k][3]);
      samples[k] = {rgb[0], rgb[1], rgb[2], cmyk_alpha[k][0]};
    }
  } else {
    if (record.has_transparency && !run(find(-1), 3, samples)) return;
    if (reader.header.mode == kPsdModeGrey) {
      for (auto& s : samples) s[1] = s[2] = s[0];
    }
  }
  record.colour = psd_average_colour(samples, record.has_transparency);
}

bool layers_readable(const PsdHeader& header) {
  return header.version == 1 && header.depth == 8 &&
         (header.mode == kPsdModeGrey || header.mode == kPsdModeRgb || header.mode == kPsdModeCmyk) &&
         header.width >= 1 && header.width <= kPsdLayerMaxSide && header.height >= 1 &&
         header.height <= kPsdLayerMaxSide;
}

}  // namespace

PsdSamplePlan psd_sample_plan(uint64_t pixels) {
  PsdSamplePlan plan;
  plan.step = std::max<uint64_t>(pixels / 4096, 1);
  plan.count = (pixels + plan.step - 1) / plan.step;
  return plan;
}

std::optional<std::array<uint8_t, 3>> psd_average_colour(const std::vector<std::array<uint8_t, 4>>& samples,
                                                         bool has_transparency) {
  auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  uint64_t sums[3] = {0, 0, 0};
  uint64_t weights = 0;
  for (const auto& s : samples) {
    if (has_transparency && s[3] < 17) continue;
    const uint64_t weight = has_transparency ? s[3] : 255;
    for (size_t c = 0; c < 3; ++c) sums[c] = add(sums[c], s[c] * weight);
    weights = add(weights, weight);
  }
  if (weights == 0) return std::nullopt;
  std::array<uint8_t, 3> out{};
  for (size_t c = 0; c < 3; ++c) out[c] = uint8_t(std::min<uint64_t>(sums[c] / weights, 255));
  return out;
}

PsdLayerReading read_psd_layers(PsdByteSource& source) {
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
  if (sections->layers_length == 0) return out;
  Reader reader{source, *header, out};
  std::vector<std::vector<ChannelRef>> channels;
  bool channels_placed = false;
  try {
    SectionCursor section(source, sections->layers_offset, sections->layers_offset + sections->layers_length);
    const uint64_t info_length = section.number(4);
    if (info_length > section.left()) throw BadRecord{};
    if (info_length == 0) return out;
    SectionCursor info(source, section.position(), section.position() + info_length);
    const auto count = int16_t(uint16_t(info.number(2)));
    const uint64_t records = count < 0 ? uint64_t(-int32_t(count)) : uint64_t(count);
    if (records > kPsdMaxLayerRecords) {
      out.code = std::string(kPsdUnsupported);
      return out;
    }
    for (uint64_t i = 0; i < records; ++i) {
      std::vector<ChannelRef> refs;
      PsdLayerRecord record = reader.read_record(info, refs);
      out.records.push_back(std::move(record));
      channels.push_back(std::move(refs));
    }
    // The channel data follow the records, record by record, channel by channel.
    uint64_t at = info.position();
    const uint64_t end = info.position() + info.left();
    for (auto& refs : channels) {
      for (ChannelRef& ref : refs) {
        if (ref.length > end - at) throw BadRecord{};
        ref.offset = at;
        at += ref.length;
      }
    }
    channels_placed = true;
  } catch (const BadRecord&) {
    reader.note(kPsdBadLayerRecord);
  }
  if (!channels_placed) return out;
  DecodeBudget budget;
  for (size_t i = 0; i < out.records.size(); ++i) decode_colour(reader, channels[i], out.records[i], budget);
  return out;
}

}  // namespace kelvo::analysis::psd
