// The composite reader against a CMYK document written by another program
// (ImageMagick), so the reading of stored ink values is not checked only against our
// own writer.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "previews/png_codec.h"
#include "previews/psd_composite_preview.h"
#include "support/process_run.h"
#include "support/temp_folder.h"

namespace kelvo::previews {
namespace {

std::filesystem::path imagemagick_convert_path() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const auto candidate = std::filesystem::path(folder) / "convert";
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST(PsdCompositeImageMagickTest, CmykDocumentShowsItsColoursNotTheirInverse) {
  const auto convert = imagemagick_convert_path();
  if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not on the PATH: the CMYK cross-check is skipped";
  testing::TempFolder temp;
  // Four 8 x 8 patches side by side: white, red, dark blue, black.
  const std::array<std::array<uint8_t, 3>, 4> patches = {{{255, 255, 255}, {220, 30, 30}, {20, 40, 160}, {0, 0, 0}}};
  RgbImage source;
  source.width = 32;
  source.height = 8;
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      const auto& c = patches[x / 8];
      source.pixels.insert(source.pixels.end(), c.begin(), c.end());
    }
  }
  const auto png = encode_png_rgb(source);
  ASSERT_TRUE(png.ok());
  const auto in = temp.path() / "in.png";
  const auto out = temp.path() / "out.psd";
  std::ofstream(in, std::ios::binary) << *png;
  const char* path = std::getenv("PATH");
  const auto run = testing::run_process({convert.string(), in.string(), "-colorspace", "CMYK", out.string()},
                                        {std::string("PATH=") + (path ? path : ""), "HOME=" + temp.path().string()},
                                        temp.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const auto preview = render_psd_composite(out, 640);
  ASSERT_TRUE(preview.ok()) << preview.error();
  const auto image = decode_png_rgba(*preview);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 32u);
  ASSERT_EQ(image->height, 8u);
  for (size_t k = 0; k < patches.size(); ++k) {
    const uint8_t* p = &image->pixels[(4 * 32 + k * 8 + 4) * 4];
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(p[c], patches[k][c], 6) << "patch " << k << " channel " << c;
    }
  }
}

}  // namespace
}  // namespace kelvo::previews
