// The layer records of a Photoshop document's layer-and-mask section, read through a
// byte source without holding any layer's pixels: each record's name, place,
// visibility, blending, group role, adjustment block (with its descriptor), effects and
// mask facts, and the average colour of its pixels taken from a few thousand sample
// positions while its channel rows are decoded as a stream (raw, PackBits, ZIP and ZIP
// with prediction). Every length is checked against its section and the document
// before anything is read or allocated for it. Nothing is ever written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/psd/psd_byte_source.h"
#include "analysis/psd/psd_channel_rows.h"
#include "analysis/psd/psd_descriptor.h"
#include "analysis/psd/psd_sections.h"

namespace kelvo::analysis::psd {

// Layers are read only from documents within these.
inline constexpr uint32_t kPsdLayerMaxSide = 30'000;
inline constexpr size_t kPsdMaxLayerRecords = 16'384;
inline constexpr size_t kPsdMaxChannelsPerRecord = 56;
inline constexpr size_t kPsdMaxBlocksPerRecord = 256;
inline constexpr size_t kPsdMaxNameUnits = 16'384;
// Channel bytes decoded for colours in one reading; later layers keep no colour.
inline constexpr uint64_t kPsdDecodeBudgetBytes = uint64_t(1) << 30;
// Descriptor-bearing blocks larger than this are not parsed (the key still counts).
inline constexpr uint64_t kPsdMaxDescriptorBlockBytes = 16 * 1024 * 1024;
// Descriptors kept in one reading, in bytes of their blocks; past it, later records
// keep their adjustment key without a descriptor.
inline constexpr uint64_t kPsdDescriptorBudgetBytes = 32 * 1024 * 1024;

// The codes a reading ends with (empty: all read).
inline constexpr std::string_view kPsdNotPhotoshop = "psd_not_photoshop";
inline constexpr std::string_view kPsdUnsupported = "psd_unsupported";
inline constexpr std::string_view kPsdTruncated = "psd_truncated";
inline constexpr std::string_view kPsdBadLayerRecord = "psd_bad_layer_record";
inline constexpr std::string_view kPsdBadRle = "psd_bad_rle";

enum class PsdGroupRole : uint8_t { none, opener, closer };

// A layer's user mask: its rectangle (the -2 channel's size), the value outside it,
// and whether it is switched off.
struct PsdLayerMask {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;
  uint8_t default_colour = 0;
  bool disabled = false;
};

struct PsdLayerRecord {
  std::string name;          // the "luni" name when the record has one, else its Pascal name
  float opacity = 1.0f;      // the opacity byte / 255
  std::string blend_mode;    // four characters, such as "norm" or "pass"
  int32_t x = 0;             // left edge
  int32_t y = 0;             // top edge
  uint32_t width = 0;
  uint32_t height = 0;
  bool visible = true;
  PsdGroupRole group_role = PsdGroupRole::none;  // "lsct"/"lsdk": 1, 2 open; 3 close
  // From the channel records: a non-empty rectangle with a colour or transparency
  // channel. Decoding never changes it.
  bool has_pixels = false;
  bool has_transparency = false;  // a channel -1
  uint16_t mask_channels = 0;     // channels -2 and -3
  std::string adjustment_key;     // the first adjustment block's key (kPsdLayerBlockKeys)
  std::optional<PsdDescriptorValue> adjustment_descriptor;
  bool has_effects = false;
  bool has_vector_mask = false;   // a "vmsk" or "vsms" block: a shape's outline
  bool has_smart_object = false;  // a placed or embedded smart object ("SoLd", "PlLd" ...)
  bool clipped = false;           // clipped to the layer below
  float fill_opacity = 1.0f;      // the "iOpa" byte / 255
  std::optional<PsdLayerMask> mask;  // from the record's mask data, when it has one
  // Where each channel's data lie, once every record has been read (empty for the
  // records of a reading that stopped before the channel data).
  std::vector<PsdChannelData> channels;
  // The average colour of the sampled pixels (psd_average_colour), when the channels
  // decoded and some sample was opaque enough.
  std::optional<std::array<uint8_t, 3>> colour;
};

struct PsdLayerReading {
  std::optional<PsdHeader> header;     // when a header was read
  std::vector<PsdLayerRecord> records;  // in file order: the bottom of the stack first
  // Empty, or the first of: "psd_not_photoshop" (signature, version), "psd_unsupported"
  // (not a PSD of 8 bits in grey, RGB or CMYK with sides of 1 to 30 000; more than
  // 16 384 records), "psd_truncated" (a section or a channel's data passing the end),
  // "psd_bad_layer_record" (a record or its channel data breaking its section or a
  // bound; the records before it are kept, without colours), "psd_bad_rle" (a damaged
  // PackBits or ZIP channel: that layer has no colour).
  std::string code;
};

// Whether a reading samples each layer's average colour (decoding its channels).
enum class PsdLayerColours : uint8_t { sample, skip };

// Reads the layer records of the document in `source`.
PsdLayerReading read_psd_layers(PsdByteSource& source, PsdLayerColours colours = PsdLayerColours::sample);

// The sample positions of a layer of `width` x `height` pixels: a grid of at most
// kPsdSampleGridSide rows by as many columns, each at the middle of its share of the
// side (every row and column of a smaller side), so that a colour is read from at most
// that many decoded rows of each channel. Samples go row by row:
// sample (i, j) is pixel (columns[j], rows[i]).
inline constexpr uint32_t kPsdSampleGridSide = 48;
struct PsdSampleGrid {
  std::vector<uint32_t> rows;
  std::vector<uint32_t> columns;
  size_t count() const { return rows.size() * columns.size(); }
};
PsdSampleGrid psd_sample_grid(uint32_t width, uint32_t height);

// The average colour of RGBA samples: samples whose alpha is below 17 are skipped when
// `has_transparency`, the others weighted by their alpha (255 each without
// transparency); none when the weights sum to 0.
std::optional<std::array<uint8_t, 3>> psd_average_colour(const std::vector<std::array<uint8_t, 4>>& samples,
                                                         bool has_transparency);

}  // namespace kelvo::analysis::psd
