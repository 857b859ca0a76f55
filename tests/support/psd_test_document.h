// Photoshop documents for tests: a real header, image resources holding a JPEG
// thumbnail made with libturbojpeg, and a tiny composite.
#pragma once

#include <cstdint>
#include <string>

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

// The bytes of a Photoshop document as `spec` describes.
std::string make_test_psd(const PsdTestSpec& spec = {});

}  // namespace kelvo::testing
