#include "previews/psd_composite_preview.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <optional>
#include <span>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "previews/image_resample.h"
#include "previews/psd_channel_readers.h"
#include "previews/psd_colour.h"
#include "previews/psd_file_window.h"
#include "previews/psd_image_data_extent.h"

namespace kelvo::previews {
namespace {

uint64_t be(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

// Reads big-endian fields one after another from the start of the file.
class FieldCursor {
 public:
  explicit FieldCursor(detail::PsdFileWindow& file) : file_(file) {}
  uint64_t position() const { return position_; }
  // The next `length`-byte field, or none when the file ends first.
  std::optional<uint64_t> field(size_t length) {
    const auto bytes = file_.read(position_, length);
    if (bytes.empty()) return std::nullopt;
    position_ += length;
    return be(bytes);
  }
  std::span<const uint8_t> bytes(size_t length) {
    const auto bytes = file_.read(position_, length);
    if (!bytes.empty()) position_ += length;
    return bytes;
  }
  // Moves forward by `length` bytes; false when that passes the end of the file.
  bool skip(uint64_t length) {
    if (!file_.holds(position_, length)) return false;
    position_ += length;
    return true;
  }

 private:
  detail::PsdFileWindow& file_;
  uint64_t position_ = 0;
};

Result<PsdCompositeHeader> check_header(std::span<const uint8_t> fixed) {
  if (!std::equal(fixed.begin(), fixed.begin() + 4, "8BPS")) return failure("psd_not_photoshop");
  PsdCompositeHeader header;
  header.version = uint16_t(be(fixed.subspan(4, 2)));
  header.channels = uint16_t(be(fixed.subspan(12, 2)));
  header.height = uint32_t(be(fixed.subspan(14, 4)));
  header.width = uint32_t(be(fixed.subspan(18, 4)));
  header.depth = uint16_t(be(fixed.subspan(22, 2)));
  header.mode = uint16_t(be(fixed.subspan(24, 2)));
  if (header.version != 1 && header.version != 2) return failure("psd_not_photoshop");
  const uint16_t needed = detail::psd_mode_channel_count(header.mode);
  if (needed == 0 || !detail::psd_depth_readable(header.mode, header.depth)) return failure("psd_unsupported");
  if (header.channels == 0 || header.channels < needed) return failure("psd_bad_header");
  if (header.width == 0 || header.height == 0) return failure("psd_bad_header");
  if (header.width > kPsdCompositeMaxSide || header.height > kPsdCompositeMaxSide) return failure("psd_too_large");
  return header;
}

// Opens `path` for reading: a regular file (links followed), opened without blocking
// so a FIFO in its place never hangs the reader.
Result<detail::PsdFileWindow> open_regular(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failure(io_error_code(IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) return failure("not_a_regular_file");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return failure(io_error_code(IoError::from_errno(errno)));
  if (::fstat(fd.get(), &st) != 0) return failure(io_error_code(IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) return failure("not_a_regular_file");
  return detail::PsdFileWindow(std::move(fd), uint64_t(st.st_size));
}

uint8_t rounded_channel(float v) {
  const float r = std::round(v);  // half away from zero
  return uint8_t(std::clamp(r, 0.0f, 255.0f));
}

}  // namespace

Result<std::string> render_psd_composite(const std::filesystem::path& path, uint32_t max_px) {
  if (max_px == 0) return failure("invalid_input");
  auto opened = open_regular(path);
  if (!opened) return std::move(opened).take_failure();
  detail::PsdFileWindow& file = *opened;
  FieldCursor cursor(file);
  const auto signature = file.read(0, 4);
  if (signature.empty() || !std::equal(signature.begin(), signature.end(), "8BPS")) {
    return failure("psd_not_photoshop");
  }
  const auto fixed = cursor.bytes(26);
  if (fixed.empty()) return failure("psd_truncated");
  auto header = check_header(fixed);
  if (!header) return std::move(header).take_failure();
  const auto colour_mode_length = cursor.field(4);
  if (!colour_mode_length) return failure("psd_truncated");
  std::array<uint8_t, kPsdColourTableBytes> colour_table{};
  if (header->mode == kPsdModeIndexed) {
    if (*colour_mode_length < kPsdColourTableBytes) return failure("psd_bad_header");
    const auto table = file.read(cursor.position(), kPsdColourTableBytes);
    if (table.empty()) return failure("psd_truncated");
    std::copy(table.begin(), table.end(), colour_table.begin());
  }
  if (!cursor.skip(*colour_mode_length)) return failure("psd_truncated");
  const auto resources_length = cursor.field(4);
  if (!resources_length || !cursor.skip(*resources_length)) return failure("psd_truncated");
  const auto layer_length = cursor.field(header->version == 2 ? 8 : 4);
  if (!layer_length) return failure("psd_truncated");
  if (*layer_length >> 63) return failure("psd_bad_header");
  if (!cursor.skip(*layer_length)) return failure("psd_truncated");
  const auto compression = cursor.field(2);
  if (!compression) return failure("psd_truncated");
  if (*compression != 0 && *compression != 1) return failure("psd_unsupported");
  if (auto reaches = detail::psd_check_image_data_extent(file, *header, *compression, cursor.position()); !reaches) {
    return std::move(reaches).take_failure();
  }
  auto planes = *compression == 0 ? detail::psd_decode_raw_channels(file, *header, cursor.position(), max_px)
                                  : detail::psd_decode_rle_channels(file, *header, cursor.position(), max_px);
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
  const size_t pixels = size_t(planes.width) * planes.height;
  if (planes.planes.size() < needed) return failure("psd_bad_planes");
  if (mode == kPsdModeIndexed && colour_table.size() < kPsdColourTableBytes) return failure("psd_bad_planes");
  for (size_t j = 0; j < needed; ++j) {
    if (planes.planes[j].size() != pixels) return failure("psd_bad_planes");
  }
  RgbImage image;
  image.width = planes.width;
  image.height = planes.height;
  image.pixels.resize(pixels * 3);  // written whole below
  uint8_t* out = image.pixels.data();
  if (needed == 1 && mode != kPsdModeIndexed) {  // grey, bitmap, duotone, one-ink multichannel
    const uint8_t* grey = planes.planes[0].data();
    for (size_t i = 0; i < pixels; ++i) out[i * 3] = out[i * 3 + 1] = out[i * 3 + 2] = grey[i];
  } else if (mode == kPsdModeIndexed) {
    const uint8_t* index = planes.planes[0].data();
    for (size_t i = 0; i < pixels; ++i) {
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
      const auto rgb = detail::psd_lab_to_srgb8(l[i] * (100.0f / 255.0f), float(a[i]) - 128.0f, float(b[i]) - 128.0f);
      std::copy(rgb.begin(), rgb.end(), out + i * 3);
    }
  } else {
    // Photoshop stores CMYK inverted: a sample of 255 is no ink, 0 full ink. Each
    // colour is what its ink lets through, times what the black ink lets through.
    for (size_t i = 0; i < pixels; ++i) {
      const float light = planes.planes[3][i] / 255.0f;
      for (size_t c = 0; c < 3; ++c) out[i * 3 + c] = rounded_channel(planes.planes[c][i] / 255.0f * light * 255.0f);
    }
  }
  return image;
}

Result<std::string> psd_composite_to_png(const RgbImage& image, uint32_t max_px) {
  if (image.width == 0 || image.height == 0) return failure("png_encode_failed");
  const PictureSize size = fit_within(image.width, image.height, max_px);
  if (size.width == image.width && size.height == image.height) return encode_png_rgb(image);
  return encode_png_rgb(resize_rgb(image, size.width, size.height, ResampleFilter::kLanczos3));
}

}  // namespace kelvo::previews
