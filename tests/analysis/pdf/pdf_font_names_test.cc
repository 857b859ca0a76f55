// Font names read from PDF and Illustrator documents: drawn by Cairo, rewritten by
// qpdf, and font dictionaries built by hand.
#include "analysis/pdf/pdf_font_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "analysis/document_font_names.h"
#include "support/pdf_test_document.h"

namespace kelvo {
namespace {

using Names = std::vector<std::string>;
using testing::PdfObjectStreams;

// Two DejaVu faces (TrueType) and Noto Sans CJK (CFF, written as a CID font), with
// Korean text for the last.
const std::string& cairo_poster() {
  // Built on the first call and then shared by the tests, which must work on copies when they
  // damage or extend it.
  static const std::string bytes = testing::cairo_pdf_document(
      {.font_files = {testing::kDejaVuSansFile, testing::kDejaVuSansBoldFile, testing::kNotoSansCjkFile},
       .pages = {{{"DejaVu Sans", "Spring collection"}, {"DejaVu Sans Bold", "Headline"}},
                 {{"Noto Sans CJK KR", "봄 컬렉션 포스터"}}}});
  return bytes;
}
// In byte order, as the extractor returns them. The tests compare whole lists, so both order and
// repeats matter.
const Names kPosterFonts = {"DejaVuSans", "DejaVuSans-Bold", "NotoSansCJKkr-Regular"};

TEST(PdfFontNames, ACairoDocumentItsIllustratorCopyAndItsObjectStreamCopyGiveTheSameNames) {
  ASSERT_FALSE(cairo_poster().empty());
  // Cairo embeds subsets: every BaseFont carries a subset prefix.
  ASSERT_NE(cairo_poster().find("+DejaVuSans-Bold"), std::string::npos);
  // With the font dictionaries inside compressed object streams, a search of the raw bytes finds
  // no name; the streams must be unpacked first. The checks below make sure that this copy really
  // puts the reader to that test.
  const std::string packed = testing::rewritten_pdf(cairo_poster(), PdfObjectStreams::kGenerate);
  ASSERT_NE(packed.find("/ObjStm"), std::string::npos);
  ASSERT_EQ(packed.find("DejaVuSans-Bold"), std::string::npos) << "the font dictionaries lie in compressed streams";
  // The extension is matched without regard to case, and under an unknown one the document is
  // known by its first bytes.
  const struct {
    const char* what;
    std::string bytes;
    const char* file_name;
  } cases[] = {
      {"Cairo's PDF", cairo_poster(), "poster.pdf"},
      {"the same bytes as an Illustrator file", cairo_poster(), "poster.ai"},
      {"a PDF under another name, by its signature", cairo_poster(), "~poster.tmp"},
      {"rewritten by qpdf", testing::rewritten_pdf(cairo_poster(), PdfObjectStreams::kNone), "poster.pdf"},
      {"its objects in object streams", packed, "poster.AI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analysis::extract_document_font_names(c.bytes, c.file_name), kPosterFonts) << c.what;
  }
}

// A hand-built font dictionary table: what the page's font resources hold, what is read.
struct FontCase {
  const char* what;
  // Fills the page's font resources. It runs once for each way of writing the document, so it must
  // create its objects in the QPDF it is given and keep none between runs.
  std::function<void(QPDF&, QPDFObjectHandle&)> add_fonts;
  Names expected;
};

// Parsed without a document, so the text can't hold references such as "2 0 R"; those are added
// with replaceKey or parsed with the document passed in.
QPDFObjectHandle dictionary(const char* text) { return QPDFObjectHandle::parse(text); }

Names first_font_numbers(int count) {
  Names names;
  for (int i = 0; i < count; ++i) {
    // Wide enough for any int: "Font", up to 11 characters for the number and the closing NUL make
    // 16.
    char name[16];
    std::snprintf(name, sizeof name, "Font%03d", i);
    names.push_back(name);
  }
  return names;
}

TEST(PdfFontNames, HandBuiltFontDictionaries) {
  const FontCase cases[] = {
      {"a Type0 font and its CID font, both subsets",
       [](QPDF& pdf, QPDFObjectHandle& fonts) {
         // Both dictionaries give a name. The prefix before the plus sign goes, but "-Identity-H"
         // is part of the name and stays.
         QPDFObjectHandle cid = pdf.makeIndirectObject(
             dictionary("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /ABCDEF+MyFont >>"));
         QPDFObjectHandle type0 = pdf.makeIndirectObject(dictionary(
             "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+MyFont-Identity-H /Encoding /Identity-H >>"));
         type0.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray({cid}));
         fonts.replaceKey("/F1", type0);
       },
       {"MyFont", "MyFont-Identity-H"}},
      {"DescendantFonts naming the font itself, as an array and as a dictionary",
       [](QPDF& pdf, QPDFObjectHandle& fonts) {
         // It must be a numbered object, since only a reference lets a dictionary contain itself.
         QPDFObjectHandle loop = pdf.makeIndirectObject(dictionary("<< /Type /Font /BaseFont /Loop >>"));
         // Followed without memory of what was read, 64 entries eight deep never end.
         loop.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>(64, loop)));
         QPDFObjectHandle self = pdf.makeIndirectObject(dictionary("<< /Type /Font /BaseFont /Self >>"));
         self.replaceKey("/DescendantFonts", self);
         fonts.replaceKey("/F1", loop);
         fonts.replaceKey("/F2", self);
       },
       {"Loop", "Self"}},
      {"two fonts each the other's descendant",
       [](QPDF& pdf, QPDFObjectHandle& fonts) {
         // Only the first font is in the page's resources and each leads back to the other, yet
         // both names come out once.
         QPDFObjectHandle a = pdf.makeIndirectObject(dictionary("<< /Type /Font /BaseFont /Alpha >>"));
         QPDFObjectHandle b = pdf.makeIndirectObject(dictionary("<< /Type /Font /BaseFont /Beta >>"));
         a.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray({b}));
         b.replaceKey("/DescendantFonts", a);
         fonts.replaceKey("/F1", a);
       },
       {"Alpha", "Beta"}},
      {"no /Type: its own BaseFont is not a font's, its descendants are still read",
       [](QPDF& pdf, QPDFObjectHandle& fonts) {
         // The child is written straight into the array and is still read, because descendants are
         // followed from the object that holds them. The dictionary of another type and the number
         // 7 are passed over.
         fonts.replaceKey("/F1", pdf.makeIndirectObject(dictionary(
                                     "<< /BaseFont /NotAFont /DescendantFonts [ << /Type /Font /BaseFont "
                                     "/ABCDEF+Child >> << /Type /XObject /BaseFont /Other >> 7 ] >>")));
       },
       {"Child"}},
      {"a chain of twelve descendants, deeper than one walk follows",
       [](QPDF& pdf, QPDFObjectHandle& fonts) {
         QPDFObjectHandle next = QPDFObjectHandle::newNull();
         std::vector<QPDFObjectHandle> chain;
         // The objects are created first and linked afterwards, since each link needs the next
         // object to exist. The names beyond the depth of one walk are still expected, because
         // every link is a numbered object and is looked at in its own right. Byte order puts
         // "Level10" before "Level2".
         for (int i = 1; i <= 12; ++i) {
           chain.push_back(pdf.makeIndirectObject(
               dictionary(("<< /Type /Font /BaseFont /Level" + std::to_string(i) + " >>").c_str())));
         }
         // Written as i + 1 < size so that the last object gets no descendant.
         for (size_t i = 0; i + 1 < chain.size(); ++i) {
           chain[i].replaceKey("/DescendantFonts", QPDFObjectHandle::newArray({chain[i + 1]}));
         }
         fonts.replaceKey("/F1", chain.front());
       },
       {"Level1", "Level10", "Level11", "Level12", "Level2", "Level3", "Level4", "Level5", "Level6", "Level7",
        "Level8", "Level9"}},
      {"BaseFont as a string, as a reference, escaped, with a style suffix; too short; dangling",
       [](QPDF& pdf, QPDFObjectHandle& fonts) {
         const auto font = [&](const char* text) { return pdf.makeIndirectObject(dictionary(text)); };
         // The blanks around the string and the style after the comma both go, leaving "Arial".
         fonts.replaceKey("/F1", font("<< /Type /Font /BaseFont (  Arial,Bold ) >>"));
         // The name is an object of its own and the font only refers to it; the escaped space must
         // come out as a space.
         QPDFObjectHandle name = pdf.makeIndirectObject(QPDFObjectHandle::newName("/ABCDEF+Minion#20Pro"));
         QPDFObjectHandle by_reference = font("<< /Type /Font >>");
         by_reference.replaceKey("/BaseFont", name);
         fonts.replaceKey("/F2", by_reference);
         // A name of one character is too short to be kept.
         fonts.replaceKey("/F3", font("<< /Type /Font /BaseFont /X >>"));
         // The PDF reads \351 as the octal byte 0xE9, which is not valid UTF-8 by itself, so the
         // replacement character stands in its place.
         fonts.replaceKey("/F4", font("<< /Type /Font /BaseFont (Caf\\351) >>"));
         // The document is passed in so that "99 0 R" can be parsed. There is no object 99, so the
         // reference leads to null and gives no name.
         fonts.replaceKey("/F5", pdf.makeIndirectObject(QPDFObjectHandle::parse(
                                     &pdf, "<< /Type /Font /BaseFont 99 0 R >>")));
         // Only numbered objects are looked at, not a dictionary written inside another.
         fonts.replaceKey("/F6", dictionary("<< /Type /Font /BaseFont /Inline >>"));
       },
       {"Arial", "Caf\xEF\xBF\xBD", "Minion Pro"}},
      {"more fonts than are kept: the first found",
       [](QPDF& pdf, QPDFObjectHandle& fonts) {
         // Of the 300 fonts the first 256 are kept, Font000 to Font255. The key for font 7 is
         // "/Font007", taken from the last name of a list of eight.
         for (int i = 0; i < 300; ++i) {
           char text[64];
           std::snprintf(text, sizeof text, "<< /Type /Font /BaseFont /Font%03d >>", i);
           // Keys are written in byte order: padded, they are written in number order.
           fonts.replaceKey("/" + first_font_numbers(i + 1).back(), pdf.makeIndirectObject(dictionary(text)));
         }
       },
       first_font_numbers(256)},
  };
  for (const FontCase& c : cases) {
    // The second pass puts the same dictionaries into object streams, and the names must not
    // depend on that.
    for (PdfObjectStreams streams : {PdfObjectStreams::kNone, PdfObjectStreams::kGenerate}) {
      const std::string pdf = testing::pdf_with_fonts(c.add_fonts, streams);
      EXPECT_EQ(analysis::pdf_font_names(pdf), c.expected) << c.what;
    }
  }
}

// A document written by hand, its objects numbered from 1 and no cross-reference
// table (qpdf finds the objects by their headers).
std::string raw_pdf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  // Object numbers follow the list from 1, and the trailer names object 1 as the root, so the
  // catalog must come first in the list.
  for (size_t i = 0; i < objects.size(); ++i) pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  return pdf + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

TEST(PdfFontNames, NamesWrittenAsWritersMayWriteThem) {
  // In a PDF name "#6f" stands for "o" and "#61" for "a", so the first case spells Font and
  // BaseFont. In the second, object 2 is the bare name /Font that the font's Type refers to. The
  // last stream's Length of 12 covers "endobj BT ET" exactly, so the word inside it must not end
  // the object.
  const struct {
    const char* what;
    std::string pdf;
    Names expected;
  } cases[] = {
      {"keys and values with escaped letters",
       raw_pdf({"<< /Type /Catalog >>", "<< /Type /F#6fnt /B#61seFont /ABCDEF+Escaped#20Name >>"}),
       {"Escaped Name"}},
      {"a Type given by reference, no spaces between tokens",
       raw_pdf({"<< /Type /Catalog >>", "/Font", "<</Type 2 0 R/BaseFont/ByReference>>"}), {"ByReference"}},
      {"a font dictionary as a stream's",
       raw_pdf({"<< /Type /Catalog >>", "<< /Type /Font /BaseFont /OnAStream /Length 4 >>\nstream\nabcd\nendstream"}),
       {"OnAStream"}},
      {"a font after a stream whose data holds the word endobj",
       raw_pdf({"<< /Type /Catalog >>", "<< /Length 12 >>\nstream\nendobj BT ET\nendstream",
                "<< /Type /Font /BaseFont /AfterStream >>"}),
       {"AfterStream"}},
  };
  for (const auto& c : cases) EXPECT_EQ(analysis::pdf_font_names(c.pdf), c.expected) << c.what;
}

TEST(PdfFontNames, SubsetPrefixesAndStyleSuffixes) {
  // Removing a prefix and cutting a style exclude each other: "Arial,Bold" loses its style, but
  // "ABCDEF+Arial,Bold" loses only the prefix. Five letters make no prefix, nor does a hyphen in
  // place of the plus sign, and a prefix with nothing after it stays whole.
  const struct {
    const char* raw;
    const char* name;
  } cases[] = {
      {"ABCDEF+Arial-BoldMT", "Arial-BoldMT"}, {"Arial,Bold", "Arial"},   {"ABCDEF+Arial,Bold", "Arial,Bold"},
      {"KQHRKB+DejaVuSans", "DejaVuSans"},     {"QWERTZ+Arial", "Arial"},  {" abc123+Futura ", "Futura"},
      {"qwertz+Arial", "qwertz+Arial"},        {"ABCDEF+", "ABCDEF+"},     {"ABCDE+Arial", "ABCDE+Arial"},
      {"ABCDEF-Arial,Bold", "ABCDEF-Arial"},   {"  Helvetica , Oblique", "Helvetica"}, {",Bold", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(analysis::normalize_pdf_font_name(c.raw), c.name) << c.raw;
}

TEST(PdfFontNames, ADocumentLargerThanTheWorkingBytesKeepsTheFontsOfItsFirstPart) {
  // 9 MiB: the poster's objects first, then a filler stream, the cross-reference table
  // and the trailer past the 8 MiB that are read.
  const std::string large = testing::pdf_with_trailing_filler(cairo_poster(), 9 * 1024 * 1024);
  ASSERT_GT(large.size(), 9u * 1024 * 1024);
  // rfind takes the last mention of the font, so all its mentions lie within the part that is
  // read.
  ASSERT_LT(large.rfind("DejaVuSans-Bold"), analysis::kFontScanPrefixBytes);
  ASSERT_GT(large.find("trailer"), analysis::kFontScanPrefixBytes);
  EXPECT_EQ(analysis::extract_document_font_names(large, "poster.pdf"), kPosterFonts);
}

// Cairo writes the fonts at the end: behind large pictures they lie past the leading
// bytes, and are read wherever they are.
TEST(PdfFontNames, FontsAfterTheFirstEightMibAreRead) {
  const std::string large = testing::pdf_with_leading_filler(cairo_poster(), 9 * 1024 * 1024);
  // find takes the first mention, so no earlier copy of the name could be picked up from the
  // leading bytes.
  ASSERT_GT(large.find("DejaVuSans-Bold"), analysis::kFontScanPrefixBytes);
  EXPECT_EQ(analysis::pdf_font_names(large), kPosterFonts);
  EXPECT_EQ(analysis::extract_document_font_names(large, "poster.pdf"), kPosterFonts);
  EXPECT_EQ(analysis::extract_document_font_names(large, "poster.ai"), kPosterFonts);
}

TEST(PdfFontNames, DamagedDocumentsGiveFewerNamesNeverAFault) {
  const std::string& pdf = cairo_poster();
  // Cut anywhere: whatever is read is among the document's names.
  for (size_t cut = 0; cut < pdf.size(); cut += 997) {
    for (const std::string& name : analysis::pdf_font_names(pdf.substr(0, cut))) {
      EXPECT_NE(std::find(kPosterFonts.begin(), kPosterFonts.end(), name), kPosterFonts.end()) << cut;
    }
  }
  // The fixed seed gives the same damage on every run, so a crash can be repeated. The names are
  // not compared, since a changed byte may lie inside one of them.
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    std::string flipped = pdf;
    for (int i = 0; i < 8; ++i) flipped[rng() % flipped.size()] = static_cast<char>(rng());
    (void)analysis::pdf_font_names(flipped);
  }
  EXPECT_EQ(analysis::extract_document_font_names("%PDF-1.7 nothing else", "a.pdf"), Names{});
  EXPECT_EQ(analysis::extract_document_font_names("", "a.ai"), Names{});
}

}  // namespace
}  // namespace kelvo
