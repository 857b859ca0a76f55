// The one parser of server URLs, shared by the drive registry and the WebDAV client.
#include "base/server_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Accepted rows compare the normal form: scheme and host are lower-cased while the path keeps its
// case, a bare host gains "/", and an IPv6 address stays as written, uncompressed.
TEST(ServerUrl, TakesOnlyHttpUrlsWithAHostAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> url;  // as serialised; none when refused
  };
  // In the path a space becomes %20, each byte of a UTF-8 character its own escape and a backslash
  // %5C, yet an existing %20 isn't escaped again. A backslash before the first path slash gets the
  // URL refused instead. Ports run from 1 to 65535 in plain digits: 000080 is refused although its
  // value is 80.
  const std::vector<Case> cases = {
      {"https://dav.example.com/", "https://dav.example.com/"},
      {"https://dav.example.com", "https://dav.example.com/"},
      {"HTTPS://DAV.Example.COM/Remote/Dav/", "https://dav.example.com/Remote/Dav/"},
      {"http://127.0.0.1:8080/dav", "http://127.0.0.1:8080/dav"},
      {"http://[::1]/", "http://[::1]/"},
      {"http://[::1]:8080/x/", "http://[::1]:8080/x/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[0:0:0:0:0:0:0:1]/"},
      {"https://h:1/", "https://h:1/"},
      {"https://h:65535/", "https://h:65535/"},
      {"https://nas_box.local/a%20b/", "https://nas_box.local/a%20b/"},
      {"https://h/a b/caf\xC3\xA9\\x/", "https://h/a%20b/caf%C3%A9%5Cx/"},
      // user information, in any form
      {"https://user:secret@h/", std::nullopt},
      {"https://user@h/", std::nullopt},
      {"https://@h/", std::nullopt},
      {"http://evil.com\\@127.0.0.1/", std::nullopt},
      {"http://127.0.0.1\\@evil.com/", std::nullopt},
      {"http://h\\path/", std::nullopt},
      // ports
      {"https://h:0/", std::nullopt},
      {"https://h:65536/", std::nullopt},
      {"https://h:99999/", std::nullopt},
      {"https://h:000080/", std::nullopt},
      {"https://h:/", std::nullopt},
      {"https://h:+80/", std::nullopt},
      // schemes and hosts
      {"ftp://h/", std::nullopt},
      {"file:///etc/", std::nullopt},
      {"httpx://h/", std::nullopt},
      {"://h/", std::nullopt},
      {"h/", std::nullopt},
      {"https:///x", std::nullopt},
      {"https://h%2Eexample/", std::nullopt},
      {"https://a b/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://[]/", std::nullopt},
      {"https://[::g]/", std::nullopt},
      {"https://[:::::]/", std::nullopt},
      // query, fragment and dot segments
      {"https://h/?a=1", std::nullopt},
      {"https://h/#f", std::nullopt},
      {"https://h/a/../b/", std::nullopt},
      {"https://h/./", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_server_url(c.text);
    // Wrapping the text in an optional lets one comparison catch a wrong refusal, a wrong
    // acceptance and a wrong serialisation.
    EXPECT_EQ(url ? std::optional(url->text()) : std::nullopt, c.url);
  }
}

TEST(ServerUrl, CredentialsTravelOverHttpsOrToThisMachineOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://dav.example.com/", true},
      {"HTTPS://dav.example.com/", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.1.2.3/", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:9/", true},
      {"http://dav.example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://[::2]/", false},
      {"http://0x7f000001/", false},
      // what the parser refuses is never secure, whatever it names
      {"http://evil.com\\@127.0.0.1/", false},
      {"http://user:pw@127.0.0.1/", false},
      {"http://127.0.0.1:99999/", false},
      {"https://h:0/", false},
      {"ftp://127.0.0.1/", false},
      {"", false},
  };
  for (const auto& [text, secure] : cases) {
    SCOPED_TRACE(text);
    // The call takes raw text, not a parsed URL, so false can mean plain http to a remote host or
    // text the parser refuses.
    EXPECT_EQ(server_url_is_secure(text), secure);
  }
}

}  // namespace
}  // namespace kelvo
