// The composite reader against another program (ImageMagick): a CMYK document it
// wrote, and documents of every other colour mode, written by it where it writes the
// mode and by our writer otherwise, each decoded by it and by us and compared, so the
// reading of stored values is not checked only against our own writer.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "previews/png_codec.h"
#include "previews/psd_composite_preview.h"
#include "support/process_run.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"

namespace kelvo::previews {
namespace {

using testing::PsdCompositeSpec;

// The program `name` on the PATH; empty when there is none.
std::filesystem::path program_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const auto candidate = std::filesystem::path(folder) / name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::filesystem::path imagemagick_convert_path() { return program_on_path("convert"); }

// The picture of a binary PPM (P6, 8-bit; comments allowed in the header).
std::optional<RgbImage> parse_ppm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  in >> magic;
  auto number = [&]() -> long {
    in >> std::ws;
    while (in.peek() == '#') {
      std::string comment;
      std::getline(in, comment);
      in >> std::ws;
    }
    long v = -1;
    in >> v;
    return v;
  };
  RgbImage image;
  const long width = number(), height = number(), most = number();
  in.get();  // the one white-space byte before the samples
  if (magic != "P6" || most != 255 || width <= 0 || height <= 0) return std::nullopt;
  image.width = uint32_t(width);
  image.height = uint32_t(height);
  image.pixels.resize(size_t(width) * size_t(height) * 3);
  in.read(reinterpret_cast<char*>(image.pixels.data()), std::streamsize(image.pixels.size()));
  if (in.gcount() != std::streamsize(image.pixels.size())) return std::nullopt;
  return image;
}

std::vector<std::string> test_environment(const std::filesystem::path& home) {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : ""), "HOME=" + home.string()};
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

// The picture ImageMagick makes of `input` (a PSD's composite: "doc.psd[0]") with
// `options`, as sRGB.
std::optional<RgbImage> imagemagick_picture(const std::filesystem::path& convert, const std::string& input,
                                            const std::vector<std::string>& options,
                                            const std::filesystem::path& home) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> argv = {convert.string(), input};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-colorspace", "sRGB", "-depth", "8", "ppm:-"});
  const auto run = testing::run_process(argv, test_environment(home), home);
  if (run.exit_code != 0) {
    ADD_FAILURE() << run.err;
    return std::nullopt;
  }
  return parse_ppm(run.out);
}

// The sRGB picture of a Lab document as ImageMagick reads its L*a*b* samples (into a
// CIELab TIFF) and Little CMS, through libvips, converts them from the D50 connection
// space to sRGB (ImageMagick's own conversion takes Lab to be relative to D65).
std::optional<RgbImage> imagemagick_lab_through_lcms(const std::filesystem::path& convert,
                                                     const std::filesystem::path& vips,
                                                     const std::filesystem::path& psd,
                                                     const std::filesystem::path& home) {
  const auto tiff = home / "lab.tif";
  const auto ppm = home / "lab.ppm";
  for (const auto& argv : {std::vector<std::string>{convert.string(), psd.string() + "[0]", tiff.string()},
                           std::vector<std::string>{vips.string(), "icc_export", tiff.string(), ppm.string(),
                                                    "--output-profile", "srgb"}}) {
    const auto run = testing::run_process(argv, test_environment(home), home);
    if (run.exit_code != 0) {
      ADD_FAILURE() << run.err;
      return std::nullopt;
    }
  }
  std::ifstream file(ppm, std::ios::binary);
  return parse_ppm(std::string(std::istreambuf_iterator<char>(file), {}));
}

TEST(PsdCompositeImageMagickTest, EveryColourModeMatchesImageMagicksDecoding) {
  const auto convert = imagemagick_convert_path();
  if (convert.empty()) {
    GTEST_SKIP() << "ImageMagick's convert is not on the PATH: the colour-mode cross-check is skipped";
  }
  const auto vips = program_on_path("vips");
  testing::TempFolder temp;
  // The picture ImageMagick converts: patches of colour above a gradient.
  RgbImage source;
  source.width = 45;
  source.height = 30;
  for (uint32_t y = 0; y < source.height; ++y) {
    for (uint32_t x = 0; x < source.width; ++x) {
      const std::array<uint8_t, 3> c =
          y < 12 ? std::array<uint8_t, 3>{uint8_t(x < 15 ? 230 : 20), uint8_t(x < 30 ? 60 : 200), 90}
                 : std::array<uint8_t, 3>{uint8_t(x * 5), uint8_t(y * 8), uint8_t(255 - x * 5)};
      source.pixels.insert(source.pixels.end(), c.begin(), c.end());
    }
  }
  const auto png = encode_png_rgb(source);
  ASSERT_TRUE(png.ok());
  const auto in = temp.path() / "in.png";
  std::ofstream(in, std::ios::binary) << *png;
  // Samples of our own documents: an L* or grey ramp across, a* and b* (or the other
  // inks) up and down and across.
  auto spec_of = [](uint16_t mode, uint16_t depth, uint16_t channels, uint16_t compression, uint16_t version) {
    PsdCompositeSpec spec;
    spec.width = 37;
    spec.height = 21;
    spec.mode = mode;
    spec.depth = depth;
    spec.channels = channels;
    spec.compression = compression;
    spec.version = version;
    spec.sample = [](uint16_t ch, uint32_t x, uint32_t y) -> uint8_t {
      if (ch == 0) return uint8_t(20 + x * 6);
      if (ch == 1) return uint8_t(128 + (int(y) - 10) * 7);
      if (ch == 2) return uint8_t(128 + (int(x) - 18) * 4);
      return 255;
    };
    if (mode == kPsdModeDuotone) spec.colour_mode_data = std::string(40, '\x07');  // the inks, not read
    return spec;
  };
  // A document ImageMagick writes is compared with the picture it stores (its options
  // applied to the source), for it does not read every document it writes back (an
  // indexed one of fewer than three channels); one of our writer's with ImageMagick's
  // decoding of it, a Lab one's colours converted by Little CMS.
  struct Case {
    const char* what;
    std::vector<std::string> imagemagick_options;  // empty: our writer's `spec`
    PsdCompositeSpec spec;
    uint16_t mode;
    double most_rmse;
  };
  const Case cases[] = {
      {"bitmap by ImageMagick", {"-monochrome", "-depth", "1"}, {}, kPsdModeBitmap, 1.0},
      {"indexed by ImageMagick", {"-type", "Palette"}, {}, kPsdModeIndexed, 1.0},
      {"bitmap, raw", {}, spec_of(kPsdModeBitmap, 1, 1, 0, 1), kPsdModeBitmap, 1.0},
      {"bitmap, run-length", {}, spec_of(kPsdModeBitmap, 1, 1, 1, 2), kPsdModeBitmap, 1.0},
      {"duotone 8-bit", {}, spec_of(kPsdModeDuotone, 8, 1, 0, 1), kPsdModeDuotone, 1.0},
      {"duotone 16-bit", {}, spec_of(kPsdModeDuotone, 16, 1, 1, 1), kPsdModeDuotone, 1.0},
      {"Lab 8-bit", {}, spec_of(kPsdModeLab, 8, 3, 0, 1), kPsdModeLab, 3.0},
      {"Lab 16-bit", {}, spec_of(kPsdModeLab, 16, 3, 1, 2), kPsdModeLab, 3.0},
      {"multichannel", {}, spec_of(kPsdModeMultichannel, 8, 3, 1, 1), kPsdModeMultichannel, 1.0},
      {"multichannel 16-bit", {}, spec_of(kPsdModeMultichannel, 16, 3, 0, 1), kPsdModeMultichannel, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto psd = temp.path() / "doc.psd";
    if (c.imagemagick_options.empty()) {
      testing::write_test_psd_composite(psd, c.spec);
    } else {
      std::vector<std::string> argv = {convert.string(), in.string()};
      argv.insert(argv.end(), c.imagemagick_options.begin(), c.imagemagick_options.end());
      argv.push_back(psd.string());
      const auto run = testing::run_process(argv, test_environment(temp.path()), temp.path());
      ASSERT_EQ(run.exit_code, 0) << run.err;
    }
    {  // the document is in the mode it is meant to test
      std::ifstream file(psd, std::ios::binary);
      char head[26] = {};
      file.read(head, 26);
      ASSERT_EQ(uint16_t(uint8_t(head[24]) << 8 | uint8_t(head[25])), c.mode);
    }
    if (c.mode == kPsdModeLab && vips.empty()) {
      std::printf("%-24s skipped: libvips's vips is not on the PATH\n", c.what);
      continue;
    }
    const auto theirs = c.mode == kPsdModeLab ? imagemagick_lab_through_lcms(convert, vips, psd, temp.path())
                        : c.imagemagick_options.empty()
                            ? imagemagick_picture(convert, psd.string() + "[0]", {}, temp.path())
                            : imagemagick_picture(convert, in.string(), c.imagemagick_options, temp.path());
    ASSERT_TRUE(theirs);
    const auto preview = render_psd_composite(psd, 640);
    ASSERT_TRUE(preview.ok()) << preview.error();
    const auto ours = decode_png_rgba(*preview);
    ASSERT_TRUE(ours);
    ASSERT_EQ(ours->width, theirs->width);
    ASSERT_EQ(ours->height, theirs->height);
    double squares = 0;
    const size_t pixels = size_t(ours->width) * ours->height;
    for (size_t i = 0; i < pixels; ++i) {
      for (size_t k = 0; k < 3; ++k) {
        const double d = double(ours->pixels[i * 4 + k]) - theirs->pixels[i * 3 + k];
        squares += d * d;
      }
    }
    const double rmse = std::sqrt(squares / double(pixels * 3));
    std::printf("%-24s RMSE %.3f (of 255)\n", c.what, rmse);
    EXPECT_LE(rmse, c.most_rmse);
  }
}

}  // namespace
}  // namespace kelvo::previews
