// Thumbnails of the two heavy kinds a designer's history holds, beside libvips's
// vipsthumbnail on the same files in the same run: a 4000 x 2500 8-bit RGB Photoshop
// document with a run-length composite, and a 24-megapixel photograph (JPEG), each
// made into a preview of 640 pixels. vipsthumbnail runs as its own process (its start
// is part of its time); it is skipped with a message when it is not installed or cannot
// read the file. The photograph's stages (scaled decode, resize, encode) are timed
// alone as well. The files are written once into a temporary folder removed at exit.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "previews/image_decode.h"
#include "previews/image_resample.h"
#include "previews/platform_preview.h"
#include "previews/png_codec.h"
#include "support/image_test_files.h"
#include "support/psd_test_document.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPreviewSide = 640;

// A photograph-like texture: smooth gradients with grain, so the JPEG is not trivial.
std::array<uint8_t, 3> photo_texture(uint32_t x, uint32_t y) {
  const uint32_t grain = (x * 2654435761u ^ y * 40503u) >> 27;
  return {uint8_t(40 + (x / 24) % 160 + grain), uint8_t(60 + (y / 16) % 150 + grain), uint8_t(90 + ((x + y) / 40) % 120)};
}

uint8_t psd_texture(uint16_t channel, uint32_t x, uint32_t y) {
  // Bands that run-length encoding compresses partly, as painted artwork does.
  return uint8_t(30 + channel * 50 + (x / 40) * 3 + (y / 100) * 5);
}

struct PreviewBenchFiles {
  fs::path dir;
  fs::path psd;
  fs::path jpeg;
  PreviewBenchFiles() {
    char pattern[] = "/tmp/kelvo-preview-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    psd = dir / "poster.psd";
    jpeg = dir / "photo.jpg";
    kelvo::testing::PsdCompositeSpec spec;
    spec.width = 4000;
    spec.height = 2500;
    spec.compression = 1;
    spec.sample = psd_texture;
    kelvo::testing::write_test_psd_composite(psd, spec);
    const std::string photo = kelvo::testing::make_test_jpeg_painted(6000, 4000, photo_texture);
    FILE* out = std::fopen(jpeg.c_str(), "wb");
    std::fwrite(photo.data(), 1, photo.size(), out);
    std::fclose(out);
  }
  ~PreviewBenchFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const PreviewBenchFiles& bench_files() {
  static const PreviewBenchFiles files;
  return files;
}

void render(benchmark::State& state, const fs::path& path, const char* name) {
  for (auto _ : state) {
    auto png = kelvo::previews::render_platform_preview(path, name, kPreviewSide);
    if (!png) {
      state.SkipWithError(("render failed: " + png.error().message).c_str());
      return;
    }
    benchmark::DoNotOptimize(png->data());
  }
  state.SetLabel(std::to_string(fs::file_size(path) / 1024) + " KiB file");
}

// One vipsthumbnail run of `path` to a 640-pixel PNG; its exit status.
int run_vipsthumbnail(const fs::path& path, const fs::path& out) {
  const std::string size = std::to_string(kPreviewSide);
  std::string output = out.string();
  std::string input = path.string();
  char* argv[] = {const_cast<char*>("vipsthumbnail"), input.data(),         const_cast<char*>("-s"),
                  const_cast<char*>(size.c_str()),   const_cast<char*>("-o"), output.data(),
                  nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void vips(benchmark::State& state, const fs::path& path) {
  const fs::path out = bench_files().dir / "vips_out.png";
  if (run_vipsthumbnail(path, out) != 0) {
    state.SkipWithError("vipsthumbnail is not installed or cannot read this file (package libvips-tools)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_vipsthumbnail(path, out));
}

void BM_PreviewThumb_Psd4000x2500Rle(benchmark::State& state) { render(state, bench_files().psd, "poster.psd"); }
void BM_PreviewThumb_Jpeg24Mpx(benchmark::State& state) { render(state, bench_files().jpeg, "photo.jpg"); }
void BM_Vipsthumbnail_Psd4000x2500Rle(benchmark::State& state) { vips(state, bench_files().psd); }
void BM_Vipsthumbnail_Jpeg24Mpx(benchmark::State& state) { vips(state, bench_files().jpeg); }

// The stages of the photograph's thumbnail: the scaled decode alone.
void BM_PreviewStage_JpegDecodeScaled(benchmark::State& state) {
  const std::string bytes = [] {
    std::string b(fs::file_size(bench_files().jpeg), '\0');
    FILE* in = std::fopen(bench_files().jpeg.c_str(), "rb");
    b.resize(std::fread(b.data(), 1, b.size(), in));
    std::fclose(in);
    return b;
  }();
  for (auto _ : state) {
    auto decoded = kelvo::previews::decode_image(bytes, kPreviewSide);
    benchmark::DoNotOptimize(decoded.ok());
  }
}
BENCHMARK(BM_PreviewStage_JpegDecodeScaled)->Unit(benchmark::kMillisecond);

// ... the resize of that decode to the preview size, and the PNG encode of the result.
void BM_PreviewStage_ResizeAndEncode(benchmark::State& state) {
  kelvo::previews::RgbaImage image{750, 500, std::vector<uint8_t>(750 * 500 * 4)};
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const auto colour = photo_texture(uint32_t(i / 4 % 750), uint32_t(i / 4 / 750));
    image.pixels[i] = i % 4 == 3 ? 255 : colour[i % 4];
  }
  const bool encode = state.range(0) != 0;
  for (auto _ : state) {
    auto small = kelvo::previews::resize_rgba(image, 640, 427);
    if (encode) benchmark::DoNotOptimize(kelvo::previews::encode_png_rgba(small).ok());
    benchmark::DoNotOptimize(small.pixels.data());
  }
  state.SetLabel(encode ? "resize + encode" : "resize");
}
BENCHMARK(BM_PreviewStage_ResizeAndEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Wall-clock time for all four: vipsthumbnail's work is done in its own process.
BENCHMARK(BM_PreviewThumb_Psd4000x2500Rle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Vipsthumbnail_Psd4000x2500Rle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PreviewThumb_Jpeg24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Vipsthumbnail_Jpeg24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
