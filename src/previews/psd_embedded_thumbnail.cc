#include "previews/psd_embedded_thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/io_error.h"
#include "base/unique_fd.h"

#include "previews/image_resample.h"
#include "previews/png_codec.h"

namespace kelvo::previews {
namespace {

// A bounds-checked big-endian reader over the document's bytes.
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  std::optional<uint32_t> u32() {
    if (remaining() < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | uint8_t(bytes_[pos_ + i]);
    pos_ += 4;
    return v;
  }
  std::optional<uint16_t> u16() {
    if (remaining() < 2) return std::nullopt;
    const uint16_t v = uint16_t((uint8_t(bytes_[pos_]) << 8) | uint8_t(bytes_[pos_ + 1]));
    pos_ += 2;
    return v;
  }
  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return uint8_t(bytes_[pos_++]);
  }
  // The next `n` bytes, consumed; none when fewer remain.
  std::optional<std::string_view> take(uint64_t n) {
    if (n > remaining()) return std::nullopt;
    std::string_view out = bytes_.substr(pos_, size_t(n));
    pos_ += size_t(n);
    return out;
  }
  bool skip(uint64_t n) { return take(n).has_value(); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

struct EmbeddedJpeg {
  std::string_view jpeg;
  bool blue_first = false;
};

// The image-resources section of a Photoshop header, or none.
std::optional<std::string_view> image_resources_section(std::string_view document) {
  if (document.size() <= 33 || document.substr(0, 4) != "8BPS") return std::nullopt;
  ByteCursor cursor(document);
  cursor.skip(4);
  const auto version = cursor.u16();
  if (!version || (*version != 1 && *version != 2)) return std::nullopt;
  cursor.skip(6 + 2 + 4 + 4 + 2 + 2);  // reserved, channels, height, width, depth, mode
  const auto color_mode_length = cursor.u32();
  if (!color_mode_length || !cursor.skip(*color_mode_length)) return std::nullopt;
  const auto resources_length = cursor.u32();
  if (!resources_length) return std::nullopt;
  return cursor.take(*resources_length);
}

// Calls `visit(id, data)` for every Photoshop image resource ("8BIM") in `resources`,
// in order, until it returns false; blocks of the other known signatures are passed
// over, and the walk ends at anything else or at a block running past the section.
template <class Visit>
void for_each_resource(std::string_view resources, Visit visit) {
  ByteCursor cursor(resources);
  while (cursor.remaining() >= 12) {
    const auto signature = cursor.take(4);
    if (*signature != "8BIM" && *signature != "MeSa" && *signature != "AgHg" && *signature != "PHUT" &&
        *signature != "DCSR") {
      break;
    }
    const auto id = cursor.u16();
    const auto name_length = cursor.u8();
    if (!id || !name_length) break;
    // The Pascal name with its length byte is padded to an even size.
    const uint32_t name_field = (uint32_t(*name_length) + 1 + 1) & ~1u;
    if (!cursor.skip(name_field - 1)) break;
    const auto size = cursor.u32();
    if (!size) break;
    const auto data = cursor.take(*size);
    if (!data) break;
    if (*size % 2 == 1) cursor.skip(1);  // data padded to an even size; the last may lack it
    if (*signature == "8BIM" && !visit(*id, *data)) break;
  }
}

// The JPEG of the thumbnail resource in `resources` (the current form preferred).
std::optional<EmbeddedJpeg> find_thumbnail_jpeg(std::string_view resources) {
  std::optional<EmbeddedJpeg> legacy, current;
  for_each_resource(resources, [&](uint16_t id, std::string_view data) {
    if (id != kPsdThumbnailResource && id != kPsdLegacyThumbnailResource) return true;
    // format, width, height, row bytes, total size, compressed size, bits, planes.
    ByteCursor header(data);
    const auto format = header.u32();
    if (!format || *format != 1 || !header.skip(24)) return true;
    const auto jpeg = data.substr(28);
    if (jpeg.empty()) return true;
    EmbeddedJpeg found{jpeg, id == kPsdLegacyThumbnailResource};
    if (!found.blue_first) {
      current = found;
      return false;
    }
    if (!legacy) legacy = found;
    return true;
  });
  return current ? current : legacy;
}

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

Result<RgbImage> decode_jpeg(const EmbeddedJpeg& embedded) {
  std::unique_ptr<void, TjDeleter> handle(tjInitDecompress());
  if (!handle) return failure("psd_thumbnail_decode");
  const auto* data = reinterpret_cast<const unsigned char*>(embedded.jpeg.data());
  const unsigned long size = static_cast<unsigned long>(embedded.jpeg.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return failure("psd_thumbnail_decode");
  }
  if (uint32_t(width) > kPsdThumbnailMaxSide || uint32_t(height) > kPsdThumbnailMaxSide ||
      uint64_t(width) * uint64_t(height) > kPsdThumbnailMaxPixels) {
    return failure("psd_thumbnail_too_large");
  }
  RgbImage image;
  image.width = uint32_t(width);
  image.height = uint32_t(height);
  image.pixels.resize(size_t(width) * size_t(height) * 3);
  const int format = embedded.blue_first ? TJPF_BGR : TJPF_RGB;
  if (tjDecompress2(handle.get(), data, size, image.pixels.data(), width, 0, height, format, 0) != 0 &&
      tjGetErrorCode(handle.get()) == TJERR_FATAL) {
    return failure("psd_thumbnail_decode");
  }
  return image;
}

}  // namespace

std::optional<PsdCanvasSize> psd_header_canvas_size(std::string_view document) {
  if (document.size() <= 21 || document.substr(0, 4) != "8BPS") return std::nullopt;
  ByteCursor cursor(document.substr(14));
  const auto height = cursor.u32();
  const auto width = cursor.u32();
  return PsdCanvasSize{*width, *height};
}

std::optional<bool> psd_has_real_merged_data(std::string_view document) {
  const auto resources = image_resources_section(document);
  if (!resources) return std::nullopt;
  std::optional<bool> real;
  // Version info: a 4-byte version, then the flag byte.
  for_each_resource(*resources, [&](uint16_t id, std::string_view data) {
    if (id != kPsdVersionInfoResource) return true;
    if (data.size() >= 5) real = data[4] != 0;
    return false;
  });
  return real;
}

Result<std::string> read_psd_head(const std::filesystem::path& path, uint64_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return failure(io_error_code(IoError::from_errno(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(io_error_code(IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) return failure("not_a_regular_file");
  const uint64_t file_size = uint64_t(std::max<off_t>(st.st_size, 0));
  std::string head;
  // Appends the `length` bytes at the end of `head`; false when the file or the cap
  // ends first (checked before anything is allocated) or the read fails.
  auto append = [&](uint64_t length) {
    const uint64_t at = head.size();
    if (length > file_size - std::min(at, file_size) || at + length > cap) return false;
    head.resize(size_t(at + length));
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd.get(), head.data() + at + done, size_t(length) - done, off_t(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  };
  auto be32_at = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | uint8_t(head[at + i]);
    return v;
  };
  // The fixed header and the colour-mode length; the colour-mode data and the
  // resources' length; the resources.
  if (!append(26 + 4)) return failure("psd_truncated");
  if (head.compare(0, 4, "8BPS") != 0) return failure("psd_not_photoshop");
  if (!append(uint64_t(be32_at(26)) + 4)) return failure("psd_truncated");
  if (!append(be32_at(head.size() - 4))) return failure("psd_truncated");
  return head;
}

Result<std::string> psd_thumbnail_png(std::string_view document, uint32_t max_side) {
  const auto resources = image_resources_section(document);
  if (!resources) return failure("psd_not_photoshop");
  const auto embedded = find_thumbnail_jpeg(*resources);
  if (!embedded) return failure("psd_no_thumbnail");
  auto decoded = decode_jpeg(*embedded);
  if (!decoded) return std::move(decoded).take_failure();
  const PictureSize size = fit_within(decoded->width, decoded->height, max_side);
  return encode_png_rgb(resize_rgb(*decoded, size.width, size.height));
}

}  // namespace kelvo::previews
