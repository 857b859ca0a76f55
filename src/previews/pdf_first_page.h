// The first page of a PDF document (or of an Illustrator file saved with PDF content)
// as the picture of the document, drawn with a deadline: poppler cannot be stopped
// while it draws a page, so the page is drawn by a short-lived helper program,
// kelvo-pdf-page (draw_pdf_first_page in a process of its own), which is killed when
// the deadline passes. The document goes to it on its standard input and the picture
// comes back on its standard output, read up to the size of the largest picture.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "previews/pdf_page_drawing.h"
#include "previews/png_codec.h"

namespace kelvo::previews {

// The longest a page may take to be drawn, from the helper's start to its end.
inline constexpr std::chrono::milliseconds kPdfPageDeadline{15'000};
inline constexpr std::string_view kPdfPageDrawerName = "kelvo-pdf-page";

// How a page is drawn: the helper program and the deadline.
struct PdfPageDrawer {
  std::optional<std::filesystem::path> program;  // unset: pdf_page_drawer_path()
  std::chrono::milliseconds deadline = kPdfPageDeadline;
};

// The helper of this process: $KELVO_PDF_PAGE_DRAWER when it names a file, else
// kelvo-pdf-page beside the running program, else in its "resources" folder.
std::optional<std::filesystem::path> pdf_page_drawer_path();

// The first page of the PDF in `bytes`, drawn by `drawer`'s helper on white with its
// longer side `max_px` pixels (as draw_pdf_first_page). Errors: draw_pdf_first_page's
// ("invalid_input", "pdf_too_large", "pdf_not_readable", "pdf_render_failed", the
// helper's answer read back); "pdf_render_timed_out" (the helper killed at the
// deadline); "pdf_drawer_missing" (no helper found, or it cannot be started);
// "pdf_render_failed" also when the helper ends without a well-formed answer (killed,
// crashed, or an answer larger than the largest picture).
Result<RgbaImage> render_pdf_first_page(std::string_view bytes, uint32_t max_px, const PdfPageDrawer& drawer = {});

// The reading of the helper's answer (pdf_page_answer, pdf_page_drawing.h).
Result<RgbaImage> read_pdf_page_answer(std::string_view answer);

}  // namespace kelvo::previews
