// Properties of one listing response: element text, sizes and times.
#include "webdav/multistatus_props.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvo::webdav {
namespace {

// Checks, through tables of inputs and expected results, how a property is read in steps:
// xml_find_prefixed_element cuts out, decodes and trims an element's text, then
// parse_dav_content_length and parse_dav_time turn such text into a number or a time. The three
// tests share no state and call their functions directly, so trimming is tested apart from number
// parsing. An empty optional means that the property is absent or unusable.
TEST(MultistatusPropsTest, ElementText) {
  struct Case {
    std::string response;
    std::optional<std::string> text;
  };
  // The first ">" after the name ends the opening tag, even in "<d:getetag/>", and the text then
  // runs to the next closing tag of that name. That is why the self-closing case followed by a
  // second element yields "<x/><d:getetag>v".
  const std::vector<Case> cases = {
      {"<d:getetag>\"a\"</d:getetag>", "\"a\""},
      {"<D:GetEtag> \"A b\" </D:getetag>", "\"A b\""},  // case kept in the text
      {"<lp1:getetag x=\"1\">v</g0:getetag>", "v"},      // closing prefix may differ
      {"<g0:getetag>v</g0:getetag>", "v"},
      {"<getetag>v</getetag>", std::nullopt},            // default namespace: not found
      {"<ns0:getetag>v</ns0:getetag>", std::nullopt},
      {"<d:getetag/>", std::nullopt},                    // self-closing, nothing later
      {"<d:getetag/><x/><d:getetag>v</d:getetag>", "<x/><d:getetag>v"},
      {"<d:getetag>v", std::nullopt},
      {"<d:getetag", std::nullopt},
      // references and CDATA are resolved before trimming; one that does not decode
      // gives no property
      {"<d:getetag>&amp;</d:getetag>", "&"},
      {"<d:getetag>\"a&lt;&gt;&quot;&apos;\"</d:getetag>", "\"a<>\"'\""},
      {"<d:getetag><![CDATA[ \"x&amp;<y>\" ]]></d:getetag>", "\"x&amp;<y>\""},
      {"<d:getetag>&#32;v&#x20;</d:getetag>", "v"},
      {"<d:getetag>&#0;</d:getetag>", std::nullopt},
      {"<d:getetag>&bogus;</d:getetag>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    EXPECT_EQ(xml_find_prefixed_element(c.response, "getetag"), c.text);
  }
}

// The whole text has to be one signed decimal that fits int64_t: 9223372036854775807 is accepted,
// one more gives nothing instead of wrapping. A leading space is refused here, while the time
// parser accepts one.
TEST(MultistatusPropsTest, ContentLength) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"12 KB", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"1.5", std::nullopt},
      {" 12", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_dav_content_length(text), value);
  }
}

TEST(MultistatusPropsTest, ModificationTime) {
  constexpr int64_t kStamp = 1709634030;  // 2024-03-05 10:20:30 UTC
  // Offsets are subtracted to reach UTC: 11:20:30 +0100 and 05:20:30 EST both mean 10:20:30, and
  // -00:30 adds 1800 seconds. Missing seconds count as zero, hence kStamp - 30, and fractions are
  // cut off, so .999 does not round up.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"Tue, 05 Mar 2024 10:20:30 GMT", kStamp},
      {" Tue, 5 Mar 2024 10:20:30 GMT ", kStamp},
      {"05 Mar 2024 10:20:30 GMT", kStamp},
      {"Tue, 05 mar 2024 11:20:30 +0100", kStamp},
      {"Tue, 05 Mar 2024 05:20:30 EST", kStamp},
      {"Tue, 05 Mar 2024 10:20 UT", kStamp - 30},
      {"Tue, 05 Mar 24 10:20:30 GMT", kStamp},
      {"2024-03-05T10:20:30Z", kStamp},
      {"2024-03-05t10:20:30.5z", kStamp},  // half a second dropped
      {"2024-03-05 19:20:30+09:00", kStamp},
      {"2024-03-05T10:20:30.999-00:30", kStamp + 1800},
      {"1969-12-31T23:59:59Z", -1},
      {"1970-01-01T00:00:00Z", 0},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Thu, 30 Feb 2024 00:00:00 GMT", std::nullopt},
      {"Tue, 05 Mar 2024 24:00:00 GMT", std::nullopt},
      {"2024-03-05T10:20:30", std::nullopt},  // no offset
      {"2024-03-05", std::nullopt},
      {"Tuesday, 05-Mar-24 10:20:30 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_dav_time(text), value);
  }
}

}  // namespace
}  // namespace kelvo::webdav
