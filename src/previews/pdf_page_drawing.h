// The first page of a PDF document (or of an Illustrator file saved with PDF content)
// drawn through poppler, in this process. The document is read from memory (at most
// kPdfPreviewMaxBytes) and only its first page is drawn, at the size the preview needs.
// poppler cannot be stopped while it draws, so the program draws a user's page in a
// helper process with a deadline (pdf_first_page.h); this drawer is what that helper
// runs, and only it and the tests link it (kelvo_pdf_page_drawing): the programs do
// not load poppler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "previews/png_codec.h"

namespace kelvo::previews {

// The largest document drawn.
inline constexpr uint64_t kPdfPreviewMaxBytes = 256ull * 1024 * 1024;
// The most pixels a drawn page may have.
inline constexpr uint64_t kPdfPreviewMaxPixels = 8'000'000;

// The first page of the PDF in `bytes`, drawn on white with its longer side `max_px`
// pixels (the other side rounded, at least 1), turned as the page asks. Errors:
// "invalid_input" (`max_px` 0); "pdf_too_large" (more than kPdfPreviewMaxBytes, or a
// picture of more than kPdfPreviewMaxPixels); "pdf_not_readable" (not a PDF poppler
// opens, locked by a password, no pages, a page of no size); "pdf_render_failed".
// poppler's own messages are not printed.
Result<RgbaImage> draw_pdf_first_page(std::string_view bytes, uint32_t max_px);

// The helper's side: the answer it writes for `bytes` drawn at `max_px` ("ok W H\n"
// then W*H*4 RGBA bytes, or "error <code>\n"; read by read_pdf_page_answer,
// pdf_first_page.h).
std::string pdf_page_answer(std::string_view bytes, uint32_t max_px);

}  // namespace kelvo::previews
