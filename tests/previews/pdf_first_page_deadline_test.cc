// The first page of a PDF drawn by the helper program with a deadline: the picture is
// the drawer's own, a page slower than the deadline is stopped with its code and
// nothing waits for it, and a helper that answers nonsense or floods its output is cut
// off with a code.
#include "previews/pdf_first_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kelvo::previews {
namespace {

using namespace std::chrono_literals;

// A PDF of one `width` x `height` page drawing `content`, with `xobjects` (name, content)
// as form XObjects of the page's size that each see the ones after them. poppler reads
// it without a cross-reference table (it rebuilds one).
std::string page_pdf(int width, int height, const std::string& content,
                     const std::vector<std::pair<std::string, std::string>>& xobjects = {}) {
  const std::string box = "[0 0 " + std::to_string(width) + " " + std::to_string(height) + "]";
  std::string out = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
  const auto resources_from = [&](size_t first) {
    std::string r = "<< /XObject << ";
    for (size_t i = first; i < xobjects.size(); ++i) r += "/" + xobjects[i].first + " " + std::to_string(5 + i) + " 0 R ";
    return r + ">> >>";
  };
  out += "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox " + box + " /Contents 4 0 R /Resources " +
         resources_from(0) + " >>\nendobj\n";
  out += "4 0 obj\n<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream\nendobj\n";
  for (size_t i = 0; i < xobjects.size(); ++i) {
    const std::string& body = xobjects[i].second;
    out += std::to_string(5 + i) + " 0 obj\n<< /Type /XObject /Subtype /Form /BBox " + box + " /Resources " +
           resources_from(i + 1) + " /Length " + std::to_string(body.size()) + " >>\nstream\n" + body +
           "\nendstream\nendobj\n";
  }
  return out + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

// A page of a few hundred bytes that takes poppler minutes: seven levels of form
// XObjects, each drawing the next ten times, the last filling the page with a soft
// curve (10^7 antialiased fills of the whole page).
std::string very_slow_page() {
  std::vector<std::pair<std::string, std::string>> levels;
  for (int level = 0; level < 7; ++level) {
    std::string draws;
    for (int i = 0; i < 10; ++i) draws += "/L" + std::to_string(level + 1) + " Do ";
    levels.push_back({"L" + std::to_string(level), draws});
  }
  levels.push_back({"L7", "0.2 0.4 0.6 rg 0 0 m 300 150 300 0 0 150 c 10 140 l h f"});
  return page_pdf(300, 150, "/L0 Do", levels);
}

PdfPageDrawer drawer(std::chrono::milliseconds deadline = kPdfPageDeadline) {
  return PdfPageDrawer{std::filesystem::path(KELVO_PDF_PAGE_DRAWER_PATH), deadline};
}

TEST(PdfFirstPageDrawer, TheHelperDrawsThePictureThePageGivesInProcess) {
  const std::string pdf = page_pdf(300, 150, "1 0 0 rg 0 0 150 150 re f");
  auto drawn = render_pdf_first_page(pdf, 640, drawer());
  ASSERT_TRUE(drawn.ok()) << drawn.error();
  auto here = draw_pdf_first_page(pdf, 640);
  ASSERT_TRUE(here.ok()) << here.error();
  EXPECT_EQ(drawn->width, 640u);
  EXPECT_EQ(drawn->height, 320u);
  EXPECT_EQ(drawn->pixels, here->pixels);
  // The drawer's codes come back as they are.
  EXPECT_EQ(render_pdf_first_page("%PDF-1.4 nothing else", 640, drawer()).error(), "pdf_not_readable");
  EXPECT_EQ(render_pdf_first_page(pdf, 100000, drawer()).error(), "pdf_too_large");
}

TEST(PdfFirstPageDrawer, APageSlowerThanTheDeadlineIsStoppedWithItsCode) {
  const auto start = std::chrono::steady_clock::now();
  auto slow = render_pdf_first_page(very_slow_page(), 640, drawer(500ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), "pdf_render_timed_out");
  // Killed at the deadline, not drawn to the end (minutes) nor waited for long after.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 10s);
  // The same helper still draws a quick page at once afterwards.
  EXPECT_TRUE(render_pdf_first_page(page_pdf(100, 100, "0 g 0 0 50 50 re f"), 64, drawer(10s)).ok());
}

TEST(PdfFirstPageDrawer, AHelperMissingMuteOrFloodingGivesACode) {
  const std::string pdf = page_pdf(100, 100, "0 g 0 0 50 50 re f");
  EXPECT_EQ(render_pdf_first_page(pdf, 64, PdfPageDrawer{"/nonexistent/kelvo-pdf-page"}).error(), "pdf_drawer_missing");
  // Ends at once with no answer.
  EXPECT_EQ(render_pdf_first_page(pdf, 64, PdfPageDrawer{"/bin/true"}).error(), "pdf_render_failed");
  // Writes for ever: cut off at the size of the largest picture.
  EXPECT_EQ(render_pdf_first_page(pdf, 64, PdfPageDrawer{"/usr/bin/yes", 30s}).error(), "pdf_render_failed");
  EXPECT_EQ(render_pdf_first_page(pdf, 0, drawer()).error(), "invalid_input");
}

TEST(PdfFirstPageDrawer, AnswersThatAreNotWellFormedAreRefused) {
  EXPECT_EQ(read_pdf_page_answer("").error(), "pdf_render_failed");
  EXPECT_EQ(read_pdf_page_answer("ok 2 1\n12345678").value().pixels.size(), 8u);
  EXPECT_EQ(read_pdf_page_answer("ok 2 1\n1234567").error(), "pdf_render_failed");
  EXPECT_EQ(read_pdf_page_answer("ok 0 1\n").error(), "pdf_render_failed");
  EXPECT_EQ(read_pdf_page_answer("ok 4000 4000\n").error(), "pdf_render_failed");
  EXPECT_EQ(read_pdf_page_answer("error pdf_not_readable\n").error(), "pdf_not_readable");
  EXPECT_EQ(read_pdf_page_answer("error something_else\n").error(), "pdf_render_failed");
}

}  // namespace
}  // namespace kelvo::previews
