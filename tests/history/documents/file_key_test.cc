// The file-name key: every distinct name its own key (no normalisation, no trimming),
// slashes removed at the ends, invalid bytes and escape-like names escaped; and the
// checked key made where a name comes in.
#include "history/documents/file_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::history {
namespace {

TEST(NormalizeFileKey, KeepsEveryNameAsItIsButItsEndSlashesAndItsInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/\\//", "\\"},
      {"//Projects/2024/logo.psd/", "Projects/2024/logo.psd"},
      // a backslash is a character of a Linux name, never a separator
      {"C:\\Work\\a.psd", "C:\\Work\\a.psd"},
      {"a\\/b", "a\\/b"},
      {"  spaced.psd  ", "  spaced.psd  "},
      {"./a/../b", "./a/../b"},
      {"Report.PSD", "Report.PSD"},
      // a decomposed name stays decomposed: its composed twin is another file
      {"\xE1\x84\x87\xE1\x85\xA9\xE1\x84\x80\xE1\x85\xA9.psd", "\xE1\x84\x87\xE1\x85\xA9\xE1\x84\x80\xE1\x85\xA9.psd"},
      {"cafe\xCC\x81", "cafe\xCC\x81"},
      {"\xEF\xAC\x81le \xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xAC\x81le \xEF\xBC\xA1\xEF\xBC\xA2"},
      // ill-formed UTF-8 keeps its bytes, written as escapes (and so does its "%"), as
      // earlier builds wrote them
      {"/bad\xFF\xFE/name/", "bad%FF%FE/name"},
      {"50%\xFF.txt", "50%25%FF.txt"},
      // a text that is an escaped key stays that key; a valid name keeps its "%"
      {"50%FF.txt", "50%FF.txt"},
      {"r%C3%A9sum%C3%A9.pdf", "r%C3%A9sum%C3%A9.pdf"},
      {"bad%25FF.txt", "bad%25FF.txt"},
  };
  for (const auto& [name, want] : cases) {
    const std::string key = normalize_file_key(name);
    EXPECT_EQ(key, want) << name;
    EXPECT_EQ(normalize_file_key(key), key) << "not idempotent for " << name;
  }
}

// Every distinct name a Linux folder can hold has a key of its own that gives its
// bytes back, and a page sending that key back names the same file.
TEST(FileKey, EveryDistinctNameOnDiskHasItsOwnKeyThatGivesItsBytesBack) {
  const std::string names[] = {
      "caf\xC3\xA9.txt", "cafe\xCC\x81.txt",          // NFC, NFD
      "a\\b.txt", "a/b.txt",                            // a backslash beside a folder
      "x.txt", "x.txt ", " x.txt", "x.txt\xC2\xA0",       // white space at the ends
      "bad%FF.txt", "bad\xFF.txt", "bad%25FF.txt", "bad%2525FF.txt", "bad%\xFF.txt",
      "x%25%FF.txt", "x%ff.txt", "50%ff %G1 100%.txt", "r%C3%A9.pdf", "r\xC3\xA9.pdf",
      "dir/\xC3(.psd", "\xE2\x82.txt", "x\xEF\xBF\xBD.txt", "%", "%25", "%FF", "-rf",
  };
  std::vector<std::string> keys;
  for (const std::string& name : names) {
    auto key = FileKey::from_disk_name(name);
    ASSERT_TRUE(key.ok()) << name;
    EXPECT_EQ(key->disk_name(), name);
    EXPECT_EQ(disk_name_file_key(name), key->str());
    EXPECT_EQ(FileKey::from_arg(key->str())->str(), key->str()) << "a page sending the key back names the same file";
    EXPECT_EQ(FileKey::of(key->str()), *key);
    for (const std::string& other : keys) EXPECT_NE(other, key->str()) << name;
    keys.push_back(key->str());
  }
}

// The keys earlier builds filed histories under stay byte for byte where the name is
// not one the older rule merged with another.
TEST(FileKey, KeysOfPlainNamesAndOfInvalidBytesAreAsEarlierBuildsWroteThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"Projects/2024/logo.psd", "Projects/2024/logo.psd"},
      {"\xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C.psd", "\xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C.psd"},
      {"x\xFF.txt", "x%FF.txt"},
      {"50%\xFF.txt", "50%25%FF.txt"},
      {"r%C3%A9sum%C3%A9.pdf", "r%C3%A9sum%C3%A9.pdf"},
      {"100%.txt", "100%.txt"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(FileKey::from_disk_name(name)->str(), want) << name;
}

TEST(FileKey, RefusesWhatCannotBeAKey) {
  struct Case {
    std::string text;
    bool from_disk;
    const char* code;
  };
  const Case cases[] = {
      {"", false, "invalid_input"},
      {" \t ", false, "invalid_input"},
      {"//", true, "invalid_input"},
      {"a\x01b.txt", false, "invalid_input"},
      {"a\x7F.txt", true, "invalid_input"},
      {std::string(262145, 'a'), false, "invalid_input"},
      // a valid name spelling an invalid one's key has a key of its own
      {"x%FF.txt", true, nullptr},
      {"x%25%FF.txt", true, nullptr},
      // escapes that decode to valid text, or are not upper-case hex, are plain names
      {"r%C3%A9sum%C3%A9.pdf", true, nullptr},
      {"50%ff %G1 100%.txt", true, nullptr},
  };
  for (const Case& c : cases) {
    auto key = c.from_disk ? FileKey::from_disk_name(c.text) : FileKey::from_arg(c.text);
    if (c.code == nullptr) {
      EXPECT_TRUE(key.ok()) << c.text;
    } else {
      ASSERT_FALSE(key.ok()) << c.text;
      EXPECT_EQ(key.error(), c.code) << c.text;
    }
  }
  // An argument is never trimmed: "a.psd " is a file of its own.
  auto spaced = FileKey::from_arg(" /a\\b.psd /");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->str(), " /a\\b.psd ");
}

}  // namespace
}  // namespace kelvo::history
