// The loopback rule shared by the WebDAV and account-hub address checks.
#include "base/loopback_host.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(LoopbackHost, AcceptsThisMachineOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"127.0.0.1.", true},
      {"::1", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"", false},
      {"[]", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      {"127.1", false},          // only the dotted-quad form is an address
      {"127.0.0.1:8080", false}, // the port is not part of the host
      {"[::1]:8080", false},
      {"::", false},
      {"::2", false},
      {"::ffff:127.0.0.1", false},
      {"[127.0.0.1]", false},
      {"localhost.localdomain", false},
      {"notlocalhost", false},
      {"localhost..", false},
      {"example.com", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(is_loopback_host(host), loopback) << host;
  }
}

}  // namespace
}  // namespace kelvo
