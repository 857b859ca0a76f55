// The first page of a PDF drawn through poppler: pages written here object by object
// (a size, a turn, a filled rectangle), their pictures checked pixel by pixel, and
// damaged documents (cut anywhere, bytes flipped, hostile sizes) that give a code.
#include "previews/pdf_page_drawing.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace kelvo::previews {
namespace {

// A one-page PDF of `width` x `height` points turned by `rotate` degrees whose left half
// is filled red, with its cross-reference table.
std::string one_page_pdf(double width, double height, int rotate = 0) {
  const std::string content = "1 0 0 rg 0 0 " + std::to_string(width / 2) + " " + std::to_string(height) + " re f\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
          "] /Rotate " + std::to_string(rotate) + " /Contents 4 0 R /Resources << >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (size_t offset : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::array<uint8_t, 4> pixel(const RgbaImage& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(PdfFirstPage, ThePageIsDrawnAtThePreviewSizeTurnedAsItAsks) {
  const auto red = std::array<uint8_t, 4>{255, 0, 0, 255};
  const auto white = std::array<uint8_t, 4>{255, 255, 255, 255};
  auto page = draw_pdf_first_page(one_page_pdf(200, 100), 640);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->width, 640u);
  ASSERT_EQ(page->height, 320u);
  EXPECT_EQ(pixel(*page, 100, 160), red);
  EXPECT_EQ(pixel(*page, 540, 160), white);
  // Turned a quarter clockwise: the left half becomes the top half.
  auto turned = draw_pdf_first_page(one_page_pdf(200, 100, 90), 640);
  ASSERT_TRUE(turned.ok()) << turned.error();
  ASSERT_EQ(turned->width, 320u);
  ASSERT_EQ(turned->height, 640u);
  EXPECT_EQ(pixel(*turned, 160, 100), red);
  EXPECT_EQ(pixel(*turned, 160, 540), white);
  // A small page is drawn up to the preview size too (it is a drawing, not pixels).
  auto small = draw_pdf_first_page(one_page_pdf(20, 40), 64);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->width, 32u);
  EXPECT_EQ(small->height, 64u);
}

TEST(PdfFirstPage, DamagedAndHostileDocumentsGiveACode) {
  const std::string good = one_page_pdf(200, 100);
  EXPECT_EQ(draw_pdf_first_page(good, 0).error(), "invalid_input");
  EXPECT_EQ(draw_pdf_first_page("", 640).error(), "pdf_not_readable");
  EXPECT_EQ(draw_pdf_first_page("%PDF-1.4 nothing else", 640).error(), "pdf_not_readable");
  EXPECT_EQ(draw_pdf_first_page(one_page_pdf(0, 100), 640).error(), "pdf_not_readable");
  // A page a million times longer than wide would still be drawn at 640 x 1: within the
  // bound. A preview side past the pixel bound is refused before anything is drawn.
  EXPECT_EQ(draw_pdf_first_page(good, 100000).error(), "pdf_too_large");
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    auto page = draw_pdf_first_page(good.substr(0, cut), 64);
    if (page.ok()) EXPECT_LE(uint64_t(page->width) * page->height, 64u * 64u) << cut;
  }
  std::mt19937 random(91);
  for (int round = 0; round < 200; ++round) {
    std::string flipped = good;
    for (int i = 0; i < 6; ++i) flipped[random() % flipped.size()] = char(random());
    auto page = draw_pdf_first_page(flipped, 64);
    if (page.ok()) EXPECT_LE(std::max(page->width, page->height), 64u);
  }
}

}  // namespace
}  // namespace kelvo::previews
