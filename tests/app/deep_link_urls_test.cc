// Which launch arguments carry a deep link.
#include <gtest/gtest.h>

#include "app/deep_link_urls.h"

namespace kelvo {
namespace {

TEST(DeepLinkArgs, ExactlyOneUrlOfOurSchemes) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {{"kelvon", "kelvo://auth/callback?code=1"}, "kelvo://auth/callback?code=1"},
      {{"kelvon", "kelvo-mas://open"}, "kelvo-mas://open"},
      {{"kelvon", "KELVO://Open"}, "kelvo://Open"},
      {{"kelvon", " kelvo://open\n"}, "kelvo://open"},
      {{"kelvon", "kelvo:"}, "kelvo:"},
      {{"kelvon", "https://example.com"}, std::nullopt},
      {{"kelvon", "kelvox://open"}, std::nullopt},
      {{"kelvon", "kelvo"}, std::nullopt},
      {{"kelvon", "/home/a/kelvo://x"}, std::nullopt},
      {{"kelvon", "kelvo://a", "kelvo://b"}, std::nullopt},
      {{"kelvon", "--hidden", "kelvo://a"}, std::nullopt},
      {{"kelvon"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deep_link_from_args(c.args), c.url) << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

TEST(DeepLinkArgs, UrlTextKeepsAllButTheSchemeAsItIs) {
  EXPECT_EQ(url_text("Https://Example.COM/A?b=C"), "https://Example.COM/A?b=C");
  EXPECT_EQ(url_text("kel\tvo://a\r\nb"), "kelvo://ab");
  EXPECT_EQ(url_text("a+b-c.d:x"), "a+b-c.d:x");
  EXPECT_EQ(url_text("1abc:x"), std::nullopt);
  EXPECT_EQ(url_text("ab c:x"), std::nullopt);
  EXPECT_EQ(url_text(""), std::nullopt);
  EXPECT_EQ(url_scheme("kelvo-mas://x"), "kelvo-mas");
}

}  // namespace
}  // namespace kelvo
