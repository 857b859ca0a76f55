// The first page of a PDF document (or of an Illustrator file saved with PDF content)
// drawn through poppler, as the picture of the document. The document is read from
// memory (at most kPdfPreviewMaxBytes) and only its first page is drawn, at the size
// the preview needs, so the work is bounded by the file's size and the preview's pixels.
#pragma once

#include <cstdint>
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
Result<RgbaImage> render_pdf_first_page(std::string_view bytes, uint32_t max_px);

}  // namespace kelvo::previews
