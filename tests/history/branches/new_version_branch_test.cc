// A new version's branch and parent, decided with a real open-version context file.
#include "history/branches/new_version_branch.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/record_kit/record_io.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "history/documents/document_normalize.h"
#include "history/opened_copies/open_context.h"

namespace kelvo::history {
namespace {

// An empty `branch` still sets `branch_id`, so a test that needs a version with no branch must
// reset the field afterwards. Parents stay empty.
LocalHistoryVersion make_version(std::string id, uint64_t ts, std::string branch) {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = ts;
  v.reason = "saved";
  v.branch_id = std::move(branch);
  return v;
}

class NewVersionBranch : public ::testing::Test {
 protected:
  // The newest version overall, t2 at 300, is on take/a while main ends at m1 at 100, so a parent
  // picked from the wrong branch shows up in the expectations.
  NewVersionBranch() {
    doc_ = new_local_history("drive_local_1", "art/poster.psd");
    doc_.versions = {make_version("m1", 100, "main"), make_version("t1", 200, "take/a"),
                     make_version("t2", 300, "take/a")};
    local_history_normalize(doc_);
  }
  // Each call writes to the same path, so a later context replaces the earlier one. The drive id
  // is padded with spaces on purpose: the contexts are honoured only if it is trimmed before being
  // compared with the document's drive.
  void write_context(const std::string& branch, uint64_t age_ms, const std::string& from = "",
                     const std::string& file = "art/poster.psd") {
    OpenContext c;
    c.drive_id = " drive_local_1 ";
    c.file_name = file;
    c.opened_at_ms = now_ms() - age_ms;
    c.branch_id = branch;
    c.opened_from_version_id = from;
    testing::put(tmp_.path() / "Metadata/OpenContext.json", kit::to_json_pretty(c));
  }

  testing::TempFolder tmp_;
  LocalHistory doc_;
};

TEST_F(NewVersionBranch, FollowsAFreshContextToAKnownBranch) {
  struct Case {
    std::string name, context_branch;
    uint64_t age_ms;
    std::string want_branch;
    std::vector<std::string> want_parents;
  };
  // 8 hours are 28,800,000 ms, so the second case is 1 ms past that age. Only the first case
  // replaces the given parent, with the head of take/a; the fallbacks to main and the differently
  // cased MAIN keep it.
  const Case cases[] = {
      {"fresh context on a take", " take/a ", 1000, "take/a", {"t2"}},
      {"context 8 hours and 1 ms old", "take/a", 28800001, "main", {"given"}},
      {"branch the document lacks", "exp", 1000, "main", {"given"}},
      {"main is always known", "MAIN", 1000, "MAIN", {"given"}},
  };
  for (const auto& c : cases) {
    write_context(c.context_branch, c.age_ms);
    LocalHistoryVersion v = make_version("n1", 400, "");
    v.branch_id.reset();
    v.parent_ids = {"given"};
    new_version_fill_branch(tmp_.path(), doc_, v);
    EXPECT_EQ(v.branch_id, c.want_branch) << c.name;
    EXPECT_EQ(v.parent_ids, c.want_parents) << c.name;
    EXPECT_EQ(v.semantic_mode, "adapter") << c.name;
  }
}

TEST_F(NewVersionBranch, AParentlessVersionGetsTheHeadOfItsBranch) {
  LocalHistoryVersion v = make_version("n1", 400, "main");
  new_version_fill_branch(tmp_.path(), doc_, v);  // no context file
  EXPECT_EQ(v.branch_id, "main");
  EXPECT_EQ(v.parent_ids, (std::vector<std::string>{"m1"}));
}

TEST_F(NewVersionBranch, DefaultParentIsTheOpenedVersionWithAPlaceholderWhenUnknown) {
  write_context("main", 1000, " cloud_v7 ", "art/poster.copy.psd");  // stem "poster.copy"
  LocalHistoryVersion v = make_version("n1", 400, "main");
  version_set_default_parent(tmp_.path(), doc_, v);
  EXPECT_TRUE(v.parent_ids.empty()) << "a context about another file is ignored";

  // The first call left `v` without parents, so the same version can be used again. The folder
  // differs, yet the stem "poster" is enough for a match.
  write_context("main", 1000, " cloud_v7 ", "other/poster.psd");  // equal stems
  version_set_default_parent(tmp_.path(), doc_, v);
  EXPECT_EQ(v.parent_ids, (std::vector<std::string>{"cloud_v7"}));
  ASSERT_EQ(doc_.versions.size(), 4u);
  const auto& placeholder = doc_.versions.back();
  EXPECT_EQ(placeholder.id, "cloud_v7");
  EXPECT_EQ(placeholder.cloud_version_id, "cloud_v7");
  // One millisecond before its child: 400 - 1, which keeps the parent older than the version that
  // names it.
  EXPECT_EQ(placeholder.timestamp_ms, 399u);
  EXPECT_EQ(placeholder.reason_label, "파일 저장");
  EXPECT_EQ(placeholder.source, "cloud");

  // t1 is already in the document, so it becomes the parent without a new placeholder, even though
  // it is on take/a and the new version on main.
  LocalHistoryVersion known = make_version("n2", 500, "main");
  write_context("main", 1000, "t1");
  version_set_default_parent(tmp_.path(), doc_, known);
  EXPECT_EQ(known.parent_ids, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(doc_.versions.size(), 4u);
}

// A leading dot starts no extension, case counts, and empty last components never match. The byte
// 0xFF is not valid UTF-8, so those names compare unequal despite identical stems.
TEST(FileStemsEqual, ComparesLastComponentsWithoutTheirExtension) {
  EXPECT_TRUE(file_stems_equal("a/b/report.psd", "report.psb"));
  EXPECT_TRUE(file_stems_equal(".gitignore", "x/.gitignore"));
  EXPECT_FALSE(file_stems_equal("report.psd", "Report.psd"));
  EXPECT_FALSE(file_stems_equal("a/", "b/"));
  EXPECT_FALSE(file_stems_equal("\xFF.psd", "\xFF.psb"));
}

}  // namespace
}  // namespace kelvo::history
