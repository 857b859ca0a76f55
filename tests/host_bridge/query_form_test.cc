// The query form of the bridge's GET routes and the shadow upload.
#include "host_bridge/query_form.h"

#include <gtest/gtest.h>

#include "host_bridge/bridge_requests.h"

namespace kelvo {
namespace {

// Checks the form in two layers: the parser, which splits and decodes the raw query, and the typed
// queries built from it, which enforce required keys, single use and number ranges. Decoding does
// not fail on odd input, so refusals come from the typed layer.
TEST(QueryForm, DecodesEscapesPlusAndInvalidBytes) {
  struct Case {
    std::string query;
    std::optional<std::string> value;
  };
  // %FF is not valid UTF-8 and becomes U+FFFD, while a broken escape such as %zz stays as written.
  // Keys are decoded too, so %6B matches k.
  const std::vector<Case> cases = {
      {"k=a+b", "a b"},
      {"k=a%20b", "a b"},
      {"k=%ED%95%9C", "\xED\x95\x9C"},
      {"k=%FF", "\xEF\xBF\xBD"},
      {"k=%zz", "%zz"},
      {"k=50%", "50%"},
      {"k=", ""},
      {"k", ""},
      {"other=1", std::nullopt},
      {"&&k=v&&", "v"},
      {"%6B=v", "v"},
  };
  for (const Case& c : cases) {
    auto value = QueryForm::parse(c.query).text("k");
    ASSERT_TRUE(value.ok()) << c.query;
    // An absent key is a success without a value, which differs from the empty text that "k" and
    // "k=" give.
    EXPECT_EQ(*value, c.value) << c.query;
  }
}

TEST(QueryForm, ADeclaredKeyTwiceIsRefusedAnUndeclaredOneIsIgnored) {
  // Here driveId is repeated, which fails even though both required keys are present. The repeated
  // x below is not a key this query knows.
  EXPECT_FALSE(ShadowUploadQuery::from_form(QueryForm::parse("driveId=a&fileName=b&driveId=c")).ok());
  EXPECT_TRUE(ShadowUploadQuery::from_form(QueryForm::parse("driveId=a&fileName=b&x=1&x=2")).ok());
  EXPECT_FALSE(ShadowUploadQuery::from_form(QueryForm::parse("fileName=b")).ok());
}

TEST(QueryForm, NumbersTakeAPlusAndRefuseEverythingElse) {
  struct Case {
    std::string query;
    bool ok;
    std::optional<uint32_t> value;
  };
  // %2B5 decodes to +5 and reads as 5, but a bare plus decodes to a space and is refused.
  // 4294967295 is the top of uint32_t, and one more is refused instead of wrapping to 0. No key at
  // all leaves the limit unset.
  const std::vector<Case> cases = {
      {"limit=5", true, 5u},       {"limit=%2B5", true, 5u},      {"limit=4294967295", true, 4294967295u},
      {"limit=4294967296", false, {}}, {"limit=-1", false, {}},   {"limit=5e3", false, {}},
      {"limit=", false, {}},       {"limit=+", false, {}},        {"", true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto q = LocalHistoryQuery::from_form(QueryForm::parse(c.query));
    EXPECT_EQ(q.ok(), c.ok) << c.query;
    if (q.ok()) {
      EXPECT_EQ(q->limit, c.value) << c.query;
    }
  }
}

}  // namespace
}  // namespace kelvo
