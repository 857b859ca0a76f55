/*
 * Checks how a file on disk, or picture bytes in memory, become a preview PNG, and which error
 * comes back when they cannot. The file tests write into a temporary folder, call
 * render_platform_preview with a path, the name that chooses the kind and a side in pixels, then
 * decode the PNG to compare its size. The variant that also returns the source is used where it
 * matters what supplied the picture: a PDF page, a Photoshop composite or a header thumbnail. The
 * text tile's steps, from decoding bytes to geometry and drawing, are also called directly.
 */
#include "previews/platform_preview.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "previews/image_decode.h"
#include "previews/png_codec.h"
#include "previews/text_tile.h"
#include "support/image_test_files.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

// Defaulted equality lets the tests compare width and height in one expectation. The zero default
// is the size given for a PNG that does not decode.
struct PlatformPreviewSize {
  uint32_t width = 0, height = 0;
  bool operator==(const PlatformPreviewSize&) const = default;
};

// An undecodable PNG gives 0 x 0, which no case expects, so the comparison fails with its message
// instead of reading an empty optional.
PlatformPreviewSize png_size_of(const std::string& png) {
  const auto decoded = decode_png_rgba(png);
  return decoded ? PlatformPreviewSize{decoded->width, decoded->height} : PlatformPreviewSize{};
}

// Callers can tell refusals apart by kind as well as by message: the same "preview_failed" comes
// with not_found for a missing file or a folder, and with other for contents that cannot be read.
// The first case asks for 0 pixels of a missing file and expects invalid_input, which pins the
// order of the two checks.
TEST(PlatformPreviewTest, RefusalsCarryTheirKindAndMessage) {
  testing::TempFolder dir;
  testing::put(dir.path() / "a.docx", "PK\x03\x04 not a preview");
  testing::put(dir.path() / "README", "plain");
  // The bytes open with the PNG signature and then break off into text, so the file looks like a
  // PNG but cannot be decoded.
  testing::put(dir.path() / "broken.png", "\x89PNG\r\n\x1a\n garbage");
  // The folder exists and has a picture's extension, yet it must be reported as not found, since
  // only a file can be previewed.
  std::filesystem::create_directory(dir.path() / "folder.png");
  const struct {
    const char* name;
    std::filesystem::path path;
    const char* file_name;
    uint32_t max_px;
    IoErrorKind kind;
    const char* message;
  } cases[] = {
      {"max_px 0 before the file is looked at", dir.path() / "missing.png", "missing.png", 0,
       IoErrorKind::invalid_input, "max_px"},
      {"missing", dir.path() / "missing.png", "missing.png", 640, IoErrorKind::not_found, "preview_failed"},
      {"a folder", dir.path() / "folder.png", "folder.png", 640, IoErrorKind::not_found, "preview_failed"},
      {"word document that is no archive", dir.path() / "a.docx", "a.docx", 640, IoErrorKind::other, "preview_failed"},
      {"a kind without a preview", dir.path() / "README", "drawing.ai", 640, IoErrorKind::unsupported,
       "preview_not_supported"},
      {"no extension anywhere", dir.path() / "README", "README", 640, IoErrorKind::unsupported,
       "preview_not_supported"},
      {"undecodable picture", dir.path() / "broken.png", "broken.png", 640, IoErrorKind::other, "preview_failed"},
  };
  for (const auto& c : cases) {
    const auto result = render_platform_preview(c.path, c.file_name, c.max_px);
    // ASSERT ends the test here, because the error may be read only from a failed result.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

// PDF and PDF-compatible Illustrator files show their first page; an Illustrator file
// without PDF content has no picture.
TEST(PlatformPreviewTest, PdfAndIllustratorFilesShowTheirFirstPage) {
  // The page is drawn by the helper program, found as the running program finds it.
  ::setenv("KELVO_PDF_PAGE_DRAWER", KELVO_PDF_PAGE_DRAWER_PATH, 1);
  testing::TempFolder dir;
  // The page has a size but no contents, and the document has no cross-reference table, which
  // poppler rebuilds. The box of 300 x 150 is twice as wide as high, so a side of 640 gives 640 x
  // 320.
  const std::string pdf =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] "
      "/Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 150] >>\nendobj\ntrailer\n"
      "<< /Root 1 0 R >>\n%%EOF\n";
  testing::put(dir.path() / "poster.pdf", pdf);
  testing::put(dir.path() / "logo.ai", pdf);
  // This one starts as PostScript, not with %PDF, so there is no page to draw although the
  // extension is the same as logo.ai's.
  testing::put(dir.path() / "old.ai", "%!PS-Adobe-3.0\n%%Creator: Adobe Illustrator(R) 8.0\n");
  for (const char* name : {"poster.pdf", "logo.ai"}) {
    auto rendered = render_platform_preview_with_source(dir.path() / name, name, 640);
    ASSERT_TRUE(rendered.ok()) << name << ": " << rendered.error().message;
    EXPECT_EQ(rendered->source, PreviewSource::pdf_page) << name;
    const auto image = decode_png_rgba(rendered->png);
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->width, 640u) << name;
    EXPECT_EQ(image->height, 320u) << name;
  }
  const auto old = render_platform_preview(dir.path() / "old.ai", "old.ai", 640);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message, "preview_not_supported");
  testing::put(dir.path() / "broken.pdf", "%PDF-1.7 nothing");
  // A damaged PDF is a failure, not an unsupported kind: its extension has a preview, only this
  // document cannot be drawn.
  EXPECT_EQ(render_platform_preview(dir.path() / "broken.pdf", "broken.pdf", 640).error().message, "preview_failed");
}

TEST(PlatformPreviewTest, PicturesOfEveryFormatAreFittedToTheSquareSmallOnesEnlarged) {
  testing::TempFolder dir;
  // The longer side becomes max_px and the other is scaled by the same factor, then rounded: 3000
  // x 2000 at 640 gives 2000 * 640 / 3000 = 426.67, so 427. Small pictures grow the same way: 100
  // x 50 becomes 640 x 320, and 30 x 120 becomes 160 x 640.
  const struct {
    const char* file;
    std::string bytes;
    uint32_t max_px;
    PlatformPreviewSize size;
  } cases[] = {
      {"wide.png", testing::make_test_png(100, 50), 640, {640, 320}},
      {"tall.JPG", testing::make_test_jpeg_painted(30, 120), 640, {160, 640}},
      {"photo.jpeg", testing::make_test_jpeg_painted(3000, 2000), 640, {640, 427}},
      {"scan.bmp", testing::make_test_bmp(200, 100), 64, {64, 32}},
      {"scan.tif", testing::make_test_tiff(50, 50), 640, {640, 640}},
      {"scan.tiff", testing::make_test_tiff(640, 640), 640, {640, 640}},
      {"web.webp", testing::make_test_webp(80, 60), 100, {100, 75}},
      // The bytes tell the decoder: a PNG saved under a .jpg name still decodes.
      {"misnamed.jpg", testing::make_test_png(20, 10), 40, {40, 20}},
  };
  for (const auto& c : cases) {
    testing::put(dir.path() / c.file, c.bytes);
    const auto png = render_platform_preview(dir.path() / c.file, c.file, c.max_px);
    ASSERT_TRUE(png.ok()) << c.file << ": " << png.error().message;
    EXPECT_EQ(png_size_of(*png), c.size) << c.file;
  }
}

TEST(PlatformPreviewTest, TheHistoryNameChoosesTheKindAndThePathsExtensionOnlyWhenItHasNone) {
  testing::TempFolder dir;
  testing::put(dir.path() / "content.png", testing::make_test_png(10, 10));
  testing::put(dir.path() / "v1.bin", testing::make_test_png(10, 10));
  // The name has no extension, so .png is taken from the path. Without that step this would be
  // refused like the README case above.
  EXPECT_TRUE(render_platform_preview(dir.path() / "content.png", "noext", 64).ok());
  // Here the path's .bin says nothing useful, and the name's extension is matched whatever its
  // case.
  const auto by_name = render_platform_preview(dir.path() / "v1.bin", "Picture.PNG", 64);
  ASSERT_TRUE(by_name.ok()) << by_name.error().message;
  // Read as the history names it: a picture's bytes are no Word document.
  const auto refused = render_platform_preview(dir.path() / "content.png", "notes.docx", 64);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "preview_failed");
}

// Unlike the file renderer, image_bytes_to_png_resized takes a max_px of 0 and then leaves the
// size as it is. Otherwise max_px is only an upper bound: 100 x 50 stays as it is under 640, while
// 1000 x 333 shrinks to 640 x 213 (213.12 rounded).
TEST(PlatformPreviewTest, PictureBytesAreShrunkButNeverEnlarged) {
  const struct {
    std::string bytes;
    uint32_t max_px;
    PlatformPreviewSize size;
  } cases[] = {
      {testing::make_test_png(100, 50), 640, {100, 50}},
      {testing::make_test_png(100, 50), 0, {100, 50}},
      {testing::make_test_png(1000, 333), 640, {640, 213}},
      {testing::make_test_webp(300, 200), 150, {150, 100}},
  };
  for (const auto& c : cases) {
    const auto png = image_bytes_to_png_resized(c.bytes, c.max_px);
    ASSERT_TRUE(png.ok()) << png.error().message;
    EXPECT_EQ(png_size_of(*png), c.size);
  }
  const auto bad = image_bytes_to_png_resized("not a picture", 64);
  ASSERT_FALSE(bad.ok());
  // The decoder's own code comes through here, where the file renderer reports an undecodable
  // picture as "preview_failed" with kind other.
  EXPECT_EQ(bad.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(bad.error().message, "image_unknown_format");
}

// The extension is compared as given, so TXT does not match and callers must pass lower case. Near
// relatives such as markdown and xhtml are left out on purpose of the list, and the empty
// extension is no text file.
TEST(PlatformPreviewTest, TextExtensionsAreExactlyTheListedOnes) {
  for (const char* ext : {"md", "txt", "json", "jsonc", "swift", "tsx", "yml", "yaml", "log", "csv"})
    EXPECT_TRUE(is_text_file_extension(ext)) << ext;
  for (const char* ext : {"", "TXT", "docx", "c", "h", "rtf", "markdown", "xhtml"})
    EXPECT_FALSE(is_text_file_extension(ext)) << ext;
}

// Counts the pixels of the tile's text box darker than the white ground.
size_t inked_pixels(const std::string& png) {
  const auto image = decode_png_rgba(png);
  if (!image) return 0;
  size_t inked = 0;
  // Pixels are four bytes, so the step is 4 and alpha is not looked at. All three colours must be
  // below 200, which leaves out the faint edges of antialiased strokes.
  for (size_t i = 0; i < image->pixels.size(); i += 4)
    if (image->pixels[i] < 200 && image->pixels[i + 1] < 200 && image->pixels[i + 2] < 200) ++inked;
  return inked;
}

TEST(PlatformPreviewTest, TextTilesHaveTheirSizeAndDrawKoreanText) {
  testing::TempFolder dir;
  testing::put(dir.path() / "notes.md", "회의록: 디자인 검토 — 다음 주 월요일까지 시안 세 가지\nKelvo & co");
  testing::put(dir.path() / "empty.txt", "");
  // The side is held between 64 and 1280: a request for 10 gives 64, and one for 2000 gives 1280.
  // Sizes in between are used as asked.
  const struct {
    uint32_t max_px;
    uint32_t side;
  } sizes[] = {{10, 64}, {64, 64}, {640, 640}, {1280, 1280}, {2000, 1280}};
  for (const auto& s : sizes) {
    const auto png = render_platform_preview(dir.path() / "notes.md", "notes.md", s.max_px);
    ASSERT_TRUE(png.ok()) << png.error().message;
    EXPECT_EQ(png_size_of(*png), (PlatformPreviewSize{s.side, s.side}));
    EXPECT_GT(inked_pixels(*png), 20u) << s.max_px;
  }
  // Korean alone is drawn (a fallback face has the glyphs), not left blank or boxed.
  const auto korean = draw_text_tile("가나다라마바사", 640);
  ASSERT_TRUE(korean.ok());
  EXPECT_GT(inked_pixels(*korean), 200u);
  EXPECT_NE(*korean, *draw_text_tile("가가가가가가가", 640));  // distinct glyphs, not one "missing" box
  // An empty file is still a valid text file: it gives a plain tile of full size, not an error.
  const auto blank = render_platform_preview(dir.path() / "empty.txt", "empty.txt", 640);
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(png_size_of(*blank), (PlatformPreviewSize{640, 640}));
  EXPECT_EQ(inked_pixels(*blank), 0u);
}

// Only the lines that can reach the tile are laid out: a tile of many short lines is
// the same whatever follows the lines it shows, at every size, and with "\r\n".
TEST(PlatformPreviewTest, LinesBelowTheTileDoNotChangeIt) {
  for (const char* newline : {"\n", "\r\n"}) {
    std::string shown;
    for (int i = 1; i <= 200; ++i) shown += "line " + std::to_string(i) + " of the notes" + newline;
    std::string other_tail;
    for (int i = 1; i <= 800; ++i) other_tail += "다른 줄 " + std::to_string(i) + newline;
    for (const uint32_t px : {64u, 256u, 640u, 1280u}) {
      SCOPED_TRACE(::testing::Message() << px << (newline[0] == '\r' ? " crlf" : " lf"));
      // Both texts share their first 200 lines, then go on with different words, scripts and line
      // counts, so equal PNGs mean that nothing past the shared part was drawn or changed the
      // layout.
      const auto long_text = draw_text_tile(shown + shown + shown, px);
      const auto other = draw_text_tile(shown + other_tail, px);
      ASSERT_TRUE(long_text.ok() && other.ok());
      EXPECT_EQ(*long_text, *other);
      EXPECT_NE(*long_text, *draw_text_tile("x", px));  // the lines shown are drawn
    }
  }
}

// The side is clamped to 64 and 1280, and the other two numbers have limits of their own: 12 and 8
// at the small end, 28 and 24 at the large end. The pair reached at 640 is therefore unchanged at
// 1280.
TEST(PlatformPreviewTest, TextTileGeometryFollowsTheSide) {
  const struct {
    uint32_t max_px;
    TextTileGeometry g;
  } cases[] = {{1, {64, 12, 8}},     {128, {128, 12, 8}},   {256, {256, 12, 14}},
               {512, {512, 23, 24}}, {640, {640, 28, 24}}, {5000, {1280, 28, 24}}};
  for (const auto& c : cases) EXPECT_EQ(text_tile_geometry(c.max_px), c.g) << c.max_px;
}

// Literals with zero bytes need an explicit length, or std::string would stop at the first zero.
// In the pair case D83D and DE00 join into U+1F600, four bytes in UTF-8; a surrogate without its
// partner becomes U+FFFD and the next character is kept. Big-endian text is read as UTF-8: its two
// mark bytes become one U+FFFD apiece, and the zero and the h stay, 3 + 3 + 1 + 1 = 8 bytes.
TEST(PlatformPreviewTest, TextBytesAreDecodedByTheirMark) {
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"utf-8", "plain \xea\xb0\x80", "plain \xea\xb0\x80"},
      {"utf-8 mark removed", "\xef\xbb\xbfhi", "hi"},
      {"utf-16le, odd byte dropped", std::string("\xff\xfeh\0i\0!", 7), "hi"},
      {"utf-16le lone surrogate", std::string("\xff\xfe\x00\xd8x\0", 6), "\xef\xbf\xbdx"},
      {"utf-16le pair", std::string("\xff\xfe\x3d\xd8\x00\xde", 6), "\xf0\x9f\x98\x80"},
      {"utf-16be is not recognised", std::string("\xfe\xff\0h", 4), std::string("\xef\xbf\xbd\xef\xbf\xbd\0h", 8)},
      {"invalid utf-8", "a\xc3(", "a\xef\xbf\xbd("},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text_tile_bytes(c.bytes), c.text) << c.name;
}

TEST(PlatformPreviewTest, LongTextIsReadOnlyToItsLimit) {
  testing::TempFolder dir;
  // The cut falls inside a three-byte character; the tile is still drawn.
  std::string text(kTextTileMaxBytes - 1, 'a');
  // With one byte left before the limit, only the first of these three bytes fits.
  text += "\xea\xb0\x80";
  text += std::string(100000, 'b');
  testing::put(dir.path() / "long.log", text);
  const auto png = render_platform_preview(dir.path() / "long.log", "long.log", 256);
  ASSERT_TRUE(png.ok()) << png.error().message;
  EXPECT_EQ(png_size_of(*png), (PlatformPreviewSize{256, 256}));
}


// Photoshop documents through the renderer: the composite first, the header thumbnail
// when the composite is missing or refused, nothing when neither will do.
TEST(PlatformPreviewTest, PhotoshopDocumentsGiveTheirCompositeElseTheirHeaderThumbnail) {
  // One table covers the choice of source. A case without a size expects a refusal; the others
  // name the expected size and where the picture came from. The specs are built by copying one and
  // changing a field or two, so a change to an earlier spec also reaches its copies.
  testing::TempFolder dir;
  auto black = [](uint16_t, uint32_t, uint32_t) -> uint8_t { return 0; };
  testing::PsdCompositeSpec grey16;
  grey16.width = 1000, grey16.height = 800, grey16.mode = 1, grey16.channels = 1, grey16.depth = 16;
  testing::PsdCompositeSpec large_rle;
  large_rle.width = 4000, large_rle.height = 3000, large_rle.compression = 1;
  // Version 2 is the large document format, PSB, whose sides may pass the 30,000 pixels of a PSD.
  // The composite of this one is not shown, so the result depends on whether a thumbnail is there.
  testing::PsdCompositeSpec wide_psb;
  wide_psb.version = 2, wide_psb.width = 40000, wide_psb.height = 100;
  testing::PsdCompositeSpec wide_psb_thumb = wide_psb;
  wide_psb_thumb.thumbnail_resource = 1036;
  // A compression no reader knows: the composite cannot be shown.
  testing::PsdCompositeSpec unknown_large_thumb;
  unknown_large_thumb.compression = 4, unknown_large_thumb.thumbnail_resource = 1036;
  unknown_large_thumb.thumbnail_jpeg = testing::make_test_jpeg(1000, 500);
  // With its signature altered the resource block no longer counts, so the large thumbnail inside
  // it is not found and the preview fails.
  testing::PsdCompositeSpec unknown_bad_block = unknown_large_thumb;
  unknown_bad_block.resource_signature = "8BIX";
  testing::PsdCompositeSpec unknown_no_thumb;
  unknown_no_thumb.compression = 4;
  testing::PsdCompositeSpec zip_composite;
  // A thumbnail is present as well, so a 64 x 48 result shows that the composite was preferred;
  // the thumbnail would have given 160 x 106.
  zip_composite.compression = 2, zip_composite.thumbnail_resource = 1036;
  testing::PsdCompositeSpec black_composite;
  black_composite.sample = black, black_composite.thumbnail_resource = 1036;
  testing::PsdCompositeSpec small_rgb;  // 64 x 48, smaller than max_px: its own size
  // Saved without "maximise compatibility": a white sheet where the composite goes.
  testing::PsdCompositeSpec no_composite;
  no_composite.sample = [](uint16_t, uint32_t, uint32_t) -> uint8_t { return 255; };
  // The white samples alone do not mark the composite as missing; the file's own statement that it
  // holds no real merged data does, and the thumbnail takes its place.
  no_composite.has_real_merged_data = false, no_composite.thumbnail_resource = 1036;
  testing::PsdCompositeSpec no_composite_large_thumb = no_composite;
  no_composite_large_thumb.thumbnail_jpeg = testing::make_test_jpeg(1000, 500);
  testing::PsdCompositeSpec no_composite_no_thumb = no_composite;
  no_composite_no_thumb.thumbnail_resource = 0;
  testing::PsdCompositeSpec real_composite = small_rgb;
  real_composite.has_real_merged_data = true, real_composite.thumbnail_resource = 1036;
  testing::PsdCompositeSpec rle_with_thumb;
  rle_with_thumb.compression = 1, rle_with_thumb.thumbnail_resource = 1036;

  const auto composite = PreviewSource::composite;
  const auto thumbnail = PreviewSource::header_thumbnail;
  const auto in_place_of_composite = PreviewSource::header_thumbnail_no_composite;
  const struct {
    const char* name;
    testing::PsdCompositeSpec spec;
    const char* file_name;
    std::optional<PlatformPreviewSize> size;  // none: "preview_failed"
    PreviewSource source = PreviewSource::composite;
    size_t cut = 0;  // bytes left off the end of the file
  } cases[] = {
      {"grey 16-bit composite", grey16, "scan.psd", PlatformPreviewSize{640, 512}},
      {"large run-length composite", large_rle, "poster.psd", PlatformPreviewSize{640, 480}},
      {"upper-case extension", small_rgb, "Photo.PSD", PlatformPreviewSize{64, 48}},
      {"40000-wide psb, no thumbnail", wide_psb, "banner.psb", std::nullopt},
      {"40000-wide psb, its thumbnail never enlarged", wide_psb_thumb, "banner.psb", PlatformPreviewSize{160, 106},
       thumbnail},
      {"unknown compression, its large thumbnail shrunk", unknown_large_thumb, "a.psd", PlatformPreviewSize{640, 320},
       thumbnail},
      {"unknown compression, a block without 8BIM", unknown_bad_block, "a.psd", std::nullopt},
      {"unknown compression, no thumbnail", unknown_no_thumb, "a.psd", std::nullopt},
      {"zip composite shown", zip_composite, "a.psd", PlatformPreviewSize{64, 48}, composite},
      // A black picture is what the file holds.
      {"black composite shown", black_composite, "a.psd", PlatformPreviewSize{64, 48}, composite},
      {"saved without a composite: its thumbnail", no_composite, "a.psd", PlatformPreviewSize{160, 106},
       in_place_of_composite},
      {"saved without a composite: a large thumbnail shrunk", no_composite_large_thumb, "a.psb",
       PlatformPreviewSize{640, 320}, in_place_of_composite},
      {"saved without a composite, no thumbnail", no_composite_no_thumb, "a.psd", std::nullopt},
      {"real composite stated", real_composite, "a.psd", PlatformPreviewSize{64, 48}, composite},
      {"composite cut short, thumbnail taken", rle_with_thumb, "a.psd", PlatformPreviewSize{160, 106}, thumbnail, 1},
  };
  for (const auto& c : cases) {
    // The same neutral path is rewritten for each case, so the kind can come only from the file
    // name passed along with it.
    const auto path = dir.path() / "version.bin";
    testing::write_test_psd_composite(path, c.spec);
    // The composite is the last section of the file, so losing one byte leaves its final
    // run-length row incomplete.
    if (c.cut != 0) std::filesystem::resize_file(path, std::filesystem::file_size(path) - c.cut);
    // Both entry points run on the same file, and further down their PNGs must match byte for
    // byte.
    const auto rendered = render_platform_preview_with_source(path, c.file_name, 640);
    const auto png = render_platform_preview(path, c.file_name, 640);
    if (!c.size) {
      ASSERT_FALSE(png.ok()) << c.name;
      EXPECT_EQ(png.error().kind, IoErrorKind::other) << c.name;
      EXPECT_EQ(png.error().message, "preview_failed") << c.name;
      continue;
    }
    ASSERT_TRUE(png.ok()) << c.name << ": " << png.error().message;
    EXPECT_EQ(png_size_of(*png), *c.size) << c.name;
    ASSERT_TRUE(rendered.ok()) << c.name;
    EXPECT_EQ(rendered->png, *png) << c.name;
    // Comparing names rather than enum values makes a failure print readable text.
    EXPECT_EQ(preview_source_name(rendered->source), preview_source_name(c.source)) << c.name;
    if (c.source == in_place_of_composite) {
      // The thumbnail's gradient at its centre, not the white sheet.
      const auto image = decode_png_rgba(*png);
      // Rows are stored top to bottom at four bytes a pixel. For a 160 x 106 picture the centre is
      // (53 * 160 + 80) * 4 = 34,240 bytes in.
      const uint8_t* p = image->pixels.data() + (size_t(image->height / 2) * image->width + image->width / 2) * 4;
      // The margin of 12 allows for JPEG loss and scaling, and is still far from the 255 of a
      // white sheet.
      EXPECT_NEAR(p[0], 135, 12) << c.name;
      EXPECT_NEAR(p[1], 140, 12) << c.name;
      EXPECT_NEAR(p[2], 120, 12) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvo::previews
