/*
 * Rendering runs in stages, and the first failure ends it: the header is judged, the sections are
 * located, the compression code picks a plane reader, and the planes become RGB and then a PNG.
 * One file window serves the stages up to plane decoding; the later ones work in memory alone. The
 * header's mode decides both which planes must be present and how they are combined. The size
 * limit acts twice, in the plane readers, which sample large images, and in the PNG step, which
 * resizes what is still too big.
 */
#include "previews/psd_composite_preview.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "analysis/psd/psd_cmyk.h"
#include "analysis/psd/psd_file_window.h"
#include "analysis/psd/psd_sections.h"
#include "analysis/psd/psd_zip_rows.h"
#include "previews/image_resample.h"
#include "previews/psd_channel_readers.h"
#include "previews/psd_colour.h"
#include "previews/psd_image_data_extent.h"

namespace kelvo::previews {
namespace {

Status check_header(const PsdCompositeHeader& header) {
  const uint16_t needed = detail::psd_mode_channel_count(header.mode);
  // A count of 0 marks an unknown mode and has to be caught here, since the channel comparison
  // below would let it through.
  if (needed == 0 || !detail::psd_depth_readable(header.mode, header.depth)) return failure("psd_unsupported");
  // Surplus channels are accepted: an RGB document with four passes, one with two does not.
  if (header.channels == 0 || header.channels < needed) return failure("psd_bad_header");
  if (header.width == 0 || header.height == 0) return failure("psd_bad_header");
  if (header.width > kPsdCompositeMaxSide || header.height > kPsdCompositeMaxSide) return failure("psd_too_large");
  return {};
}

}  // namespace

Result<std::string> render_psd_composite(const std::filesystem::path& path, uint32_t max_px) {
  // Tested before the file is opened, so a zero size gives this code even for a path that does not
  // exist.
  if (max_px == 0) return failure("invalid_input");
  auto opened = analysis::psd::open_psd_file(path);
  if (!opened) return std::move(opened).take_failure();
  analysis::psd::PsdFileWindow& file = *opened;
  auto header = analysis::psd::read_psd_header(file);
  if (!header) return std::move(header).take_failure();
  if (auto judged = check_header(*header); !judged) return std::move(judged).take_failure();
  auto sections = analysis::psd::walk_psd_sections(file, *header);
  if (!sections) return std::move(sections).take_failure();
  // Stays zeroed for the other modes, whose conversion never looks at it.
  std::array<uint8_t, kPsdColourTableBytes> colour_table{};
  if (header->mode == kPsdModeIndexed) {
    // A section declared too short is a bad header; one declared long enough but cut off by the
    // end of the file is a truncation.
    if (sections->colour_mode_length < kPsdColourTableBytes) return failure("psd_bad_header");
    const auto table = file.read(sections->colour_mode_offset, kPsdColourTableBytes);
    if (table.empty()) return failure("psd_truncated");
    std::copy(table.begin(), table.end(), colour_table.begin());
  }
  const auto compression_field = file.read(sections->image_data_offset, 2);
  if (compression_field.empty()) return failure("psd_truncated");
  const uint64_t compression = analysis::psd::psd_be(compression_field);
  // The choice of reader below takes whatever is neither raw nor run-length as ZIP, so higher
  // codes must be refused first.
  if (compression > analysis::psd::kPsdCompressionZipPredicted) return failure("psd_unsupported");
  const uint64_t data_offset = sections->image_data_offset + 2;
  // Comes before the readers, so a refusal ends the render with no plane decoded.
  if (auto reaches = detail::psd_check_image_data_extent(file, *header, compression, data_offset); !reaches) {
    return std::move(reaches).take_failure();
  }
  auto planes = compression == analysis::psd::kPsdCompressionRaw
                    ? detail::psd_decode_raw_channels(file, *header, data_offset, max_px)
                : compression == analysis::psd::kPsdCompressionRle
                    ? detail::psd_decode_rle_channels(file, *header, data_offset, max_px)
                    : detail::psd_decode_zip_channels(file, *header, data_offset, max_px,
                                                      compression == analysis::psd::kPsdCompressionZipPredicted);
  if (!planes) return std::move(planes).take_failure();
  auto rgb = psd_channels_to_rgb(*planes, header->mode, colour_table);
  if (!rgb) return std::move(rgb).take_failure();
  return psd_composite_to_png(*rgb, max_px);
}

Result<RgbImage> psd_channels_to_rgb(const PsdChannelPlanes& planes, uint16_t mode,
                                     std::span<const uint8_t> colour_table) {
  size_t needed = detail::psd_mode_channel_count(mode);
  if (needed == 0) return failure("psd_unsupported");
  // A multichannel picture of three planes shows them as colours; of fewer, as grey.
  if (mode == kPsdModeMultichannel && planes.planes.size() >= 3) needed = 3;
  // Widened before multiplying, so the product is not formed in 32 bits.
  const size_t pixels = size_t(planes.width) * planes.height;
  if (planes.planes.size() < needed) return failure("psd_bad_planes");
  if (mode == kPsdModeIndexed && colour_table.size() < kPsdColourTableBytes) return failure("psd_bad_planes");
  // The loops below index planes without bounds checks and rely on this. Planes beyond the needed
  // ones are neither checked nor read.
  for (size_t j = 0; j < needed; ++j) {
    if (planes.planes[j].size() != pixels) return failure("psd_bad_planes");
  }
  RgbImage image;
  image.width = planes.width;
  image.height = planes.height;
  image.pixels.resize(pixels * 3);  // written whole below
  uint8_t* out = image.pixels.data();
  // Indexed pictures also have a single plane, but it holds table positions, not grey levels.
  if (needed == 1 && mode != kPsdModeIndexed) {  // grey, bitmap, duotone, one-ink multichannel
    const uint8_t* grey = planes.planes[0].data();
    for (size_t i = 0; i < pixels; ++i) out[i * 3] = out[i * 3 + 1] = out[i * 3 + 2] = grey[i];
  } else if (mode == kPsdModeIndexed) {
    const uint8_t* index = planes.planes[0].data();
    for (size_t i = 0; i < pixels; ++i) {
      // Index 5 takes red from entry 5, green from 261 and blue from 517; the highest index, 255,
      // ends at entry 767, the table's last.
      for (size_t c = 0; c < 3; ++c) out[i * 3 + c] = colour_table[c * 256 + index[i]];
    }
  } else if (mode == kPsdModeRgb || mode == kPsdModeMultichannel) {
    for (size_t i = 0; i < pixels; ++i) {
      for (size_t c = 0; c < 3; ++c) out[i * 3 + c] = planes.planes[c][i];
    }
  } else if (mode == kPsdModeLab) {
    const uint8_t* l = planes.planes[0].data();
    const uint8_t* a = planes.planes[1].data();
    const uint8_t* b = planes.planes[2].data();
    for (size_t i = 0; i < pixels; ++i) {
      // Byte 255 becomes L* 100, and 128 becomes a neutral 0 in a* or b*.
      const auto rgb = detail::psd_lab_to_srgb8(l[i] * (100.0f / 255.0f), float(a[i]) - 128.0f, float(b[i]) - 128.0f);
      std::copy(rgb.begin(), rgb.end(), out + i * 3);
    }
  } else {
    // Whatever mode is left is treated as CMYK and reads four planes, so a newly supported mode
    // needs its own branch above.
    for (size_t i = 0; i < pixels; ++i) {
      const auto rgb = analysis::psd::psd_cmyk_to_rgb(planes.planes[0][i], planes.planes[1][i], planes.planes[2][i],
                                                      planes.planes[3][i]);
      std::copy(rgb.begin(), rgb.end(), out + i * 3);
    }
  }
  return image;
}

Result<std::string> psd_composite_to_png(const RgbImage& image, uint32_t max_px) {
  if (image.width == 0 || image.height == 0) return failure("png_encode_failed");
  const PictureSize size = fit_within(image.width, image.height, max_px);
  // Equal sizes mean the picture already fits, so it is encoded without a resampling pass. A 6000
  // by 3000 picture with a limit of 1500 goes on to be resized to 1500 by 750.
  if (size.width == image.width && size.height == image.height) return encode_png_rgb(image);
  return encode_png_rgb(resize_rgb(image, size.width, size.height, ResampleFilter::kLanczos3));
}

}  // namespace kelvo::previews
