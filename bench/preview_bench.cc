// Thumbnails of the two heavy kinds a designer's history holds, beside libvips's
// vipsthumbnail on the same files in the same run: 4000 x 2500 Photoshop documents (8-bit
// RGB with a run-length composite, 32-bit RGB with a raw one, 8-bit Lab with a run-length
// one) and a 24-megapixel photograph (JPEG), each made into a preview of 640 pixels.
// The two other Photoshop documents are timed against ImageMagick's
// `convert -thumbnail` as well. vipsthumbnail and convert run as their own processes
// (their start is part of their time); each is skipped with a message when it is not
// installed or cannot read the file. The photograph's stages (scaled decode, resize, encode) are timed
// alone as well. A 2000 x 2000 document of 20 layers saved without a composite is timed
// on the composed path beside the same picture's composite, vipsthumbnail and `identify`.
// The files are written once into a temporary folder removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_repair.h"
#include "archive/sqlite_statement.h"
#include "archive/timeline_archive_install.h"
#include "core/app_state.h"
#include "core/diagnostic_log.h"
#include "core/history_root.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/versions/version_paths.h"
#include "history_commands/previews/preview_commands.h"
#include "previews/image_decode.h"
#include "previews/image_resample.h"
#include "previews/platform_preview.h"
#include "previews/png_codec.h"
#include "previews/version_preview_sources.h"
#include "support/image_test_files.h"
#include "previews/psd_layer_composer.h"
#include "support/psd_test_document.h"
#include "support/psd_test_layers.h"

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
  fs::path psd32;
  fs::path lab;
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
    // The same bands in linear light (about the sRGB curve's inverse), stored raw.
    psd32 = dir / "poster32.psd";
    kelvo::testing::PsdCompositeSpec hdr = spec;
    hdr.depth = 32;
    hdr.compression = 0;
    hdr.float_sample = [](uint16_t channel, uint32_t x, uint32_t y) {
      const float v = psd_texture(channel, x, y) / 255.0f;
      return v * v;
    };
    kelvo::testing::write_test_psd_composite(psd32, hdr);
    // Lab bands: L* across, a* and b* in steps down and across.
    lab = dir / "poster_lab.psd";
    kelvo::testing::PsdCompositeSpec lab_spec = spec;
    lab_spec.mode = 9;
    lab_spec.sample = [](uint16_t channel, uint32_t x, uint32_t y) {
      if (channel == 0) return uint8_t(40 + (x / 40) * 2);
      return uint8_t(channel == 1 ? 100 + (y / 100) * 2 : 90 + (x / 80) * 2);
    };
    kelvo::testing::write_test_psd_composite(lab, lab_spec);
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

// One ImageMagick `convert <path>[0] -thumbnail 640x640 <out>` run; its exit status.
int run_convert_thumbnail(const fs::path& path, const fs::path& out) {
  const std::string geometry = std::to_string(kPreviewSide) + "x" + std::to_string(kPreviewSide);
  std::string input = path.string() + "[0]";
  std::string output = out.string();
  char* argv[] = {const_cast<char*>("convert"), input.data(), const_cast<char*>("-thumbnail"),
                  const_cast<char*>(geometry.c_str()), output.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "convert", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void convert_thumbnail(benchmark::State& state, const fs::path& path) {
  const fs::path out = bench_files().dir / "convert_out.png";
  if (run_convert_thumbnail(path, out) != 0) {
    state.SkipWithError("ImageMagick's convert is not installed or cannot read this file (package imagemagick)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_convert_thumbnail(path, out));
}

void BM_PreviewThumb_Psd4000x2500Rle(benchmark::State& state) { render(state, bench_files().psd, "poster.psd"); }
void BM_PreviewThumb_Psd32Bit4000x2500(benchmark::State& state) { render(state, bench_files().psd32, "poster32.psd"); }
void BM_PreviewThumb_PsdLab4000x2500(benchmark::State& state) { render(state, bench_files().lab, "poster_lab.psd"); }
void BM_Vipsthumbnail_Psd32Bit4000x2500(benchmark::State& state) { vips(state, bench_files().psd32); }
void BM_Vipsthumbnail_PsdLab4000x2500(benchmark::State& state) { vips(state, bench_files().lab); }
void BM_ConvertThumbnail_Psd32Bit4000x2500(benchmark::State& state) {
  convert_thumbnail(state, bench_files().psd32);
}
void BM_ConvertThumbnail_PsdLab4000x2500(benchmark::State& state) { convert_thumbnail(state, bench_files().lab); }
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

// A 2000 x 2000 document of 20 layers saved without a composite (its picture drawn
// from its layers) and the same picture flattened into a run-length composite: the
// composed path against the composite path, vipsthumbnail and ImageMagick's `identify`
// (which decodes every layer to report their sizes) on the composed file, each as a
// process of its own.
struct LayeredBenchFiles {
  fs::path composed;
  fs::path flat;
  LayeredBenchFiles() {
    const fs::path dir = bench_files().dir;
    composed = dir / "layers20.psd";
    flat = dir / "flat2000.psd";
    std::vector<kelvo::testing::PsdTestLayer> layers;
    const char* modes[] = {"norm", "mul ", "scrn", "norm", "over"};
    for (uint32_t i = 0; i < 20; ++i) {
      kelvo::testing::PsdTestLayer layer;
      layer.name = "Layer " + std::to_string(i);
      layer.width = i == 0 ? 2000 : 600 + (i * 97) % 900;
      layer.height = i == 0 ? 2000 : 500 + (i * 131) % 1000;
      layer.x = i == 0 ? 0 : int32_t((i * 173) % (2000 - layer.width));
      layer.y = i == 0 ? 0 : int32_t((i * 251) % (2000 - layer.height));
      layer.blend = i == 0 ? "norm" : modes[i % 5];
      layer.opacity = i % 3 == 0 ? 255 : 200;
      layer.mask = i % 7 == 3;
      layer.pixel = [i](uint32_t x, uint32_t y) -> std::array<uint8_t, 4> {
        return {uint8_t(40 + i * 9 + x / 50), uint8_t(200 - y / 40), uint8_t(i * 12), uint8_t(i == 0 ? 255 : 160 + (x / 100) % 96)};
      };
      layers.push_back(std::move(layer));
    }
    kelvo::testing::PsdCompositeSpec spec;
    spec.width = spec.height = 2000;
    spec.compression = 1;
    spec.placeholder_resource = false;
    spec.has_real_merged_data = false;
    spec.row = [](uint16_t, uint32_t, uint8_t* row) { std::fill_n(row, 2000, uint8_t(255)); };
    spec.layer_data = kelvo::testing::psd_test_layer_section(layers);
    kelvo::testing::write_test_psd_composite(composed, spec);
    kelvo::testing::PsdCompositeSpec flat_spec;
    flat_spec.width = flat_spec.height = 2000;
    flat_spec.compression = 1;
    flat_spec.sample = psd_texture;
    kelvo::testing::write_test_psd_composite(flat, flat_spec);
  }
};

const LayeredBenchFiles& layered_files() {
  static const LayeredBenchFiles files;
  return files;
}

void BM_PreviewThumb_Psd2000Composite(benchmark::State& state) { render(state, layered_files().flat, "flat.psd"); }
void BM_PreviewThumb_Psd2000Composed20Layers(benchmark::State& state) {
  // Checked once: the picture is the composed one, not the header thumbnail.
  if (!kelvo::previews::compose_psd_layers(layered_files().composed, kPreviewSide)) {
    state.SkipWithError("the layers were not composed");
    return;
  }
  render(state, layered_files().composed, "layers20.psd");
}
void BM_Vipsthumbnail_Psd2000Composed20Layers(benchmark::State& state) { vips(state, layered_files().composed); }

// One ImageMagick `identify -format "%l %g\n" <path>` run; its exit status.
int run_identify(const fs::path& path) {
  std::string input = path.string();
  char* argv[] = {const_cast<char*>("identify"), const_cast<char*>("-format"), const_cast<char*>("%l %g\n"),
                  input.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "identify", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_Identify_Psd2000Composed20Layers(benchmark::State& state) {
  if (run_identify(layered_files().composed) != 0) {
    state.SkipWithError("ImageMagick's identify is not installed or cannot read this file (package imagemagick)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_identify(layered_files().composed));
}

// Wall-clock time for all of them: vipsthumbnail's and convert's work is done in their
// own processes.
BENCHMARK(BM_PreviewThumb_Psd4000x2500Rle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Vipsthumbnail_Psd4000x2500Rle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PreviewThumb_Jpeg24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Vipsthumbnail_Jpeg24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PreviewThumb_Psd32Bit4000x2500)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Vipsthumbnail_Psd32Bit4000x2500)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ConvertThumbnail_Psd32Bit4000x2500)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PreviewThumb_PsdLab4000x2500)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Vipsthumbnail_PsdLab4000x2500)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ConvertThumbnail_PsdLab4000x2500)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PreviewThumb_Psd2000Composite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PreviewThumb_Psd2000Composed20Layers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Vipsthumbnail_Psd2000Composed20Layers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Identify_Psd2000Composed20Layers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

// Version previews as the History page asks for them, on a data root of their own
// holding versions of the 4000 x 2500 document above (hard links to one file):
//  - a stored thumbnail (the cache hit a page of 50 thumbnails is made of);
//  - a version never previewed (the composite rendered, framed and stored);
//  - 100 requests at once for 10 versions never previewed: one render per version,
//    the others wait for it or read what it stored.
// The renders and hits are counted from the previews' lines in the data root's
// Logs/diagnostics.log, where the program writes them.
namespace {

constexpr const char* kBenchDrive = "bench-drive";
constexpr const char* kBenchFile = "poster.psd";

struct VersionPreviewBenchRoot {
  fs::path root;
  std::shared_ptr<kelvo::AppState> state;
  kelvo::history::LocalHistory doc = kelvo::history::new_local_history(kBenchDrive, kBenchFile);
  kelvo::history::HistoryStoragePoolsConfig pools;

  VersionPreviewBenchRoot() {
    root = bench_files().dir / "data";
    fs::create_directories(root);
    state = kelvo::make_app_state(root);
  }
  fs::path abs(const std::string& rel) const { return kelvo::history_root(root) / rel.substr(8); }
  // Versions `ids` of the document, their content the benchmark's PSD; the newest
  // version is always "newest", so none of them is answered from the live file.
  void add_versions(const std::vector<std::string>& ids) {
    kelvo::erase_if(doc.versions, [](const auto& v) { return v.id == "newest"; });
    for (const std::string& id : ids) {
      kelvo::history::LocalHistoryVersion v;
      v.id = id;
      v.timestamp_ms = 1000 + int64_t(doc.versions.size());
      v.reason = "saved";
      v.snapshot_rel = kelvo::history::version_snapshot_rel_path(kBenchDrive, kBenchFile, id);
      fs::create_directories(abs(v.snapshot_rel).parent_path());
      std::error_code ec;
      fs::create_hard_link(bench_files().psd, abs(v.snapshot_rel), ec);
      doc.versions.push_back(v);
    }
    kelvo::history::LocalHistoryVersion newest;
    newest.id = "newest";
    newest.timestamp_ms = 9'000'000'000'000;
    doc.versions.push_back(newest);
    (void)kelvo::history::local_history_persist(*state, kelvo::history::local_history_rel_path(kBenchDrive, kBenchFile),
                                                doc, pools);
  }
  kelvo::Result<std::string> preview(const std::string& id, uint32_t side) {
    kelvo::history::VersionSnapshotRef ref{kelvo::history::version_snapshot_rel_path(kBenchDrive, kBenchFile, id), "",
                                           std::nullopt, std::nullopt};
    return kelvo::previews::version_preview_png(*state, {kBenchDrive, kBenchFile, id, side}, ref);
  }
};

VersionPreviewBenchRoot& bench_root() {
  static VersionPreviewBenchRoot root;
  return root;
}

// Standard error into a file while it lives; the lines holding `word` counted at the end.
// The diagnostic log's lines written since this object was made (Logs/diagnostics.log
// under `data_root`, where the previews' "[perf] ... cache=..." lines go), its move aside
// to diagnostics.log.1 at 4 MiB reckoned with.
class DiagnosticLinesSince {
 public:
  explicit DiagnosticLinesSince(const fs::path& data_root)
      : log_(data_root / std::string(kelvo::kDiagnosticLogRel)), start_(size_of(log_)), aside_(stamp_of(aside())) {}
  // How many of those lines hold `word`.
  size_t count(const std::string& word) const {
    size_t n = 0;
    if (stamp_of(aside()) != aside_) {
      // Moved aside since: the rest of the old file is now the aside copy.
      n += count_in(aside(), start_, word);
      n += count_in(log_, 0, word);
    } else {
      n += count_in(log_, start_, word);
    }
    return n;
  }

 private:
  fs::path aside() const { return fs::path(log_.string() + ".1"); }
  static uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
  static std::pair<uint64_t, uint64_t> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    return {static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_mtim.tv_nsec) ^ static_cast<uint64_t>(st.st_mtim.tv_sec)};
  }
  static size_t count_in(const fs::path& path, uint64_t from, const std::string& word) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return 0;
    std::fseek(in, static_cast<long>(from), SEEK_SET);
    size_t n = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, in)) n += std::string(line).find(word) != std::string::npos;
    std::fclose(in);
    return n;
  }
  fs::path log_;
  uint64_t start_;
  std::pair<uint64_t, uint64_t> aside_;
};

void BM_VersionPreview_StoredThumbnailHit(benchmark::State& state) {
  VersionPreviewBenchRoot& b = bench_root();
  b.add_versions({"hit"});
  {
    if (!b.preview("hit", kPreviewSide).ok()) {  // renders once and stores the thumbnail
      state.SkipWithError("first render failed");
      return;
    }
  }
  DiagnosticLinesSince quiet(b.root);
  for (auto _ : state) {
    auto png = b.preview("hit", kPreviewSide);
    benchmark::DoNotOptimize(png.ok());
  }
  const size_t hits = quiet.count("cache=hit");
  state.SetLabel(std::to_string(hits) + " hits");
}
BENCHMARK(BM_VersionPreview_StoredThumbnailHit)->Unit(benchmark::kMillisecond);

void BM_VersionPreview_Psd4000x2500NeverPreviewed(benchmark::State& state) {
  VersionPreviewBenchRoot& b = bench_root();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back("fresh" + std::to_string(i));
  b.add_versions(ids);
  DiagnosticLinesSince quiet(b.root);
  size_t next = 0;
  for (auto _ : state) {
    auto png = b.preview(ids[next++ % ids.size()], kPreviewSide);
    benchmark::DoNotOptimize(png.ok());
  }
  state.SetLabel(std::to_string(quiet.count("cache=materialize")) + " renders");
}
BENCHMARK(BM_VersionPreview_Psd4000x2500NeverPreviewed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_VersionPreview_100RequestsFor10Versions(benchmark::State& state) {
  VersionPreviewBenchRoot& b = bench_root();
  int round = 0;
  size_t renders = 0, failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back("c" + std::to_string(round) + "_" + std::to_string(i));
    ++round;
    b.add_versions(ids);
    DiagnosticLinesSince quiet(b.root);
    std::atomic<size_t> failed{0};
    state.ResumeTiming();
    std::vector<std::thread> requests;
    for (int r = 0; r < 100; ++r) {
      requests.emplace_back([&, r] {
        if (!b.preview(ids[r % 10], kPreviewSide).ok()) failed.fetch_add(1);
      });
    }
    for (auto& t : requests) t.join();
    state.PauseTiming();
    renders += quiet.count("cache=materialize");
    failures += failed.load();
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(renders / std::max<int64_t>(1, state.iterations())) + " renders of 10 versions, " +
                 std::to_string(failures) + " failed");
}
BENCHMARK(BM_VersionPreview_100RequestsFor10Versions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A stored-thumbnail hit through the preview command, as a page of pictures asks for
// it, on files whose history documents hold 200 (the default cap), 10 000 and 40 000
// versions: written through the history store's saver with the timeline archive
// installed, so the archive follows them as in the program. The version shown is the
// oldest, its content the 4000 x 2500 document above; its thumbnail is rendered and
// stored (and the file's frame recorded) by a first call. "archive": the archive
// answers for the file; "documents": the same calls with the archive marked
// incomplete, so the version's source and the frame come from the document, as they
// did before the archive kept them. p50 and p99 over 200 calls, and the documents
// parsed per call.
struct LongHistoryBenchRoot {
  fs::path root;
  std::shared_ptr<kelvo::AppState> state;
  LongHistoryBenchRoot() {
    root = bench_files().dir / "long-histories";
    fs::create_directories(root);
    state = kelvo::make_app_state(root);
    kelvo::archive::install_timeline_archive(*state->services);
  }
  static std::string file_of(size_t versions) { return "poster_" + std::to_string(versions) + ".psd"; }
  fs::path abs(const std::string& rel) const { return kelvo::history_root(root) / rel.substr(8); }
  // The file's document of `count` versions, once; the id of its oldest version.
  std::string ensure_file(size_t count) {
    const std::string file = file_of(count);
    const std::string oldest = "v_" + std::to_string(count) + "_00000";
    if (fs::exists(abs(kelvo::history::version_snapshot_rel_path(kBenchDrive, file, oldest)))) return oldest;
    kelvo::history::LocalHistory doc = kelvo::history::new_local_history(kBenchDrive, file);
    doc.versions.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      kelvo::history::LocalHistoryVersion v;
      char id[64];
      std::snprintf(id, sizeof id, "v_%zu_%05zu", count, i);
      v.id = id;
      v.timestamp_ms = 1700000000000 + i * 60000;
      v.reason = i % 7 == 0 ? "manual_backup" : "auto_saved";
      v.size_bytes = fs::file_size(bench_files().psd);
      v.snapshot_rel = kelvo::history::version_snapshot_rel_path(kBenchDrive, file, v.id);
      v.commit_kind = std::string("snapshot");
      if (i > 0) v.parent_ids = {doc.versions.back().id};
      if (i % 50 == 0) v.note = "review " + std::to_string(i);
      doc.versions.push_back(std::move(v));
    }
    const std::string snapshot = abs(doc.versions.front().snapshot_rel);
    fs::create_directories(fs::path(snapshot).parent_path());
    std::error_code ec;
    fs::create_hard_link(bench_files().psd, snapshot, ec);
    (void)kelvo::history::local_history_persist(*state, kelvo::history::local_history_rel_path(kBenchDrive, file), doc,
                                                kelvo::history::HistoryStoragePoolsConfig{});
    return oldest;
  }
  kelvo::Result<std::string> command(size_t count, const std::string& id) {
    return kelvo::history_commands::history_get_version_preview_png_base64(*state, kBenchDrive, file_of(count), id,
                                                                           kPreviewSide, std::nullopt);
  }
  void mark_incomplete(bool incomplete) {
    auto conn = kelvo::archive::timeline_archive_open(root);
    if (!conn.ok()) return;
    if (incomplete) {
      (void)kelvo::archive::timeline_archive_mark_incomplete(*conn);
    } else {
      (void)kelvo::archive::sqlite_exec(conn->handle(), "DELETE FROM timeline_meta WHERE key = 'rebuild_incomplete'");
    }
  }
};

LongHistoryBenchRoot& long_history_root() {
  static LongHistoryBenchRoot root;
  return root;
}

void BM_VersionPreview_StoredThumbnailHitByHistoryLength(benchmark::State& state) {
  LongHistoryBenchRoot& b = long_history_root();
  const size_t count = static_cast<size_t>(state.range(0));
  const bool documents = state.range(1) != 0;
  const std::string id = b.ensure_file(count);
  {
    if (!b.command(count, id).ok()) {  // renders once and stores the thumbnail
      state.SkipWithError("first render failed");
      return;
    }
  }
  b.mark_incomplete(documents);
  DiagnosticLinesSince quiet(b.root);
  std::vector<double> ms;
  const uint64_t parses_before = kelvo::history::local_history_parses_on_this_thread();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto png = b.command(count, id);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(png.ok());
  }
  const uint64_t parses = kelvo::history::local_history_parses_on_this_thread() - parses_before;
  b.mark_incomplete(false);
  const size_t hits = quiet.count("cache=hit");
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["document_parses"] = static_cast<double>(parses) / static_cast<double>(ms.size());
  state.SetLabel(std::to_string(hits) + " hits, " + (documents ? "documents" : "archive"));
}
BENCHMARK(BM_VersionPreview_StoredThumbnailHitByHistoryLength)
    ->ArgsProduct({{200, 10000, 40000}, {0, 1}})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
