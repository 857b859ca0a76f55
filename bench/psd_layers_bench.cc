// The layer analysis of a 2 000-layer, 8000 x 8000 Photoshop document written by the
// tests' writer (seeded sizes and places, PackBits channels with transparency, a group
// every 50 layers, a text layer every 100th, a mask every 10th), beside ImageMagick on
// the same file in the same run. Each is timed as a process of its own, started by
// posix_spawn with its output on /dev/null, under /usr/bin/time, whose report of its
// own child gives the program's peak resident size (wait4 on a child started from this
// process gives this process's peak when it is the larger: the kernel keeps the
// high-water mark of the memory the child had before its exec, which it shared with
// ours); without /usr/bin/time the peak is 0:
// kelvo-psd-layers (built beside this program; it reads the file through the reader's
// file window), `identify -format '%l %g %[fx:mean]\n'`, which decodes every layer's
// pixels, and plain `identify`, which reads the records only. The analysis in this
// process is timed as well, and the picture composed from its layers. The file is written once into a temporary folder removed at
// exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "analysis/psd/psd_file_window.h"
#include "analysis/psd/psd_layer_analysis.h"
#include "previews/psd_layer_composer.h"
#include "support/psd_test_layers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelvo::testing::PsdTestLayer;

constexpr uint32_t kCanvas = 8000;
constexpr size_t kLayers = 2000;

std::vector<PsdTestLayer> bench_layers() {
  std::mt19937 random(2000);
  std::vector<PsdTestLayer> out;
  std::vector<PsdTestLayer> group;
  for (size_t i = 0; i < kLayers; ++i) {
    PsdTestLayer layer;
    layer.name = "Layer " + std::to_string(i);
    layer.width = 40 + random() % 360;
    layer.height = 40 + random() % 360;
    layer.x = int32_t(random() % (kCanvas - layer.width));
    layer.y = int32_t(random() % (kCanvas - layer.height));
    layer.rgba = {uint8_t(random()), uint8_t(random()), uint8_t(random()), uint8_t(128 + random() % 128)};
    layer.compression = 1;
    layer.mask = i % 10 == 0;
    if (i % 100 == 0) {
      layer.blocks.push_back(kelvo::testing::psd_test_text_block(
          {layer.name, "Headline number " + std::to_string(i), {"ArialMT"}, {}}, uint32_t(i / 100)));
    }
    group.push_back(std::move(layer));
    if (group.size() == 50) {
      const auto wrapped = kelvo::testing::psd_test_group("Group " + std::to_string(i / 50), group);
      out.insert(out.end(), wrapped.begin(), wrapped.end());
      group.clear();
    }
  }
  out.insert(out.end(), group.begin(), group.end());
  return out;
}

struct BenchFile {
  fs::path dir;
  fs::path psd;
  BenchFile() {
    char pattern[] = "/tmp/kelvo-psd-layers-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    psd = dir / "layers.psd";
    kelvo::testing::PsdCompositeSpec spec;
    spec.width = kCanvas;
    spec.height = kCanvas;
    spec.compression = 1;
    spec.placeholder_resource = false;
    spec.row = [](uint16_t channel, uint32_t y, uint8_t* row) {
      for (uint32_t x = 0; x < kCanvas; ++x) row[x] = uint8_t(channel * 60 + (y / 500) * 10 + x / 1000);
    };
    spec.layer_data = kelvo::testing::psd_test_layer_section(bench_layers());
    kelvo::testing::write_test_psd_composite(psd, spec);
  }
  ~BenchFile() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const BenchFile& bench_file() {
  static const BenchFile file;
  return file;
}

fs::path beside_bench(const std::string& relative) {
  return fs::read_symlink("/proc/self/exe").parent_path() / relative;
}

struct Run {
  bool ok = false;
};

Run run_process(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return {};
  return {WIFEXITED(status)};
}

// Runs the program `argv` names under /usr/bin/time, which reports the peak resident
// size of its own child: that peak in KiB, 0 when /usr/bin/time is missing (the program
// then runs alone), -1 when the program did not run.
long run_with_peak(const std::vector<std::string>& argv) {
  const fs::path report = bench_file().dir / "peak.txt";
  const std::vector<std::string> time_program = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
  if (!fs::exists(time_program[0])) return run_process(argv).ok ? 0 : -1;
  std::vector<std::string> timed = time_program;
  timed.insert(timed.end(), argv.begin(), argv.end());
  if (!run_process(timed).ok) return -1;
  std::ifstream in(report);
  long kib = -1;
  in >> kib;
  return kib;
}

double run_ms(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  if (!run_process(argv).ok) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void time_process(benchmark::State& state, const std::vector<std::string>& argv) {
  const BenchFile& file = bench_file();
  long peak = 0;
  for (auto _ : state) {
    const long kib = run_with_peak(argv);
    if (kib < 0) {
      state.SkipWithError("the program did not run");
      return;
    }
    peak = std::max(peak, kib);
  }
  state.counters["peak_MiB"] = double(peak) / 1024.0;
  state.counters["file_MiB"] = double(fs::file_size(file.psd)) / (1024.0 * 1024.0);
}

std::vector<std::string> ours_argv() {
  return {beside_bench("../src/analysis/kelvo-psd-layers").string(), bench_file().psd.string()};
}

void BM_PsdLayers_Ours_Process(benchmark::State& state) { time_process(state, ours_argv()); }
BENCHMARK(BM_PsdLayers_Ours_Process)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PsdLayers_IdentifyPixels_Process(benchmark::State& state) {
  time_process(state, {"identify", "-format", "%l %g %[fx:mean]\n", bench_file().psd.string()});
}
BENCHMARK(BM_PsdLayers_IdentifyPixels_Process)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PsdLayers_IdentifyPlain_Process(benchmark::State& state) {
  time_process(state, {"identify", bench_file().psd.string()});
}
BENCHMARK(BM_PsdLayers_IdentifyPlain_Process)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Ours beside plain identify (which reads the records only), run one after the other in
// each round so that both meet the same load: the median of each, and how many times
// faster ours is (identify's time over ours).
void BM_PsdLayers_Ours_BesideIdentify(benchmark::State& state) {
  const std::vector<std::string> identify = {"identify", bench_file().psd.string()};
  std::vector<double> ours_ms, identify_ms;
  for (auto _ : state) {
    ours_ms.push_back(run_ms(ours_argv()));
    identify_ms.push_back(run_ms(identify));
    if (ours_ms.back() < 0 || identify_ms.back() < 0) {
      state.SkipWithError("a program did not run");
      return;
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ours_ms"] = median(ours_ms);
  state.counters["identify_ms"] = median(identify_ms);
  state.counters["x_identify"] = median(identify_ms) / median(ours_ms);
}
BENCHMARK(BM_PsdLayers_Ours_BesideIdentify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

void BM_PsdLayers_Ours_InProcess(benchmark::State& state) {
  const BenchFile& file = bench_file();
  size_t layers = 0;
  for (auto _ : state) {
    auto window = kelvo::analysis::psd::open_psd_file(file.psd);
    if (!window) {
      state.SkipWithError("open failed");
      return;
    }
    const auto analysis = kelvo::analysis::psd::analyze_psd_layers("layers.psd", *window, std::nullopt, std::nullopt);
    layers = analysis ? analysis->layers.size() : 0;
    benchmark::DoNotOptimize(layers);
  }
  state.counters["layers_kept"] = double(layers);
}
BENCHMARK(BM_PsdLayers_Ours_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same document's picture drawn from its 2 000 layers at the preview size, in this
// process (the path a document saved without a composite takes).
void BM_PsdLayers_Composed_InProcess(benchmark::State& state) {
  for (auto _ : state) {
    auto png = kelvo::previews::compose_psd_layers(bench_file().psd, 640);
    if (!png) {
      state.SkipWithError(("not composed: " + png.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(png->data());
  }
}
BENCHMARK(BM_PsdLayers_Composed_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
