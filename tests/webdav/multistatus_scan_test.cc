// The listing parser's word finder against the standard library's search: every
// start and end over texts where the word's first and last bytes come often, across
// the sixteen-byte blocks the finder sifts at once.
#include "webdav/multistatus_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvo::webdav {
namespace {

// The first place at or after `from` where `word` lies wholly before `end`, as the
// standard library finds it.
size_t expected_place(std::string_view text, std::string_view word, size_t from, size_t end) {
  const std::string_view within = text.substr(0, std::min(end, text.size()));
  return from > within.size() ? std::string_view::npos : within.find(word, from);
}

TEST(MultistatusScanTest, FindWordFindsWhatTheStandardSearchFindsWithinTheRange) {
  const std::string texts[] = {
      "",
      "response>",
      "responseresponse>response",
      "<D:response><d:href>/a</d:href></D:response>\n<response>rrrreeeeresponsresponse></response>",
      std::string(40, 'r') + "response" + std::string(40, 'e') + "respons" + "response>",
      "re" + std::string(15, 'x') + "response>" + std::string(7, 'e') + "responserespons",
  };
  for (const std::string_view word : {"response>", "response", "re", "ee", "</d:response>"}) {
    for (const std::string& text : texts) {
      for (size_t end = 0; end <= text.size() + 1; ++end) {
        for (size_t from = 0; from <= text.size() + 1; ++from) {
          EXPECT_EQ(find_word(text, word, from, end), expected_place(text, word, from, end))
              << "word " << word << " text " << text << " from " << from << " end " << end;
        }
      }
    }
  }
}

TEST(MultistatusScanTest, FindWordCiFindsWhatASearchOfTheLowerCasedTextFinds) {
  // Letters in both cases, and the bytes that differ from a letter only in 0x20
  // ("(" from "H", "F" from "f") that the sifting must not take for it.
  const std::string texts[] = {
      "",
      "href",
      "<D:HREF>/a</D:Href><d:hReF>(REF(ref" + std::string(17, 'h') + "hreF",
      std::string(30, 'H') + "HRE" + "(ref" + "hre" + "\x06" + "href" + std::string(9, 'f') + "HrEfhref",
      "h" + std::string(15, 'x') + "HREF" + std::string(16, 'F') + "<lp1:href",
  };
  for (const std::string_view word : {"href", "hf", "response"}) {
    for (const std::string& text : texts) {
      std::string lower = text;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      for (size_t end = 0; end <= text.size() + 1; ++end) {
        for (size_t from = 0; from <= text.size() + 1; ++from) {
          EXPECT_EQ(find_word_ci(text, word, from, end), expected_place(lower, word, from, end))
              << "word " << word << " text " << text << " from " << from << " end " << end;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::webdav
