// A file whose history an earlier build kept under another folder name (the legacy
// ASCII form of a non-ASCII name, the unsuffixed form of a long one), read through the
// real dispatcher on versions made by real captures: a version deleted at the current
// path stays gone from every reader and from a new branch's merge, a version only the
// older document holds stays with its content, and a kill between the steps that carry
// the older document over loses nothing.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "history/documents/document_get.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/versions/version_delete.h"
#include "history/versions/version_lookups.h"
#include "history/versions/version_read_content.h"
#include "history_commands/history_edits_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::HistoryEditsTest;
using testing::kEditsDrive;
using OlderFolderIds = std::set<std::string>;

struct OlderFolderForm {
  const char* name;
  std::string file;
  std::string older_rel;  // where an earlier build kept the file's document
};

std::vector<OlderFolderForm> older_folder_forms(const std::string& tag) {
  const std::string korean = "보고서 " + tag + ".psd";  // its letters collapse in the legacy form
  const std::string long_name = tag + " " + std::string(130, 'l') + ".psd";  // cut and suffixed now
  return {{"legacy", korean, history::local_history_legacy_rel_path(kEditsDrive, korean)},
          {"unsuffixed", long_name, history::local_history_unsuffixed_rel_path(kEditsDrive, long_name)}};
}

OlderFolderIds older_folder_ids(const history::LocalHistory& doc) {
  OlderFolderIds ids;
  for (const auto& v : doc.versions) ids.insert(v.id);
  return ids;
}

class OlderHistoryFolderTest : public HistoryEditsTest {
 protected:
  static constexpr history::LocalHistoryGetOptions kPage{
      .backfill_from_index = true, .resolve_pool_refs = true, .fold_near_duplicates = true};
  static constexpr history::LocalHistoryGetOptions kBridge{
      .backfill_from_index = true, .resolve_pool_refs = true, .resolve_thumb_refs = false};

  // The versions shown by the page's view, the bridge's view and the command.
  std::vector<OlderFolderIds> shown(const std::string& file) {
    std::vector<OlderFolderIds> out;
    for (const auto& options : {kPage, kBridge}) {
      auto view = history::local_history_get(state(), kEditsDrive, file, options);
      EXPECT_TRUE(view.ok());
      out.push_back(view.ok() ? older_folder_ids(*view) : OlderFolderIds{});
    }
    OlderFolderIds listed;
    const nlohmann::json reply = ok("get_local_history", args({{"fileName", file}}));
    for (const auto& v : reply["history"]["versions"]) listed.insert(v["id"].get<std::string>());
    out.push_back(listed);
    return out;
  }
  void expect_shown(const std::string& file, const OlderFolderIds& expected) {
    const char* readers[] = {"the page's view", "the bridge's view", "get_local_history"};
    const std::vector<OlderFolderIds> all = shown(file);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], expected) << readers[i];
  }
  // The content the page's view gives for version `id` ("" when none).
  std::string shown_content(const std::string& file, const std::string& id) {
    auto view = history::local_history_get(state(), kEditsDrive, file, kPage);
    if (!view.ok()) return "";
    auto where = history::resolve_version_snapshot(root_.path(), *view, kEditsDrive, file, id);
    if (!where.ok()) return "";
    return history::version_read_content(state(), *where, std::nullopt, 1 << 20,
                                         history::load_history_storage_pools_config(root_.path()));
  }

  // The current document copied to the older path, as an earlier build left it.
  void copy_to_older(const OlderFolderForm& form) {
    const fs::path older = root_.path() / form.older_rel;
    fs::create_directories(older.parent_path());
    fs::copy_file(root_.path() / history::local_history_rel_path(kEditsDrive, form.file), older);
  }
  // A version an earlier build saved under the older name after the current document
  // was written: its bytes stored in the older folder, its record in the older
  // document only (made from a capture of a scratch file, whose history it leaves).
  std::string add_older_only(const OlderFolderForm& form, const std::string& content, const std::string& parent) {
    const std::string scratch = "scratch of " + std::string(form.name) + ".bin";
    const std::string id = capture(scratch, content);
    auto v = version_in(history_of(scratch), id);
    EXPECT_TRUE(v.has_value());
    if (!v) return "";
    const fs::path older = root_.path() / form.older_rel;
    const std::string stored = fs::path(v->snapshot_rel).filename().string();
    fs::copy_file(root_.path() / v->snapshot_rel, older.parent_path() / stored);
    v->snapshot_rel = fs::path(form.older_rel).parent_path().string() + "/" + stored;
    v->thumb_rel.clear();
    v->parent_ids = {parent};
    auto doc = history::local_history_read_abs(older);
    EXPECT_TRUE(doc.ok());
    if (!doc.ok()) return "";
    doc->versions.insert(doc->versions.begin(), *v);
    EXPECT_TRUE(history::local_history_persist(state(), form.older_rel, *doc,
                                               history::load_history_storage_pools_config(root_.path()))
                    .ok());
    EXPECT_EQ(ok("history_delete_file_history", args({{"fileName", scratch}, {"force", true}})), 1);
    return id;
  }
  // The documents set aside beside the older path, with what each holds.
  std::vector<OlderFolderIds> set_aside_beside(const OlderFolderForm& form) {
    std::vector<OlderFolderIds> out;
    const fs::path folder = (root_.path() / form.older_rel).parent_path();
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("history.json.superseded.")) continue;
      auto doc = history::local_history_read_abs(entry.path());
      EXPECT_TRUE(doc.ok()) << name;
      if (doc.ok()) out.push_back(older_folder_ids(*doc));
    }
    return out;
  }
};

TEST_F(OlderHistoryFolderTest, AVersionDeletedAtTheCurrentPathStaysGone) {
  for (const OlderFolderForm& form : older_folder_forms("deleted")) {
    SCOPED_TRACE(form.name);
    const std::string first = capture(form.file, "the first take");
    const std::string second = capture(form.file, "the second take, longer by far than the first one was");
    const std::string third = capture(form.file, std::string(2000, 'x'));
    copy_to_older(form);
    expect_shown(form.file, {first, second, third});

    ok("history_delete_version", args({{"fileName", form.file}, {"versionId", first}}));
    expect_shown(form.file, {second, third});
    // A new branch's save merges every copy of the document into the one it writes.
    ok("history_create_branch", args({{"fileName", form.file}, {"fromVersionId", second}, {"switchActive", false}}));
    EXPECT_EQ(older_folder_ids(history_of(form.file)), (OlderFolderIds{second, third}));
    expect_shown(form.file, {second, third});
    EXPECT_EQ(shown_content(form.file, third), std::string(2000, 'x'));
    // The older document is kept, whole, where no reader takes it for the file's.
    EXPECT_FALSE(fs::exists(root_.path() / form.older_rel));
    EXPECT_EQ(set_aside_beside(form), (std::vector<OlderFolderIds>{{first, second, third}}));
  }
}

TEST_F(OlderHistoryFolderTest, AVersionOnlyTheOlderDocumentHoldsKeepsItsContentAndCanBeDeleted) {
  for (const OlderFolderForm& form : older_folder_forms("only")) {
    SCOPED_TRACE(form.name);
    const std::string first = capture(form.file, "the first take");
    const std::string second = capture(form.file, "the second take, longer by far than the first one was");
    copy_to_older(form);
    const std::string only = add_older_only(form, "saved by an earlier build only", second);
    ASSERT_FALSE(only.empty());
    expect_shown(form.file, {first, second, only});
    ASSERT_EQ(shown_content(form.file, only), "saved by an earlier build only");

    ok("history_delete_version", args({{"fileName", form.file}, {"versionId", first}}));
    expect_shown(form.file, {second, only});
    EXPECT_EQ(shown_content(form.file, only), "saved by an earlier build only");
    EXPECT_TRUE(version_in(history_of(form.file), only).has_value()) << "carried into the current document";
    EXPECT_EQ(content_of(form.file, only), "saved by an earlier build only");

    // Now the file's own, it is deleted as any other.
    ok("history_delete_version", args({{"fileName", form.file}, {"versionId", only}}));
    expect_shown(form.file, {second});
    EXPECT_EQ(set_aside_beside(form), (std::vector<OlderFolderIds>{{first, second, only}}));
  }
}

TEST_F(OlderHistoryFolderTest, DeletingTheParentOfAVersionOnlyTheOlderDocumentHoldsReattachesIt) {
  for (const OlderFolderForm& form : older_folder_forms("parent")) {
    SCOPED_TRACE(form.name);
    const std::string first = capture(form.file, "the first take");
    const std::string second = capture(form.file, "the second take, longer by far than the first one was");
    copy_to_older(form);
    const std::string only = add_older_only(form, "saved by an earlier build only", second);
    ASSERT_FALSE(only.empty());

    const auto removed = version_in(history_of(form.file), second);
    ASSERT_TRUE(removed.has_value());

    // The first change carries `only` over, and removes the version it names as parent.
    ok("history_delete_version", args({{"fileName", form.file}, {"versionId", second}}));
    expect_shown(form.file, {first, only});
    EXPECT_EQ(shown_content(form.file, only), "saved by an earlier build only");
    // It takes the removed version's parents, as the deletion gives its other children.
    const auto carried = version_in(history_of(form.file), only);
    ASSERT_TRUE(carried.has_value());
    EXPECT_EQ(carried->parent_ids, removed->parent_ids);
    EXPECT_FALSE(fs::exists(root_.path() / form.older_rel));
  }
}

TEST_F(OlderHistoryFolderTest, AKillBetweenTheStepsOfCarryingTheOlderDocumentOverLosesNothing) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const char* step : {"saved", "set_aside"}) {
    for (const OlderFolderForm& form : older_folder_forms(step)) {
      SCOPED_TRACE(std::string(form.name) + ", killed after " + step);
      const std::string first = capture(form.file, "the first take");
      const std::string second = capture(form.file, "the second take, longer by far than the first one was");
      copy_to_older(form);
      const std::string only = add_older_only(form, "saved by an earlier build only", second);
      ASSERT_FALSE(only.empty());

      // The process dies at the step's end, in the deletion's open, before it deletes.
      EXPECT_EXIT(
          {
            history::set_history_older_copies_hook_for_testing([&](std::string_view at) {
              if (at == step) std::_Exit(0);
            });
            (void)history::history_delete_version_core(state(), kEditsDrive, form.file, first);
            std::_Exit(1);
          },
          ::testing::ExitedWithCode(0), "");
      expect_shown(form.file, {first, second, only});
      EXPECT_EQ(shown_content(form.file, only), "saved by an earlier build only");

      // The next deletion finishes the carrying over, and deletes for good.
      ok("history_delete_version", args({{"fileName", form.file}, {"versionId", first}}));
      expect_shown(form.file, {second, only});
      EXPECT_EQ(shown_content(form.file, only), "saved by an earlier build only");
      EXPECT_FALSE(fs::exists(root_.path() / form.older_rel));
      EXPECT_EQ(set_aside_beside(form).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace kelvo
