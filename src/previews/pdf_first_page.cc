/*
 * Runs a helper program on the document's bytes and turns what it prints into an image.
 * render_pdf_first_page refuses bad input, finds the helper (the drawer's own, else
 * pdf_page_drawer_path), runs it within a time and an output bound, and gives the output to
 * read_pdf_page_answer, which accepts a picture only when its head and its pixel count agree.
 */
#include "previews/pdf_first_page.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "os/process/bounded_program.h"

namespace kelvo::previews {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The answer's first line, "ok W H" or "error <code>", is at most this long.
constexpr size_t kAnswerHeadMax = 64;

}  // namespace

std::optional<fs::path> pdf_page_drawer_path() {
  // Unset, empty or not naming a file: the variable is passed over and the search goes on beside
  // the program.
  if (const char* named = std::getenv("KELVO_PDF_PAGE_DRAWER"); named && *named && is_file(named)) {
    return fs::path(named);
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  for (const fs::path& candidate : {self.parent_path() / kPdfPageDrawerName,
                                    self.parent_path() / "resources" / kPdfPageDrawerName}) {
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<RgbaImage> read_pdf_page_answer(std::string_view answer) {
  const size_t end = answer.substr(0, kAnswerHeadMax).find('\n');
  if (end == std::string_view::npos) return failure("pdf_render_failed");
  const std::string head(answer.substr(0, end));
  const std::string_view pixels = answer.substr(end + 1);
  if (head.rfind("error ", 0) == 0) {
    const std::string code = head.substr(6);
    for (const char* known : {"invalid_input", "pdf_too_large", "pdf_not_readable", "pdf_render_failed"}) {
      // Just these codes are passed on, and only with nothing after the newline; another error
      // text becomes pdf_render_failed.
      if (code == known && pixels.empty()) return failure(code);
    }
    return failure("pdf_render_failed");
  }
  unsigned long w = 0, h = 0;
  char tail = 0;
  // %c catches text after the height: "ok 2 1x" converts three values, not two, and is refused.
  // "ok 181 256" must be followed by 181 * 256 * 4 = 185,344 bytes.
  if (std::sscanf(head.c_str(), "ok %lu %lu%c", &w, &h, &tail) != 2 || w == 0 || h == 0 ||
      w * h > kPdfPreviewMaxPixels || pixels.size() != w * h * 4) {
    return failure("pdf_render_failed");
  }
  RgbaImage image;
  image.width = uint32_t(w);
  image.height = uint32_t(h);
  image.pixels.assign(pixels.begin(), pixels.end());
  return image;
}

Result<RgbaImage> render_pdf_first_page(std::string_view bytes, uint32_t max_px, const PdfPageDrawer& drawer) {
  if (max_px == 0) return failure("invalid_input");
  if (bytes.size() > kPdfPreviewMaxBytes) return failure("pdf_too_large");
  const std::optional<fs::path> program = drawer.program ? drawer.program : pdf_page_drawer_path();
  if (!program) return failure("pdf_drawer_missing");
  BoundedRunLimits limits;
  limits.deadline = drawer.deadline;
  // Room for 64 + 8,000,000 * 4 = 32,000,064 bytes: the longest head and the largest picture.
  limits.max_output_bytes = kAnswerHeadMax + kPdfPreviewMaxPixels * 4;
  auto run = run_program_bounded(*program, {std::to_string(max_px)}, bytes, limits);
  if (!run) return failure("pdf_drawer_missing");
  if (run->timed_out) return failure("pdf_render_timed_out");
  // An "error <code>" answer is read only after exit status 0, so the helper must exit with 0 for
  // its code to arrive.
  if (run->output_too_large || run->exit_status != 0) return failure("pdf_render_failed");
  return read_pdf_page_answer(run->output);
}

}  // namespace kelvo::previews
