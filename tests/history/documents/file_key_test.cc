// The file-name key: NFC, backslashes as slashes, slashes trimmed at the ends, invalid
// bytes escaped; and the checked key made where a name comes in.
#include "history/documents/file_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::history {
namespace {

TEST(NormalizeFileKey, CanonicalisesSeparatorsAndUnicodeForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/\\//\\\\/", ""},
      {"\\Projects\\2024\\logo.psd\\", "Projects/2024/logo.psd"},
      {"C:\\Work\\a.psd", "C:/Work/a.psd"},
      {"a\\/b", "a//b"},
      {"  spaced.psd  ", "  spaced.psd  "},
      {"./a/../b", "./a/../b"},
      {"Report.PSD", "Report.PSD"},
      // conjoining jamo ᄇ ᅩ ᄀ ᅩ ᄉ ᅥ compose to 보고서
      {"\xE1\x84\x87\xE1\x85\xA9\xE1\x84\x80\xE1\x85\xA9\xE1\x84\x89\xE1\x85\xA5.psd", "보고서.psd"},
      {"cafe\xCC\x81", "caf\xC3\xA9"},
      // no compatibility folding: the fi ligature and full-width letters stay
      {"\xEF\xAC\x81le \xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xAC\x81le \xEF\xBC\xA1\xEF\xBC\xA2"},
      // ill-formed UTF-8 keeps its bytes, written as escapes (and so does its "%")
      {"\\bad\xFF\xFE/name/", "bad%FF%FE/name"},
      {"50%\xFF.txt", "50%25%FF.txt"},
      {"\xE1\x84\x87\xE1\x85\xA9 \xC0.psd", "\xEB\xB3\xB4 %C0.psd"},
      // a valid name keeps its "%"
      {"50%FF.txt", "50%FF.txt"},
  };
  for (const auto& [name, want] : cases) {
    const std::string key = normalize_file_key(name);
    EXPECT_EQ(key, want) << name;
    EXPECT_EQ(normalize_file_key(key), key) << "not idempotent for " << name;
  }
}

TEST(FileKey, NamesOnDiskThatAreNotUtf8KeepDistinctKeysAndGiveTheirBytesBack) {
  const std::string names[] = {"x\xFF.txt", "x\xFE.txt", "x\xEF\xBF\xBD.txt", "x%ff.txt", "x%\xFF.txt",
                               "dir/\xC3(.psd", "\xE2\x82.txt"};
  std::vector<std::string> keys;
  for (const std::string& name : names) {
    auto key = FileKey::from_disk_name(name);
    ASSERT_TRUE(key.ok()) << name;
    EXPECT_EQ(key->disk_name(), name);
    EXPECT_EQ(FileKey::from_arg(key->str())->str(), key->str()) << "a page sending the key back names the same file";
    for (const std::string& other : keys) EXPECT_NE(other, key->str()) << name;
    keys.push_back(key->str());
  }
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
      // a valid name spelling an invalid one's key would share its history
      {"x%FF.txt", true, "unrepresentable_file_name"},
      {"x%25%FF.txt", true, "unrepresentable_file_name"},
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
  auto trimmed = FileKey::from_arg("  \\a\\b.psd \n");
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(trimmed->str(), "a/b.psd");
}

}  // namespace
}  // namespace kelvo::history
