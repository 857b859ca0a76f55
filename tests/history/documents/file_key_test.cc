// The file-name key: NFC, backslashes as slashes, slashes trimmed at the ends.
#include "history/documents/file_key.h"

#include <gtest/gtest.h>

#include <string>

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
      // ill-formed UTF-8 keeps its bytes
      {"\\bad\xFF\xFE/name/", "bad\xFF\xFE/name"},
  };
  for (const auto& [name, want] : cases) {
    const std::string key = normalize_file_key(name);
    EXPECT_EQ(key, want) << name;
    EXPECT_EQ(normalize_file_key(key), key) << "not idempotent for " << name;
  }
}

}  // namespace
}  // namespace kelvo::history
