// Photoshop documents for tests: a real header, image resources holding a JPEG
// thumbnail made with libturbojpeg and the version info, a composite written the
// way Photoshop lays it out (PSD and PSB, raw or PackBits rows, 1, 8, 16 or 32 bits,
// in any colour mode), and text layers as Photoshop writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::testing {

// A baseline JPEG of `width` x `height` with a colour gradient (neither dark nor one
// colour), quality 90.
std::string make_test_jpeg(uint32_t width, uint32_t height);

struct PsdTestSpec {
  uint32_t canvas_width = 1200;
  uint32_t canvas_height = 800;
  uint16_t version = 1;                // 1 PSD, 2 PSB
  uint16_t thumbnail_resource = 1036;  // 0: no thumbnail resource
  std::string jpeg;                    // the thumbnail's JPEG; empty: make_test_jpeg(160, 106)
};

// The bytes of a Photoshop document as `spec` describes (a few composite bytes only,
// not a full image).
std::string make_test_psd(const PsdTestSpec& spec = {});

// The 8-bit value of `channel` at (`x`, `y`). At depth 16 it is the sample's high byte;
// the low byte is written as its complement, so a reader that keeps the wrong byte
// shows it.
using PsdSampleFn = std::function<uint8_t(uint16_t channel, uint32_t x, uint32_t y)>;

// The default samples: a gradient across for channel 0, down for channel 1, and
// 40 * channel + 20 for the others.
uint8_t psd_test_gradient(uint16_t channel, uint32_t x, uint32_t y);

struct PsdCompositeSpec {
  uint32_t width = 64;
  uint32_t height = 48;
  uint16_t version = 1;      // 1 PSD, 2 PSB (8-byte layer length, 32-bit row counts)
  uint16_t channels = 3;     // stored channels (extra ones are written too)
  uint16_t depth = 8;        // 1, 8, 16 or 32 (other values are written as given); at
                             // 1 a pixel is black (its bit set) when its sample is
                             // below 128
  uint16_t mode = 3;         // 0 bitmap, 1 grey, 2 indexed, 3 RGB, 4 CMYK,
                             // 7 multichannel, 8 duotone, 9 Lab (written as given)
  uint16_t compression = 0;  // 0 raw, 1 PackBits, 2 ZIP (one zlib stream over every
                             // row of every channel), 3 ZIP with prediction; other
                             // values are written as given and followed by raw data
  PsdSampleFn sample;        // empty: psd_test_gradient
  // At depth 32, the linear-light value of a sample, written as a big-endian float;
  // empty: the 8-bit value (`sample` or `row`) / 255.
  std::function<float(uint16_t channel, uint32_t x, uint32_t y)> float_sample;
  // When set, fills a whole row of 8-bit values at once (width bytes) in place of
  // `sample`: the quick way for large documents.
  std::function<void(uint16_t channel, uint32_t y, uint8_t* row)> row;
  std::string colour_mode_data;  // the colour-mode section (an indexed document's table)
  std::string layer_data;        // the layer-and-mask section (skipped by readers)
  std::optional<uint64_t> layer_length;  // written in place of layer_data's length
  uint16_t thumbnail_resource = 0;       // 0: none; 1036: a JPEG thumbnail
  std::string thumbnail_jpeg;            // empty: make_test_jpeg(160, 106)
  std::string resource_signature = "8BIM";  // of every resource block
  // The small named resource (1005, three bytes) the readers pass over first; psd-tools
  // reads 1005 as resolution info and refuses it, so documents it reads leave it out.
  bool placeholder_resource = true;
  // When set, a version-info resource (1057) with this "hasRealMergedData" flag:
  // false with a white `sample` is a document saved without a composite.
  std::optional<bool> has_real_merged_data;
};

// The bytes of the document `spec` describes. Meant for small images.
std::string make_test_psd_composite(const PsdCompositeSpec& spec);

// Writes the same document to `path`, a row at a time (identical rows are encoded
// once), so large documents with few distinct rows stay cheap. Throws on a write
// failure.
void write_test_psd_composite(const std::filesystem::path& path, const PsdCompositeSpec& spec);

// The offset of the compression field in the document `spec` describes (the image
// data follow it), for tests that damage the composite.
uint64_t psd_test_compression_offset(const PsdCompositeSpec& spec);

// One style run of a text layer: `length` UTF-16 units of its text set in the font
// at `font` of its font set.
struct PsdTextRun {
  uint32_t font = 0;
  uint32_t length = 0;
};

struct PsdTextLayer {
  std::string name;                   // UTF-8: the "luni" name (the Pascal name keeps its ASCII)
  std::string text;                   // UTF-8; lines end in "\r", as Photoshop's do
  std::vector<std::string> font_set;  // the engine data's /FontSet names, in order
  std::vector<PsdTextRun> runs;       // empty: the whole text in font 0
};

// The engine data of `layer` as Photoshop writes it: /EngineDict with the /Text string
// (UTF-16, FE FF), a paragraph run, then the style run whose /RunArray gives each run's
// /Font index, /RunLengthArray; /ResourceDict and /DocumentResources with a style sheet
// and the /FontSet. Strings escape "(", ")" and "\" bytes.
std::string psd_test_engine_data(const PsdTextLayer& layer);

// The layer-and-mask section (PsdCompositeSpec::layer_data) of a document whose
// layers are `layers`, each a text layer: a layer record (one-pixel bounds, four
// channels, "norm", its Pascal name) with the blocks "luni" (its name) and "TySh" (the
// type tool's transform, the text descriptor "TxLr" with "Txt " as TEXT and
// "EngineData" as tdta, the warp descriptor, the bounds), then the channels' data.
// `version` 2 writes a PSB's 8-byte lengths.
std::string psd_test_text_layer_section(const std::vector<PsdTextLayer>& layers, uint16_t version = 1);

// The "TySh" block data of text layer `layer`, the `index`-th of its document.
std::string psd_test_type_tool_block(const PsdTextLayer& layer, uint32_t index);

// The data of a "luni" block naming `name` (a count of UTF-16 units and them).
std::string psd_test_luni(std::string_view name);

// A descriptor's Unicode string: the UTF-16 unit count with its closing NUL, the units.
std::string psd_test_unicode_string(std::string_view text);

// A tagged block: "8BIM", the key, the length, the data and a pad byte when odd.
std::string psd_test_tagged_block(std::string_view key, const std::string& data);

// PackBits: `row` encoded the way Photoshop encodes one row.
std::string psd_test_packbits(const std::string& row);

}  // namespace kelvo::testing
