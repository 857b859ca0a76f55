// The discovery file and its copies: exact bytes, private modes, where the copies go.
#include "host_bridge/discovery_file.h"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

using testing::TempFolder;

// Checks the JSON text built from a port and a token, the private write that puts text on disk,
// the list of places for the copies, and the writing of those copies. The path test uses a made-up
// data root and environment, so it depends on no real home folder; the write tests run in
// temporary folders. Modes are read with lstat, which reports a link itself and not its target,
// and the file-type bits are masked off so that the result compares directly with values such as
// 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The lookup owns its map, so it stays valid after this call returns. A name not in the map gives
// nullopt, which differs from a variable set to an empty string.
EnvironmentLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The whole string is compared, which fixes the key order, the two-space indent and the absence of
// a final newline. A quote inside the token must come out escaped.
TEST(DiscoveryFile, TheBytesForPort49152) {
  EXPECT_EQ(discovery_file_text(49152, "Tok_en-1"), "{\n  \"port\": 49152,\n  \"token\": \"Tok_en-1\"\n}");
  EXPECT_EQ(discovery_file_text(1, "a\"b"), "{\n  \"port\": 1,\n  \"token\": \"a\\\"b\"\n}");
}

TEST(DiscoveryFile, IsWrittenPrivatelyAndReplacesALinkWithoutFollowingIt) {
  TempFolder dir;
  // Neither parent folder exists yet, so the write has to create both, each with mode 0700.
  const auto target = dir.path() / "a" / "b" / "host_bridge.json";
  ASSERT_TRUE(write_private_file(target, "one").ok());
  EXPECT_EQ(testing::slurp(target), "one");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700);

  const auto victim = dir.path() / "victim";
  testing::put(victim, "keep");
  std::filesystem::remove(target);
  std::filesystem::create_symlink(victim, target);
  ASSERT_TRUE(write_private_file(target, "two").ok());
  // Had the write gone through the link, this file would now hold "two".
  EXPECT_EQ(testing::slurp(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(testing::slurp(target), "two");
  // Nothing but the file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(DiscoveryFile, TheCopiesPlaces) {
  const std::filesystem::path data_root = "/data/app.kelvo.desktop/KELVO";
  auto paths = discovery_copy_paths(data_root, env_of({{"HOME", "/h"}}));
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{
                       "/h/.local/share/app.kelvo.desktop/Metadata/host_bridge.json",
                       "/h/.local/share/app.kelvo.desktop/KELVO/Metadata/host_bridge.json",
                       "/h/.local/state/app.kelvo.desktop/Metadata/host_bridge.json"}));
  // The default data root's own file is not written twice; the Adobe copy only with its variable.
  paths = discovery_copy_paths("/x/app.kelvo.desktop/KELVO",
                               env_of({{"XDG_DATA_HOME", "/x"}, {"XDG_STATE_HOME", "/s"},
                                       {"KELVO_ADOBE_APPDATA", "/w/Roaming"}}));
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{
                       "/x/app.kelvo.desktop/Metadata/host_bridge.json",
                       "/w/Roaming/Adobe/CEP/extensions/app.kelvo.desktop.illustrator/bridge/host_bridge.json",
                       "/s/app.kelvo.desktop/Metadata/host_bridge.json"}));
  // Without HOME or the XDG variables there is no base folder, and a relative Adobe path is not
  // used either.
  EXPECT_TRUE(discovery_copy_paths(data_root, env_of({{"KELVO_ADOBE_APPDATA", "relative"}})).empty());
}

TEST(DiscoveryFile, ACopyThatFailsIsSaidAndTheOthersAreWritten) {
  TempFolder dir;
  const auto blocked = dir.path() / "blocked";
  // A regular file in the folder's place makes the write fail whatever rights the test runs with.
  testing::put(blocked, "a file where a folder should be");
  const auto good = dir.path() / "good" / "host_bridge.json";
  ::testing::internal::CaptureStderr();
  // The failing path comes first, so the second copy shows that the loop goes on after an error.
  write_discovery_copies({blocked / "Metadata" / "host_bridge.json", good}, "bytes");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[host_bridge] mirror write " + (blocked / "Metadata" / "host_bridge.json").string() + " failed: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[host_bridge] mirror ok " + good.string()), std::string::npos) << err;
  EXPECT_EQ(testing::slurp(good), "bytes");
  // The log names paths but must not show the content, which in real use includes the token.
  EXPECT_EQ(err.find("bytes"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
