/*
 * Reads the fixed header, then finds where the later sections lie by hopping from one length field
 * to the next. A cursor carries the position through the walk: each field read moves it to the
 * section's content, and each skip moves it to the next length field. The walk relies on the
 * header's version, so the header has to be read first.
 */
#include "analysis/psd/psd_sections.h"

#include <algorithm>
#include <optional>

namespace kelvo::analysis::psd {
namespace {

// Reads big-endian length fields one after another.
class LengthCursor {
 public:
  LengthCursor(PsdByteSource& source, uint64_t position) : source_(source), position_(position) {}
  uint64_t position() const { return position_; }
  // Moves on only after a successful read; an empty result from the source counts as a failure.
  std::optional<uint64_t> field(size_t length) {
    const auto bytes = source_.read(position_, length);
    if (bytes.empty()) return std::nullopt;
    position_ += length;
    return psd_be(bytes);
  }
  // Asks the source whether the range exists instead of reading it, so a large section costs no
  // reading.
  bool skip(uint64_t length) {
    if (!source_.holds(position_, length)) return false;
    position_ += length;
    return true;
  }

 private:
  PsdByteSource& source_;
  uint64_t position_;
};

}  // namespace

Result<PsdHeader> read_psd_header(PsdByteSource& source) {
  const auto signature = source.read(0, 4);
  if (signature.empty() || !std::equal(signature.begin(), signature.end(), "8BPS")) {
    return failure("psd_not_photoshop");
  }
  // Read again from 0 so that the subspan offsets below are file offsets. The signature is tested
  // first, so a short file of another kind is reported as not Photoshop rather than truncated.
  const auto fixed = source.read(0, kPsdHeaderBytes);
  if (fixed.empty()) return failure("psd_truncated");
  PsdHeader header;
  header.version = uint16_t(psd_be(fixed.subspan(4, 2)));
  header.channels = uint16_t(psd_be(fixed.subspan(12, 2)));
  header.height = uint32_t(psd_be(fixed.subspan(14, 4)));
  header.width = uint32_t(psd_be(fixed.subspan(18, 4)));
  header.depth = uint16_t(psd_be(fixed.subspan(22, 2)));
  header.mode = uint16_t(psd_be(fixed.subspan(24, 2)));
  if (header.version != 1 && header.version != 2) return failure("psd_not_photoshop");
  return header;
}

Result<PsdSections> walk_psd_sections(PsdByteSource& source, const PsdHeader& header) {
  PsdSections sections;
  sections.header = header;
  LengthCursor cursor(source, kPsdHeaderBytes);
  const auto colour_mode_length = cursor.field(4);
  if (!colour_mode_length) return failure("psd_truncated");
  sections.colour_mode_offset = cursor.position();
  sections.colour_mode_length = *colour_mode_length;
  if (!cursor.skip(*colour_mode_length)) return failure("psd_truncated");
  const auto resources_length = cursor.field(4);
  if (!resources_length) return failure("psd_truncated");
  sections.resources_offset = cursor.position();
  sections.resources_length = *resources_length;
  if (!cursor.skip(*resources_length)) return failure("psd_truncated");
  // With both earlier sections empty, their contents start at 30 and 34, and this one's at 38 in a
  // PSD or 42 in a PSB.
  const auto layers_length = cursor.field(header.version == 2 ? 8 : 4);
  if (!layers_length) return failure("psd_truncated");
  // Only the 8-byte field can have this bit set; a 4-byte length stays below 2^32.
  if (*layers_length >> 63) return failure("psd_bad_header");
  sections.layers_offset = cursor.position();
  sections.layers_length = *layers_length;
  if (!cursor.skip(*layers_length)) return failure("psd_truncated");
  sections.image_data_offset = cursor.position();
  return sections;
}

}  // namespace kelvo::analysis::psd
