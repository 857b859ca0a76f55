#include "support/psd_test_document.h"

#include <turbojpeg.h>

#include <stdexcept>
#include <vector>

namespace kelvo::testing {
namespace {

void put_u16(std::string& out, uint32_t v) {
  out.push_back(char((v >> 8) & 0xff));
  out.push_back(char(v & 0xff));
}

void put_u32(std::string& out, uint32_t v) {
  put_u16(out, v >> 16);
  put_u16(out, v & 0xffff);
}

}  // namespace

std::string make_test_jpeg(uint32_t width, uint32_t height) {
  std::vector<unsigned char> rgb(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(60 + (x * 150) / (width ? width : 1));
      p[1] = static_cast<unsigned char>(80 + (y * 120) / (height ? height : 1));
      p[2] = 120;
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle, rgb.data(), int(width), 0, int(height), TJPF_RGB, &jpeg, &size, TJSAMP_420,
                             90, 0);
  std::string out;
  if (rc == 0) out.assign(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(handle);
  if (out.empty()) throw std::runtime_error("make_test_jpeg failed");
  return out;
}

std::string make_test_psd(const PsdTestSpec& spec) {
  std::string out = "8BPS";
  put_u16(out, spec.version);
  out.append(6, '\0');
  put_u16(out, 3);  // channels
  put_u32(out, spec.canvas_height);
  put_u32(out, spec.canvas_width);
  put_u16(out, 8);  // depth
  put_u16(out, 3);  // RGB
  put_u32(out, 0);  // colour-mode data

  std::string resources;
  // A resource the reader passes over: an odd-sized block with a name.
  resources += "8BIM";
  put_u16(resources, 1005);
  resources.push_back(char(3));
  resources += "abc";  // length byte + 3 = 4, even
  put_u32(resources, 3);
  resources += "xyz";
  resources.push_back('\0');
  if (spec.thumbnail_resource != 0) {
    const std::string jpeg = spec.jpeg.empty() ? make_test_jpeg(160, 106) : spec.jpeg;
    std::string data;
    put_u32(data, 1);  // JPEG RGB
    put_u32(data, 160);
    put_u32(data, 106);
    put_u32(data, 160 * 3);
    put_u32(data, 160 * 3 * 106);
    put_u32(data, uint32_t(jpeg.size()));
    put_u16(data, 24);
    put_u16(data, 1);
    data += jpeg;
    resources += "8BIM";
    put_u16(resources, spec.thumbnail_resource);
    resources.append(2, '\0');  // empty name, padded
    put_u32(resources, uint32_t(data.size()));
    resources += data;
    if (data.size() % 2 == 1) resources.push_back('\0');
  }
  put_u32(out, uint32_t(resources.size()));
  out += resources;
  if (spec.version == 2) put_u32(out, 0);  // PSB: the layer length is 8 bytes
  put_u32(out, 0);                         // layer and mask information
  put_u16(out, 0);                         // raw composite
  out.append(size_t(3) * 4, '\x7f');       // a few composite bytes (not a full image)
  return out;
}

}  // namespace kelvo::testing
