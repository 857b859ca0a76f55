// The font names of an 8 MiB, 2 000-page PDF drawn by Cairo with every DejaVu face (one
// line in each face on every page, and strokes that bring the file to just under 8 MiB),
// beside poppler's pdffonts on the same file in the same run. Both are timed the same
// way: as processes of their own (kelvo_bench_pdf_font_names beside this program, which
// reads the file's first 8 MiB as a capture does, and pdffonts), started by posix_spawn
// with their output on /dev/null and waited for, so each time holds the program's start,
// its read of the file (from the page cache) and its answer. The read in this process,
// without a start, is timed as well. The file is written once into a temporary folder
// removed at exit; the labels say how many fonts each found.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/document_font_names.h"
#include "support/pdf_test_document.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr size_t kPages = 2000;
// Just under the 8 MiB a capture reads, so that both read the whole file.
constexpr size_t kTargetBytes = 8 * 1024 * 1024 - 64 * 1024;

kelvo::testing::PdfDrawing poster_drawing(const std::vector<kelvo::testing::PdfTestFace>& faces, size_t pages,
                                          size_t strokes) {
  kelvo::testing::PdfDrawing drawing{.font_files = kelvo::testing::dejavu_font_files(), .strokes_per_page = strokes};
  for (size_t p = 0; p < pages; ++p) {
    std::vector<kelvo::testing::PdfTextRun> lines;
    for (const auto& face : faces) {
      lines.push_back({face.description, "Page " + std::to_string(p + 1) + " " + face.postscript_name +
                                             ": The quick brown fox jumps over the lazy dog 0123456789"});
    }
    drawing.pages.push_back(std::move(lines));
  }
  return drawing;
}

struct PdfBenchFile {
  fs::path dir;
  fs::path pdf;
  size_t faces = 0;
  size_t bytes = 0;
  PdfBenchFile() {
    char pattern[] = "/tmp/kelvo-pdf-fonts-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    pdf = dir / "catalogue.pdf";
    const auto face_list = kelvo::testing::faces_of(kelvo::testing::dejavu_font_files());
    faces = face_list.size();
    // The strokes a page needs, from three short drafts: what the embedded fonts cost
    // once, what a page costs without strokes and what each stroke adds.
    const auto draft = [&](size_t pages, size_t strokes) {
      return double(kelvo::testing::cairo_pdf_document(poster_drawing(face_list, pages, strokes)).size());
    };
    const size_t few = 40, strokes_tried = 400;
    const double short_draft = draft(few, 0), long_draft = draft(2 * few, 0);
    const double per_page = (long_draft - short_draft) / double(few);
    const double fixed = short_draft - per_page * double(few);
    const double per_stroke = (draft(few, strokes_tried) - short_draft) / double(few * strokes_tried);
    const double room = double(kTargetBytes) - fixed - per_page * double(kPages);
    const size_t strokes = room > 0 ? size_t(room / per_stroke / double(kPages)) : 0;
    std::string document = kelvo::testing::cairo_pdf_document(poster_drawing(face_list, kPages, strokes));
    // The drafts guess a little wide; one more document with the strokes set by what the
    // first one missed by.
    const double missed = double(kTargetBytes) - double(document.size());
    if (std::abs(missed) > double(kTargetBytes) * 0.01) {
      const double more = missed / per_stroke / double(kPages);
      const size_t again = size_t(std::max(0.0, double(strokes) + (missed < 0 ? std::floor(more) : std::ceil(more))));
      document = kelvo::testing::cairo_pdf_document(poster_drawing(face_list, kPages, again));
    }
    bytes = document.size();
    std::ofstream(pdf, std::ios::binary).write(document.data(), std::streamsize(document.size()));
  }
  ~PdfBenchFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const PdfBenchFile& bench_file() {
  static const PdfBenchFile file;
  return file;
}

// Runs `argv` with its standard output to `out` (and its errors to /dev/null); its exit
// status, or -1 when it did not start or ended by a signal.
int run(const std::vector<std::string>& argv, const char* out = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path names_program() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / "kelvo_bench_pdf_font_names";
}

std::string file_label(size_t found) {
  const auto& file = bench_file();
  return std::to_string(file.bytes / 1024) + " KiB, " + std::to_string(kPages) + " pages, " +
         std::to_string(found) + " of " + std::to_string(file.faces) + " faces' fonts found";
}

void BM_PdfFontNames_Process(benchmark::State& state) {
  const auto& file = bench_file();
  const std::vector<std::string> argv = {names_program().string(), file.pdf.string()};
  const fs::path listing = file.dir / "names.txt";
  if (run(argv, listing.c_str()) != 0) {
    state.SkipWithError("kelvo_bench_pdf_font_names did not run (is it built beside the bench?)");
    return;
  }
  std::istringstream lines(file_text(listing));
  size_t found = 0;
  for (std::string line; std::getline(lines, line);) ++found;
  for (auto _ : state) benchmark::DoNotOptimize(run(argv));
  state.SetLabel(file_label(found));
}
BENCHMARK(BM_PdfFontNames_Process)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Pdffonts_Process(benchmark::State& state) {
  const auto& file = bench_file();
  const std::vector<std::string> argv = {"pdffonts", file.pdf.string()};
  const fs::path listing = file.dir / "pdffonts.txt";
  if (run(argv, listing.c_str()) != 0) {
    state.SkipWithError("pdffonts is not installed or cannot read the file (package poppler-utils)");
    return;
  }
  // Two heading lines, then one line a font, its name first (with its subset prefix).
  std::istringstream lines(file_text(listing));
  std::set<std::string> names;
  size_t row = 0;
  for (std::string line; std::getline(lines, line); ++row) {
    if (row < 2) continue;
    names.insert(line.substr(0, line.find(' ')));
  }
  for (auto _ : state) benchmark::DoNotOptimize(run(argv));
  state.SetLabel(file_label(names.size()));
}
// Seconds a run: three runs, not a minimum time.
BENCHMARK(BM_Pdffonts_Process)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PdfFontNames_InProcess(benchmark::State& state) {
  const auto& file = bench_file();
  const std::string data = file_text(file.pdf);
  size_t found = 0;
  for (auto _ : state) {
    const auto names = kelvo::analysis::extract_document_font_names(data, "catalogue.pdf");
    found = names.size();
    benchmark::DoNotOptimize(names.data());
  }
  state.SetLabel(file_label(found));
}
BENCHMARK(BM_PdfFontNames_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
