/*
 * Recognises a picture's format from its first bytes and decodes it to RGBA, along with the size
 * of the source. decode_image picks the decoder; JPEG, TIFF and WebP go through their libraries,
 * BMP and PNG through the project's own functions. JPEG is the one format that can come out
 * smaller than its source, scaled while decoding towards the side the caller wants. The JPEG, TIFF
 * and WebP paths read the size from the header and apply the pixel cap before they allocate the
 * picture.
 */
#include "previews/image_decode.h"

#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstring>

#include "previews/bmp_decoder.h"
#include "previews/image_limits.h"

namespace kelvo::previews {
namespace {

// For decoders that do not scale: the source size is simply the size of the picture.
Result<DecodedImage> whole(RgbaImage image) {
  DecodedImage out;
  out.source_width = image.width;
  out.source_height = image.height;
  out.image = std::move(image);
  return out;
}

Result<DecodedImage> decode_png(std::string_view bytes) {
  auto image = decode_png_rgba(bytes);
  if (!image) return failure("image_decode_failed");
  return whole(std::move(*image));
}

// Reads the header, picks one of the library's scales, then decodes straight to that size. A
// wanted_side of 0 asks for the full picture, which is still reduced when it exceeds the cap.
Result<DecodedImage> decode_jpeg(std::string_view bytes, uint32_t wanted_side) {
  tjhandle handle = tjInitDecompress();
  if (!handle) return failure("image_decode_failed");
  // Frees the handle on every return below.
  struct Closer {
    tjhandle h;
    ~Closer() { tjDestroy(h); }
  } closer{handle};
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle, data, bytes.size(), &width, &height, &subsampling, &colourspace) != 0 ||
      width <= 0 || height <= 0) {
    return failure("image_decode_failed");
  }
  // Scales from the largest down: keep the smallest that still gives `wanted_side`,
  // and never one over the cap.
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  int chosen_w = 0, chosen_h = 0;
  uint64_t best_pixels = UINT64_MAX;
  for (int i = 0; i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // never enlarge in the DCT
    const int w = TJSCALED(width, f), h = TJSCALED(height, f);
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    if (pixels > kImageDecodeMaxPixels) continue;
    // For 4000 x 3000 and a wanted side of 512, 1/8 gives 500 x 375 and is too small, so 1/4 with
    // 1000 x 750 is kept. The minimum with the picture's own longer side lets a 300 x 200 picture
    // qualify at full size, since it could never reach 512.
    const bool large_enough = wanted_side == 0 ? (w == width && h == height)
                                               : uint32_t(std::max(w, h)) >= std::min<uint32_t>(
                                                                                 wanted_side, std::max(width, height));
    if (large_enough && pixels < best_pixels) best_pixels = pixels, chosen_w = w, chosen_h = h;
  }
  if (chosen_w == 0) {  // the full picture passes the cap: the largest scale under it
    for (int i = 0; i < count; ++i) {
      const tjscalingfactor f = factors[i];
      if (f.num > f.denom) continue;
      const int w = TJSCALED(width, f), h = TJSCALED(height, f);
      if (uint64_t(w) * uint64_t(h) <= kImageDecodeMaxPixels && uint64_t(w) * uint64_t(h) > uint64_t(chosen_w) * chosen_h)
        chosen_w = w, chosen_h = h;
    }
  }
  // Even the smallest scale is over the cap.
  if (chosen_w == 0) return failure("image_too_large");
  RgbaImage image;
  image.width = uint32_t(chosen_w);
  image.height = uint32_t(chosen_h);
  image.pixels.resize(size_t(chosen_w) * size_t(chosen_h) * 4);
  // Warnings pass (stray bytes between markers are common in cameras' files), except a
  // file that ends early: its missing rows would be stored as grey forever.
  if (tjDecompress2(handle, data, bytes.size(), image.pixels.data(), chosen_w, 0, chosen_h, TJPF_RGBA,
                    TJFLAG_FASTDCT) != 0 &&
      (tjGetErrorCode(handle) == TJERR_FATAL ||
       std::string_view(tjGetErrorStr2(handle)).find("Premature end") != std::string_view::npos)) {
    return failure("image_decode_failed");
  }
  // The source size is the one from the header, not the scaled one, so a caller can tell how large
  // the original was.
  DecodedImage out;
  out.source_width = uint32_t(width);
  out.source_height = uint32_t(height);
  out.image = std::move(image);
  return out;
}

// libtiff reads from memory through these client procedures.
struct TiffMemory {
  std::string_view bytes;
  // The read position; a seek may leave it past the end, where reads return 0.
  uint64_t at = 0;
};
// Gives fewer bytes than asked near the end of the data and 0 at or beyond it, so a damaged offset
// cannot lead the copy outside the buffer.
tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  if (size <= 0 || m->at >= m->bytes.size()) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(size), m->bytes.size() - m->at);
  std::memcpy(buf, m->bytes.data() + m->at, n);
  m->at += n;
  return tsize_t(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
  // A sum that wraps around 64 bits is refused and the position stays as it was.
  const uint64_t to = base + off;
  if (to < base) return toff_t(-1);
  m->at = to;
  return to;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
// Answering 0 says that mapping is not available, so libtiff uses the read and seek procedures.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}
// Returning 1 marks the message as handled, which keeps libtiff from passing it to its global
// handler.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// An 8-bit RGB picture with one unassociated alpha sample, pixels side by side, read
// row by row as it is stored: the RGBA reader below would premultiply its colours.
// None for any other layout (or a row that does not read), left to that reader.
std::optional<RgbaImage> read_straight_rgba_tiff(TIFF* tiff, uint32_t width, uint32_t height) {
  uint16_t bits = 0, samples = 0, photometric = 0, planar = 0, orientation = ORIENTATION_TOPLEFT;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  if (!TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits) ||
      !TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples) ||
      !TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) ||
      !TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar) ||
      !TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra)) {
    return std::nullopt;
  }
  // The tag may be absent, so the result is not tested and the top-left value set above stands.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
  // The row size must be exactly width * 4, because TIFFReadScanline writes a whole row into the
  // buffer without being told its size. Other orientations and tiles are left to the general
  // reader, which handles them.
  if (bits != 8 || samples != 4 || photometric != PHOTOMETRIC_RGB || planar != PLANARCONFIG_CONTIG ||
      extra_count != 1 || !extra || extra[0] != EXTRASAMPLE_UNASSALPHA || orientation != ORIENTATION_TOPLEFT ||
      TIFFIsTiled(tiff) || TIFFScanlineSize64(tiff) != int64_t(width) * 4) {
    return std::nullopt;
  }
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tiff, image.pixels.data() + size_t(y) * width * 4, y, 0) != 1) return std::nullopt;
  }
  return image;
}

Result<DecodedImage> decode_tiff(std::string_view bytes) {
  // libtiff keeps a pointer to this object, so it must outlive the handle. Being declared before
  // closer, it is destroyed after the file is closed.
  TiffMemory memory{bytes};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, nullptr);
  // Bounds any single allocation made by libtiff to the RGBA size of the largest accepted picture
  // plus 64 KiB, whatever sizes the file claims.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kImageDecodeMaxPixels * 4 + 65536));
  // In the mode, "r" opens for reading and "m" turns off memory mapping.
  TIFF* tiff = TIFFClientOpenExt("memory", "rm", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                 tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  if (!tiff) return failure("image_decode_failed");
  struct Closer {
    TIFF* t;
    ~Closer() { TIFFClose(t); }
  } closer{tiff};
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) ||
      width == 0 || height == 0) {
    return failure("image_decode_failed");
  }
  if (uint64_t(width) * height > kImageDecodeMaxPixels) return failure("image_too_large");
  // Tried first to keep the colours of half-transparent pixels exact; without a result the general
  // reader below takes over.
  if (auto straight = read_straight_rgba_tiff(tiff, width, height)) return whole(std::move(*straight));
  std::vector<uint32_t> raster(size_t(width) * height);
  // The orientation argument makes the first raster row the top one. The final 0 lets decoding go
  // on after an error in the data.
  if (!TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    return failure("image_decode_failed");
  }
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(raster.size() * 4);
  for (size_t i = 0; i < raster.size(); ++i) {
    const uint32_t p = raster[i];
    // Each raster element packs four channels into one integer; the macros take them out by value,
    // so the result does not depend on the machine's byte order.
    image.pixels[i * 4] = uint8_t(TIFFGetR(p));
    image.pixels[i * 4 + 1] = uint8_t(TIFFGetG(p));
    image.pixels[i * 4 + 2] = uint8_t(TIFFGetB(p));
    image.pixels[i * 4 + 3] = uint8_t(TIFFGetA(p));
  }
  return whole(std::move(image));
}

Result<DecodedImage> decode_webp(std::string_view bytes) {
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int width = 0, height = 0;
  // Reads only the header, so the cap is applied before memory is reserved.
  if (!WebPGetInfo(data, bytes.size(), &width, &height) || width <= 0 || height <= 0) {
    return failure("image_decode_failed");
  }
  if (uint64_t(width) * uint64_t(height) > kImageDecodeMaxPixels) return failure("image_too_large");
  RgbaImage image;
  image.width = uint32_t(width);
  image.height = uint32_t(height);
  image.pixels.resize(size_t(width) * size_t(height) * 4);
  if (!WebPDecodeRGBAInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), width * 4)) {
    return failure("image_decode_failed");
  }
  return whole(std::move(image));
}

}  // namespace

// Each test checks the length first, so short or empty input matches nothing and yields none.
std::optional<ImageFormat> sniff_image_format(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::png;
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return ImageFormat::jpeg;
  if (looks_like_bmp(b)) return ImageFormat::bmp;
  // The lengths are given because these signatures contain a zero byte, at which a plain literal
  // would end: "MM\0*" would shrink to "MM" and never equal four bytes.
  if (b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4)))
    return ImageFormat::tiff;
  // Bytes 4 to 7 hold the RIFF size and are skipped.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ImageFormat::webp;
  return std::nullopt;
}

// The content alone decides the format. wanted_side matters for JPEG alone; the other formats come
// out at full size.
Result<DecodedImage> decode_image(std::string_view bytes, uint32_t wanted_side) {
  const auto format = sniff_image_format(bytes);
  if (!format) return failure("image_unknown_format");
  switch (*format) {
    case ImageFormat::png: return decode_png(bytes);
    case ImageFormat::jpeg: return decode_jpeg(bytes, wanted_side);
    case ImageFormat::bmp: {
      auto image = decode_bmp_rgba(bytes, kImageDecodeMaxPixels);
      // The decoder's own error is passed on, so "image_too_large" stays distinct from a damaged
      // file.
      if (!image) return std::move(image).take_failure();
      return whole(std::move(*image));
    }
    case ImageFormat::tiff: return decode_tiff(bytes);
    case ImageFormat::webp: return decode_webp(bytes);
  }
  return failure("image_unknown_format");
}

}  // namespace kelvo::previews
