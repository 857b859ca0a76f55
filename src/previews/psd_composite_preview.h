// The merged composite image that Photoshop stores at the end of every PSD (version 1)
// and PSB (version 2) document, made into an RGB PNG preview. Only the file header, an
// indexed document's colour table and the image-data section (raw, PackBits or ZIP
// with or without prediction) are read; the rest of
// the colour-mode data, the image resources and the layers are skipped by seeking.
// Every read is bounded by the file's size and by the caps below, so a damaged or
// hostile file gives an error code, never a crash, a hang or an allocation larger
// than the preview needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "analysis/psd/psd_sections.h"
#include "base/result.h"
#include "previews/png_codec.h"

namespace kelvo::previews {

// The largest side a composite may have (PSB documents are held to it as well).
inline constexpr uint32_t kPsdCompositeMaxSide = 30'000;
// Up to this many pixels the composite is decoded whole and then resized; above it,
// rows and columns are sampled (nearest neighbour) straight to the preview size.
inline constexpr uint64_t kPsdFullDecodeMaxPixels = 8'000'000;

// The colour modes the composite reader knows: bitmap (1 bit per pixel, a set bit
// black), grey, indexed (8-bit indexes into the colour table), RGB, CMYK,
// multichannel, duotone (grey samples, shown as grey), Lab.
using analysis::psd::kPsdModeBitmap;
using analysis::psd::kPsdModeCmyk;
using analysis::psd::kPsdModeDuotone;
using analysis::psd::kPsdModeGrey;
using analysis::psd::kPsdModeIndexed;
using analysis::psd::kPsdModeLab;
using analysis::psd::kPsdModeMultichannel;
using analysis::psd::kPsdModeRgb;

// The size of an indexed document's colour table in its colour-mode data: 256 reds,
// then 256 greens, then 256 blues.
inline constexpr size_t kPsdColourTableBytes = 768;

// The header fields the reader keeps (depth 1 for bitmap, 8, 16 or 32 for linear-light
// floats).
using PsdCompositeHeader = analysis::psd::PsdHeader;

// Decoded channel planes: one byte per sample (the high byte of a 16-bit sample, a
// 32-bit linear-light sample in sRGB, 0 for a set bit of a bitmap and 255 for a clear
// one), width * height bytes each, rows top to bottom.
struct PsdChannelPlanes {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<std::vector<uint8_t>> planes;
};

// A PNG of the composite of the PSD or PSB document at `path` (links followed; a
// regular file), its longer side at most `max_px`: sampled straight to that size above
// kPsdFullDecodeMaxPixels, otherwise decoded whole and, when larger than `max_px`,
// resized with the Lanczos filter; a smaller composite keeps its size. A 32-bit
// composite holds linear-light floats: they are shown in sRGB, brighter than white
// clipped. The colours of each mode are those of psd_channels_to_rgb; an indexed
// document's colour table is read from its colour-mode data, every other section
// before the composite is skipped. Alpha and extra channels are never read; the
// preview is opaque.
// Errors: "invalid_input" (`max_px` 0); "path_not_found"; "not_a_regular_file" (a
// directory, FIFO or device); another I/O code when it cannot be opened;
// "psd_not_photoshop" (signature or version); "psd_bad_header" (a channel count or
// side of 0, too few channels for the mode, an indexed document without its colour
// table, a PSB layer length with its top bit set); "psd_unsupported" (a mode the
// reader does not know; a depth the mode is not read at: bitmap 1, indexed 8, grey
// and RGB 8, 16 or 32, the others 8 or 16; a compression other than raw, run-length,
// ZIP and ZIP with prediction; a bitmap with prediction);
// "psd_too_large" (a side over kPsdCompositeMaxSide, or sampling to more than
// kPsdFullDecodeMaxPixels when `max_px` is very large); "psd_truncated" (the file
// ends before the data it declares); "psd_bad_rle" (a damaged run-length row);
// "psd_bad_zip" (a ZIP composite that is not a zlib stream or ends early);
// "png_encode_failed".
Result<std::string> render_psd_composite(const std::filesystem::path& path, uint32_t max_px);

// The RGB picture of `planes` in colour `mode`: grey, bitmap and duotone (its first
// channel, the grey the inks are printed from) give R = G = B; indexed looks each
// sample up in `colour_table` (kPsdColourTableBytes); RGB takes the first three
// planes; CMYK takes four planes as Photoshop stores them (inverted: 255 is no ink)
// and multiplies each colour by the black plane; multichannel shows its first three
// inks as their colours (stored inverted too: the samples are the colours) when it
// has three planes, else its first as grey; Lab takes L* (0..255 for 0..100), a* and
// b* (128 neutral) and converts them from D50 to sRGB. "psd_bad_planes" when a plane
// is missing or does not hold exactly width * height bytes, or an indexed picture's
// table is short; "psd_unsupported" for another mode.
Result<RgbImage> psd_channels_to_rgb(const PsdChannelPlanes& planes, uint16_t mode,
                                     std::span<const uint8_t> colour_table = {});

// A PNG of `image`, brought down with the Lanczos filter to fit a `max_px` square
// (aspect kept, sides rounded, at least 1) when its longer side exceeds `max_px`.
// "png_encode_failed" when the encoder refuses it.
Result<std::string> psd_composite_to_png(const RgbImage& image, uint32_t max_px);

}  // namespace kelvo::previews
