// SipHash-1-3 against published vectors and independently computed values.
#include "base/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::history {
namespace {

// The reference vectors' layout (key bytes 00..0f, message bytes 00..n-1) with the
// SipHash-1-3 outputs published with Rust's SipHasher13, read as little-endian words.
TEST(Siphash13, MatchesTheKeyedReferenceVectorsForEveryTailLength) {
  const uint64_t want[] = {
      0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL, 0x8bf80ab8e7ddf7fbULL,
      0xcf75576088d38328ULL, 0xdef9d52f49533b67ULL, 0xc50d2b50c59f22a7ULL, 0xd3927d989bb11140ULL,
      0x369095118d299a8eULL, 0x25a48eb36c063de4ULL, 0x79de85ee92ff097fULL, 0x70c118c1f94dc352ULL,
      0x78a384b157b4d9a2ULL, 0x306f760c1229ffa7ULL, 0x605aa111c0f95d34ULL, 0xd320d86d2a519956ULL,
      0xcc4fdd1a7d908b66ULL,
  };
  const uint64_t k0 = 0x0706050403020100ULL;
  const uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string message;
  for (size_t n = 0; n < std::size(want); ++n) {
    EXPECT_EQ(siphash13(message, k0, k1), want[n]) << "length " << n;
    message.push_back(char(n));
  }
  for (size_t n = message.size(); n < 63; ++n) message.push_back(char(n));
  EXPECT_EQ(siphash13(message, k0, k1), 0x9d199062b7bbb3a8ULL);
}

// Zero-key values: CPython's siphash13 string hash with PYTHONHASHSEED=0, and the item
// ids of the WebDAV listing ("/abc" and "Docs/abc", each with its 0xFF terminator).
TEST(Siphash13, MatchesIndependentZeroKeyValues) {
  const std::pair<std::string, uint64_t> cases[] = {
      {"siphash", 0x8264ceeccb16bcbeULL},
      {"digest-sip_hash", 0xce31007e34130c0aULL},
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08", 9), 0x75927f9d95124362ULL},
      {"/abc\xFF", 0x576f1de488162172ULL},
      {"Docs/abc\xFF", 0x3c15d0499baeeee9ULL},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(siphash13(bytes), want) << bytes;
}

TEST(Siphash13Texts, TerminatesEachTextWithFF) {
  EXPECT_EQ(siphash13_texts({"/abc"}), 0x576f1de488162172ULL);
  EXPECT_EQ(siphash13_texts({"drive_local_1", "Docs/report.psd"}), 0x94ecc2c38939e1deULL);
  // The terminator keeps the boundary: ("ab", "c") and ("a", "bc") differ.
  EXPECT_NE(siphash13_texts({"ab", "c"}), siphash13_texts({"a", "bc"}));
}

}  // namespace
}  // namespace kelvo::history
