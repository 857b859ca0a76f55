// The names of the temporaries the program writes into drive folders: each form with
// the names that only look like it.
#include "history/documents/drive_folder_temp_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/atomic_file.h"

namespace kelvo::history {
namespace {

struct NameCase {
  std::string name;
  std::vector<int> writers;  // empty: not a temporary of the program
};

const NameCase kNameCases[] = {
    {"doc.restore-tmp.4242.1765000000000", {4242}},
    {"archive.tar.restore-tmp.1.0", {1}},
    {"a.restore-tmp.1.2.restore-tmp.77.3", {77}},
    {"doc.restore-tmp.4242.tmp.4243.1765000000001", {4242, 4243}},
    {"doc.restore-tmp.4242.tmp.4242.1765000000001.64", {4242, 4242}},
    {".kelvo-open-4242-0.part", {4242}},
    {".kelvo-open-4242-17.tmp.4242.1765000000000", {4242, 4242}},
    {".kelvo-open-4242-17.tmp.4242.1765000000000.2", {4242, 4242}},
    // Only looking like one.
    {"doc.restore-tmp.4242.1765000000000.txt", {}},
    {"doc.restore-tmp.4242.1765000000000~", {}},
    {"doc.restore-tmp.4242", {}},
    {"doc.restore-tmp.4242.", {}},
    {"doc.restore-tmp..1765000000000", {}},
    {"doc.restore-tmp.42x2.1765000000000", {}},
    {"doc.restore-tmp.0.1765000000000", {}},
    {"doc.restore-tmp.0042.1765000000000", {}},
    {"doc.restore-tmp.99999999999.1", {}},
    {"doc.restore-tmp.4242.123456789012345678901", {}},
    {".restore-tmp.4242.1765000000000", {}},
    {"doc.restore_tmp.4242.1765000000000", {}},
    {"doc.RESTORE-TMP.4242.1765000000000", {}},
    {"doc.restore-tmp.4242.tmp.4243.1765000000001.65", {}},
    {"doc.restore-tmp.4242.tmp.4243.1765000000001.0", {}},
    {"doc.restore-tmp.4242.tmp.4243", {}},
    {"doc.restore-tmp.4242.tmp..1", {}},
    {".kelvo-open-4242-0.partial", {}},
    {".kelvo-open-4242.part", {}},
    {".kelvo-open--0.part", {}},
    {"kelvo-open-4242-0.part", {}},
    {".kelvo-open-4242-0.tmp.4242", {}},
    {"dir/doc.restore-tmp.4242.1765000000000", {}},
    {"", {}},
};

TEST(DriveFolderTempNames, TellsEachFormFromNamesThatOnlyLookLikeIt) {
  for (const NameCase& c : kNameCases) {
    auto parsed = parse_drive_folder_temp_name(c.name);
    if (c.writers.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.name;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed->writer_pids, c.writers) << c.name;
    }
  }
}

// The names the writers make are the names the parser knows, with the rebuild's name
// made by the same function the chunk reader's temporary uses.
TEST(DriveFolderTempNames, TheWritersNamesAreKnown) {
  const std::string restore = restore_temp_name("cover final", 31337, 1765000000123);
  EXPECT_EQ(restore, "cover final.restore-tmp.31337.1765000000123");
  const std::string open = open_staging_name(31337, 5);
  EXPECT_EQ(open, ".kelvo-open-31337-5.part");
  for (const std::string& base : {restore, open}) {
    SCOPED_TRACE(base);
    ASSERT_TRUE(parse_drive_folder_temp_name(base).has_value());
    auto rebuilt = parse_drive_folder_temp_name(atomic_temp_name(base, 9001, 1765000000999));
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(rebuilt->writer_pids, (std::vector<int>{31337, 9001}));
    EXPECT_TRUE(parse_drive_folder_temp_name(atomic_temp_name(base, 9001, 1765000000999) + ".7").has_value());
  }
}

}  // namespace
}  // namespace kelvo::history
