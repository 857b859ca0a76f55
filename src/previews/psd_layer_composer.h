// The picture of a Photoshop document drawn from its layers, for a document saved
// without a composite (its image data a white sheet). The layer records are read
// once (no pixels); then each layer's channel rows are decoded one at a time straight
// into the canvas, in stack order. Composed: pixel layers (text and other layers whose
// pixels the file holds), visibility, opacity and fill, the blend modes normal,
// multiply, screen, overlay, darken and lighten, user masks, clipping to the layer
// below, and groups (pass-through or one of those modes). Anything else (adjustment
// and fill layers, effects, smart objects, vector masks, other blend modes) is not
// composed: the caller shows the header thumbnail instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "analysis/psd/psd_byte_source.h"
#include "base/result.h"

namespace kelvo::previews {

// Composing gives up after this long (a document of thousands of large layers).
inline constexpr std::chrono::seconds kPsdComposeMaxTime{20};
// Decoded channel bytes one composition may spend.
inline constexpr uint64_t kPsdComposeDecodeBudgetBytes = uint64_t(4) << 30;
// Groups drawn on a canvas of their own (not pass-through, or pass-through with an
// opacity or a mask), one inside another, at most.
inline constexpr size_t kPsdComposeMaxGroupCanvases = 4;
// A layer's or mask's side past the largest a large document (PSB) may have: not composed,
// so that no row is made for a side only a damaged record gives.
inline constexpr uint32_t kPsdComposeMaxLayerSide = 300000;

// A PNG of the layers of the PSD at `path`, composed over white, its longer side at
// most `max_px`: a canvas larger than that is composed at the preview size, each
// preview pixel taking the canvas pixel at its place (nearest neighbour); a smaller one
// keeps its size. Only 8-bit PSD (version 1) documents in grey, RGB or CMYK.
// Errors: "invalid_input" (`max_px` 0); the opening codes of open_psd_file;
// "psd_not_photoshop"; "psd_unsupported" (another depth, mode or version);
// "psd_no_layers" (no layer records, or none visible); "psd_layers_not_composed" (a
// visible layer or group needs what is not composed); "psd_truncated",
// "psd_bad_layer_record", "psd_bad_rle" (damaged records or channel data);
// "psd_compose_budget" (kPsdComposeMaxTime or kPsdComposeDecodeBudgetBytes spent);
// "png_encode_failed".
Result<std::string> compose_psd_layers(const std::filesystem::path& path, uint32_t max_px);

// The same from the document in `source`.
Result<std::string> compose_psd_layers(analysis::psd::PsdByteSource& source, uint32_t max_px);

}  // namespace kelvo::previews
