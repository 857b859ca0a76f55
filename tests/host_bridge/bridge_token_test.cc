// The bridge token: made, kept through the discovery file, read from the header and
// compared.
#include "host_bridge/bridge_token.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

using testing::TempFolder;

// Checks a token from its making to its comparison: new_bridge_token makes one, kept_bridge_token
// pulls one out of JSON text, choose_bridge_token takes the one in a file or falls back to
// another, and bridge_token_accepted compares one with what a request carries. Only the file test
// touches the disk, inside a temporary folder; the others work on strings in memory. The tests
// share no state, so they can run in any order.
bool url_safe(const std::string& token) {
  for (char c : token) {
    // The cast matters because isalnum is undefined for negative values, which a byte above 0x7F
    // becomes where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

TEST(BridgeToken, ANewTokenIsThirtyTwoUrlSafeCharactersAndNeverRepeats) {
  const std::string a = new_bridge_token();
  const std::string b = new_bridge_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(url_safe(a)) << a;
  EXPECT_NE(a, b);
}

TEST(BridgeToken, AKeptTokenIsTheFilesStringCutOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::optional<std::string> kept;
  };
  const std::string ascii600(600, 'a');
  // 511 ASCII bytes then a two-byte letter: the 512-byte cut would split it.
  const std::string split = std::string(511, 'b') + "\xC3\xA9" + "tail";
  // Surrounding blanks are kept as they stand, but a string of blanks alone counts as no token. A
  // wrong type, a missing key, a top-level array and text that does not parse also give nullopt.
  // In the last row the lone 0xFF byte is not valid UTF-8.
  const std::vector<Case> cases = {
      {R"({"port":1,"token":"abc"})", "abc"},
      {R"({"token":"  spaced  "})", "  spaced  "},
      {"{\"token\":\"" + ascii600 + "\"}", std::string(512, 'a')},
      {"{\"token\":\"" + split + "\"}", std::string(511, 'b')},
      {R"({"token":"   "})", std::nullopt},
      {R"({"token":""})", std::nullopt},
      {R"({"token":5})", std::nullopt},
      {R"({"token":null})", std::nullopt},
      {R"({"port":5})", std::nullopt},
      {R"(["token"])", std::nullopt},
      {"not json", std::nullopt},
      {"{\"token\":\"\xFF\"}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_bridge_token(c.text), c.kept) << c.text.substr(0, 40);
}

TEST(BridgeToken, OnlyThisUsersPrivateRegularFileWithinTheCapKeepsItsToken) {
  TempFolder dir;
  const auto file = dir.path() / "host_bridge.json";
  // Removing the old file first gives each case a new one, and the explicit chmod sets the mode
  // whatever the umask is.
  auto write = [&](const std::string& text, mode_t mode) {
    std::filesystem::remove(file);
    testing::put(file, text);
    ::chmod(file.c_str(), mode);
  };
  // Exactly 65 536 bytes is read; one more is not.
  std::string padded = R"({"token":"keep-me","pad":")";
  const std::string tail = "\"}";
  // The prefix is 26 bytes and the tail 2, so 65 508 filler bytes bring the file to 65 536.
  std::string at_cap = padded + std::string(kDiscoveryFileReadCap - padded.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_cap.size(), kDiscoveryFileReadCap);
  write(at_cap, 0600);
  EXPECT_EQ(choose_bridge_token(file), "keep-me");
  // One more filler byte leaves the JSON valid, so size alone causes the refusal.
  write(padded + std::string(kDiscoveryFileReadCap + 1 - padded.size() - tail.size(), 'x') + tail, 0600);
  EXPECT_NE(choose_bridge_token(file), "keep-me");

  write(R"({"token":"keep-me"})", 0600);
  EXPECT_EQ(choose_bridge_token(file), "keep-me");
  // This mode and the next each add a single read bit to 0600 while the text stays the same.
  write(R"({"token":"keep-me"})", 0640);
  EXPECT_NE(choose_bridge_token(file), "keep-me") << "group-readable";
  write(R"({"token":"keep-me"})", 0604);
  EXPECT_NE(choose_bridge_token(file), "keep-me") << "readable by others";

  // A link in the file's place is never followed.
  const auto elsewhere = dir.path() / "elsewhere.json";
  testing::put(elsewhere, R"({"token":"keep-me"})");
  ::chmod(elsewhere.c_str(), 0600);
  std::filesystem::remove(file);
  // The link's target is itself private and holds a good token, so only the link can be the reason
  // for refusing it.
  std::filesystem::create_symlink(elsewhere, file);
  EXPECT_NE(choose_bridge_token(file), "keep-me");

  std::filesystem::remove(file);
  // With no file there is nothing to keep, and a full-length token still comes back.
  const std::string fresh = choose_bridge_token(file);
  EXPECT_EQ(fresh.size(), 32u);
}

TEST(BridgeToken, TheBearerHeaderTable) {
  const std::string token = "Abc-123_xyz";
  struct Case {
    std::optional<std::string> header;
    // An absent value lets the header decide; an empty string counts as present and fails.
    std::optional<std::string> own;
    bool accepted;
  };
  const std::string long_token(8193, 'a');
  // The scheme must be exactly "Bearer" and a space; further spaces around the token are dropped,
  // but a tab is not accepted as the separator. In the last row the 11-byte token is padded with
  // 8182 spaces to 8193 bytes: trimmed it would match, so the length is judged before trimming.
  const std::vector<Case> cases = {
      {"Bearer " + token, std::nullopt, true},
      {"Bearer " + token + "   ", std::nullopt, true},
      {"Bearer   " + token, std::nullopt, true},
      {"Bearer\t" + token, std::nullopt, false},
      {"bearer " + token, std::nullopt, false},
      {"BEARER " + token, std::nullopt, false},
      {"Bearer" + token, std::nullopt, false},
      {"Bearer " + token + "\xC3\xA9", std::nullopt, false},
      {"Bearer \xC3\xA9" + token, std::nullopt, false},
      {"Bearer " + token.substr(0, token.size() - 1), std::nullopt, false},
      {"Bearer " + token + "x", std::nullopt, false},
      {"Bearer abc-123_xyz", std::nullopt, false},
      {"Bearer ", std::nullopt, false},
      {"", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"Bearer " + long_token, std::nullopt, false},
      // The route's own token wins whenever it is there, even blank.
      {"Bearer " + token, std::string(""), false},
      {"Bearer " + token, std::string("wrong"), false},
      {std::nullopt, " " + token + " ", true},
      {"Bearer wrong", token, true},
      {std::nullopt, std::string(8192, ' ') + "x", false},
      {std::nullopt, token + std::string(8193 - token.size(), ' '), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(bridge_token_accepted(token, c.own, header), c.accepted) << "case " << i;
  }
}

// Both sides hold the same bytes, so only the length can cause the refusal; 8192 bytes still pass.
TEST(BridgeToken, AnEightThousandAndOneHundredNinetyThreeByteBridgeTokenAcceptsNothing) {
  const std::string huge(8193, 'z');
  EXPECT_FALSE(bridge_token_accepted(huge, huge, std::nullopt));
  const std::string at_limit(8192, 'z');
  EXPECT_TRUE(bridge_token_accepted(at_limit, at_limit, std::nullopt));
}

}  // namespace
}  // namespace kelvo
