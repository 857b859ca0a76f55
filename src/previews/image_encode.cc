/*
 * Turns an RGBA picture into the bytes of a JPEG, WebP or TIFF file held in a string. Each encoder
 * first refuses a picture whose sides and buffer disagree, then hands the pixels to its library.
 * JPEG and WebP arrive in a buffer the library allocated, which is copied and freed before the
 * result is judged. For TIFF, libtiff writes through callbacks that treat a growing string as a
 * seekable file, and that string is taken only after the handle is closed.
 */
#include "previews/image_encode.h"

#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>

namespace kelvo::previews {
namespace {

// The libraries get a bare pointer and believe the stated sides, so a short buffer would be read
// past its end. A 2 x 3 picture must hold exactly 24 bytes.
bool consistent(const RgbaImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == uint64_t(image.width) * image.height * 4;
}

// libtiff writes into memory through these client procedures.
struct TiffOut {
  std::string bytes;
  // May lie past the end after a seek: a read there gives 0 bytes, and the next write fills the
  // gap with zeros.
  uint64_t at = 0;
};
tsize_t tiff_out_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* m = static_cast<TiffOut*>(h);
  if (size <= 0 || m->at >= m->bytes.size()) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(size), m->bytes.size() - m->at);
  std::memcpy(buf, m->bytes.data() + m->at, n);
  m->at += n;
  return tsize_t(n);
}
tsize_t tiff_out_write(thandle_t h, tdata_t buf, tsize_t size) {
  auto* m = static_cast<TiffOut*>(h);
  if (size < 0) return -1;
  // Overwrites in place and grows only past the end, because libtiff goes back to the header to
  // fill in the directory's offset. With 100 bytes held, 4 bytes written at 4 leave the length at
  // 100.
  const uint64_t end = m->at + uint64_t(size);
  if (end > m->bytes.size()) m->bytes.resize(size_t(end));
  std::memcpy(m->bytes.data() + m->at, buf, size_t(size));
  m->at = end;
  return size;
}
toff_t tiff_out_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffOut*>(h);
  const uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
  const uint64_t to = base + off;
  // A sum that wraps round 64 bits is refused and the position stays as it was.
  if (to < base) return toff_t(-1);
  m->at = to;
  return to;
}
int tiff_out_close(thandle_t) { return 0; }
toff_t tiff_out_size(thandle_t h) { return static_cast<TiffOut*>(h)->bytes.size(); }
int tiff_out_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_out_unmap(thandle_t, tdata_t, toff_t) {}
// The nonzero return tells libtiff the message is dealt with, so its global handlers are not
// called.
int tiff_out_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

Result<std::string> encode_jpeg_dropping_alpha(const RgbaImage& image, int quality) {
  if (!consistent(image) || image.width > 65535 || image.height > 65535 || quality < 1 || quality > 100) {
    return failure("image_encode_failed");
  }
  tjhandle handle = tjInitCompress();
  if (!handle) return failure("image_encode_failed");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Pitch 0 means tightly packed rows. The null jpeg pointer makes the library allocate the
  // buffer, so tjFree has to release it, after a failed call too.
  const int rc = tjCompress2(handle, image.pixels.data(), int(image.width), 0, int(image.height), TJPF_RGBX, &jpeg,
                             &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  std::string out;
  if (rc == 0 && jpeg) out.assign(reinterpret_cast<const char*>(jpeg), size);
  if (jpeg) tjFree(jpeg);
  tjDestroy(handle);
  if (rc != 0 || out.empty()) return failure("image_encode_failed");
  return out;
}

Result<std::string> encode_webp_lossless(const RgbaImage& image) {
  if (!consistent(image) || image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION) {
    return failure("image_encode_failed");
  }
  uint8_t* webp = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), int(image.width), int(image.height),
                                             int(image.width * 4), &webp);
  std::string out;
  if (size > 0 && webp) out.assign(reinterpret_cast<const char*>(webp), size);
  WebPFree(webp);
  if (out.empty()) return failure("image_encode_failed");
  return out;
}

Result<std::string> encode_tiff_rgba(const RgbaImage& image) {
  if (!consistent(image)) return failure("image_encode_failed");
  TiffOut memory;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_out_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_out_quiet, nullptr);
  TIFF* tiff = TIFFClientOpenExt("memory", "w", &memory, tiff_out_read, tiff_out_write, tiff_out_seek, tiff_out_close, tiff_out_size,
                                 tiff_out_map, tiff_out_unmap, options);
  TIFFOpenOptionsFree(options);
  if (!tiff) return failure("image_encode_failed");
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  // The chain stops at the first refused field. Rows per strip comes last because
  // TIFFDefaultStripSize works from the scanline size, which depends on the width, samples and bit
  // depth set before it.
  bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width) && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height) &&
            TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4) && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) &&
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra) &&
            TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
            TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
            TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  const size_t row = size_t(image.width) * 4;
  std::vector<uint8_t> line(row);
  for (uint32_t y = 0; ok && y < image.height; ++y) {
    // TIFFWriteScanline takes a writable buffer and may alter it, so it gets a copy of the row and
    // the const picture stays intact.
    std::memcpy(line.data(), image.pixels.data() + y * row, row);
    ok = TIFFWriteScanline(tiff, line.data(), y, 0) == 1;
  }
  // Checked here because TIFFClose returns no status; the close still runs after a failure, to
  // free the handle.
  ok = ok && TIFFWriteDirectory(tiff);
  TIFFClose(tiff);
  if (!ok || memory.bytes.empty()) return failure("image_encode_failed");
  return std::move(memory.bytes);
}

}  // namespace kelvo::previews
