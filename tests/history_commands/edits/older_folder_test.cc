// A file whose history an earlier build kept under another folder name (the legacy
// ASCII form of a non-ASCII name, the unsuffixed form of a long one), read through the
// real dispatcher on versions made by real captures: a version deleted at the current
// path stays gone from every reader and from a new branch's merge, a version only the
// older document holds stays with its content (and can be deleted, its stored file
// with it), a version whose current record lacks its content keeps the older record's,
// a kill between the steps that carry the older document over loses nothing, a carry
// whose follow-up fails stands on what it wrote, and a whole history's deletion leaves
// nothing of the older folder but what another file's document there names.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "history/documents/document_get.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/documents/orphan_files.h"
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
      if (!name.starts_with("history.json.superseded.") || name.ends_with(".journal")) continue;
      auto doc = history::local_history_read_abs(entry.path());
      EXPECT_TRUE(doc.ok()) << name;
      if (doc.ok()) out.push_back(older_folder_ids(*doc));
    }
    return out;
  }
  fs::path older_folder(const OlderFolderForm& form) const { return (root_.path() / form.older_rel).parent_path(); }
  // Where the stored file of version `id` of the document at `rel` lies ("" when none).
  fs::path stored_file(const std::string& rel, const std::string& id) {
    auto doc = history::local_history_read_abs(root_.path() / rel);
    if (!doc.ok()) return {};
    auto v = version_in(*doc, id);
    if (!v || v->snapshot_rel.empty()) return {};
    return root_.path() / v->snapshot_rel;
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

TEST_F(OlderHistoryFolderTest, AVersionOnlyTheOlderDocumentHoldsCanBeDeletedByTheFirstChange) {
  for (const OlderFolderForm& form : older_folder_forms("first")) {
    SCOPED_TRACE(form.name);
    const std::string first = capture(form.file, "the first take");
    const std::string second = capture(form.file, "the second take, longer by far than the first one was");
    copy_to_older(form);
    const std::string only = add_older_only(form, "saved by an earlier build only", second);
    ASSERT_FALSE(only.empty());
    const fs::path only_file = stored_file(form.older_rel, only);
    ASSERT_TRUE(fs::exists(only_file));

    // The deletion's own change carries it over: it is found, and deleted.
    ok("history_delete_version", args({{"fileName", form.file}, {"versionId", only}}));
    expect_shown(form.file, {first, second});
    EXPECT_FALSE(fs::exists(root_.path() / form.older_rel));
    EXPECT_FALSE(fs::exists(only_file)) << "the deleted version's stored file";
  }
}

TEST_F(OlderHistoryFolderTest, DeletingACarriedVersionRemovesItsStoredFileFromTheOlderFolderAndNoOther) {
  for (const OlderFolderForm& form : older_folder_forms("stored")) {
    SCOPED_TRACE(form.name);
    const std::string first = capture(form.file, "the first take");
    const std::string second = capture(form.file, "the second take, longer by far than the first one was");
    copy_to_older(form);
    const std::string kept = add_older_only(form, "kept by an earlier build", second);
    const std::string gone = add_older_only(form, "saved by an earlier build, deleted once carried", kept);
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(gone.empty());
    const fs::path kept_file = stored_file(form.older_rel, kept);
    const fs::path gone_file = stored_file(form.older_rel, gone);
    ASSERT_TRUE(fs::exists(kept_file));
    ASSERT_TRUE(fs::exists(gone_file));

    ok("history_delete_version", args({{"fileName", form.file}, {"versionId", first}}));  // carries both over
    ASSERT_EQ(set_aside_beside(form).size(), 1u);
    ok("history_delete_version", args({{"fileName", form.file}, {"versionId", gone}}));
    expect_shown(form.file, {second, kept});
    EXPECT_FALSE(fs::exists(gone_file)) << "the deleted version's stored file, named by the set-aside document only";
    EXPECT_TRUE(fs::exists(kept_file));
    EXPECT_EQ(shown_content(form.file, kept), "kept by an earlier build");
    EXPECT_EQ(set_aside_beside(form), (std::vector<OlderFolderIds>{{first, second, kept, gone}}));
  }
}

TEST_F(OlderHistoryFolderTest, AVersionWhoseCurrentRecordLacksItsContentKeepsTheOlderRecordsOnlyWhenItIsThere) {
  struct Case {
    const char* name;
    bool intact;  // the older folder's copy holds the version's bytes
  };
  for (const Case& c : {Case{"its bytes", true}, Case{"other bytes of the same length", false}}) {
    for (const OlderFolderForm& form : older_folder_forms(c.intact ? "intact" : "altered")) {
      SCOPED_TRACE(std::string(form.name) + ", the older folder's copy holding " + c.name);
      const std::string content = "the second take, longer by far than the first one was";
      const std::string first = capture(form.file, "the first take");
      const std::string second = capture(form.file, content);
      copy_to_older(form);
      // The older record of `second` names a copy of its bytes in the older folder; the
      // current record was written without its content.
      auto older_doc = history::local_history_read_abs(root_.path() / form.older_rel);
      ASSERT_TRUE(older_doc.ok());
      for (auto& v : older_doc->versions) {
        if (v.id != second) continue;
        const std::string name = "kept " + fs::path(v.snapshot_rel).filename().string();
        if (c.intact) {
          fs::copy_file(root_.path() / v.snapshot_rel, older_folder(form) / name);
        } else {
          std::ofstream(older_folder(form) / name, std::ios::binary) << std::string(content.size(), '?');
        }
        v.snapshot_rel = fs::path(form.older_rel).parent_path().string() + "/" + name;
      }
      ASSERT_TRUE(history::local_history_persist(state(), form.older_rel, *older_doc,
                                                 history::load_history_storage_pools_config(root_.path()))
                      .ok());
      edit_history(form.file, [&](history::LocalHistory& doc) {
        for (auto& v : doc.versions) {
          if (v.id == second) v.snapshot_rel.clear();
        }
      });
      if (c.intact) ASSERT_EQ(shown_content(form.file, second), content) << "found through the older record";

      ok("history_delete_version", args({{"fileName", form.file}, {"versionId", first}}));  // the carry-over
      expect_shown(form.file, {second});
      EXPECT_FALSE(fs::exists(root_.path() / form.older_rel));
      const auto now = version_in(history_of(form.file), second);
      ASSERT_TRUE(now.has_value());
      if (c.intact) {
        EXPECT_EQ(shown_content(form.file, second), content) << "still found once the older document is set aside";
        EXPECT_EQ(content_of(form.file, second), content);
      } else {
        EXPECT_TRUE(now->snapshot_rel.empty()) << "bytes that are not its content are not taken for it";
      }
    }
  }
}

TEST_F(OlderHistoryFolderTest, ACarryOverWhoseOrphanRemovalFailsStandsOnWhatItWrote) {
  for (const OlderFolderForm& form : older_folder_forms("follow-up")) {
    SCOPED_TRACE(form.name);
    const std::string first = capture(form.file, "the first take");
    const std::string second = capture(form.file, "the second take, longer by far than the first one was");
    copy_to_older(form);
    const std::string only = add_older_only(form, "saved by an earlier build only", second);
    ASSERT_FALSE(only.empty());

    // Every save's orphan removal fails, after its document is written.
    history::local_history_forget_swept_for_testing();
    history::local_history_set_orphan_removal_fault_for_testing(EIO);
    const IoStatus deleted = history::history_delete_version_core(state(), kEditsDrive, form.file, first);
    history::local_history_set_orphan_removal_fault_for_testing(0);
    ASSERT_TRUE(deleted.ok()) << deleted.error().message;
    // The deletion was made on what the carry wrote: the carried version is kept, and
    // the older document, held whole, set aside.
    EXPECT_EQ(older_folder_ids(history_of(form.file)), (OlderFolderIds{second, only}));
    expect_shown(form.file, {second, only});
    EXPECT_FALSE(fs::exists(root_.path() / form.older_rel));
    EXPECT_EQ(set_aside_beside(form), (std::vector<OlderFolderIds>{{first, second, only}}));

    // A later change carries nothing back.
    const std::string third = capture(form.file, std::string(2000, 't'));
    expect_shown(form.file, {second, only, third});
    EXPECT_EQ(shown_content(form.file, only), "saved by an earlier build only");
  }
}

TEST_F(OlderHistoryFolderTest, DeletingTheWholeHistoryAfterACarryOverLeavesNothingOfItsOlderFolder) {
  for (const OlderFolderForm& form : older_folder_forms("whole")) {
    SCOPED_TRACE(form.name);
    const std::string first = capture(form.file, "the first take");
    const std::string second = capture(form.file, "the second take, longer by far than the first one was");
    copy_to_older(form);
    const std::string only = add_older_only(form, "saved by an earlier build only", second);
    ASSERT_FALSE(only.empty());
    ok("history_delete_version", args({{"fileName", form.file}, {"versionId", first}}));  // the carry-over
    ASSERT_EQ(set_aside_beside(form).size(), 1u);

    ok("history_delete_file_history", args({{"fileName", form.file}, {"force", true}}));
    EXPECT_FALSE(fs::exists(older_folder(form))) << "the set-aside document and the stored files beside it";
    EXPECT_FALSE(fs::exists((root_.path() / history::local_history_rel_path(kEditsDrive, form.file)).parent_path()));
    expect_shown(form.file, {});
  }
}

TEST_F(OlderHistoryFolderTest, DeletingTheWholeHistoryLeavesWhatAnotherFilesDocumentInTheOlderFolderNames) {
  const OlderFolderForm form = older_folder_forms("shared").front();
  ASSERT_STREQ(form.name, "legacy");
  const std::string other = "가나다 shared.psd";  // another file of the same legacy form
  ASSERT_EQ(history::local_history_legacy_rel_path(kEditsDrive, other), form.older_rel);
  const std::string first = capture(form.file, "the first take");
  const std::string second = capture(form.file, "the second take, longer by far than the first one was");
  copy_to_older(form);
  const std::string only = add_older_only(form, "saved by an earlier build only", second);
  ASSERT_FALSE(only.empty());
  const fs::path only_file = stored_file(form.older_rel, only);
  ok("history_delete_version", args({{"fileName", form.file}, {"versionId", first}}));  // the carry-over
  ASSERT_EQ(set_aside_beside(form).size(), 1u);

  // An earlier build then kept the other file's history under the same older name, its
  // bytes in that folder.
  const std::string theirs = capture(other, "the other file's take");
  auto their_doc = history_of(other);
  ASSERT_EQ(their_doc.versions.size(), 1u);
  const std::string their_name = "theirs " + fs::path(their_doc.versions[0].snapshot_rel).filename().string();
  fs::copy_file(root_.path() / their_doc.versions[0].snapshot_rel, older_folder(form) / their_name);
  their_doc.versions[0].snapshot_rel = fs::path(form.older_rel).parent_path().string() + "/" + their_name;
  ASSERT_TRUE(history::local_history_persist(state(), form.older_rel, their_doc,
                                             history::load_history_storage_pools_config(root_.path()))
                  .ok());

  ok("history_delete_file_history", args({{"fileName", form.file}, {"force", true}}));
  expect_shown(form.file, {});
  EXPECT_TRUE(set_aside_beside(form).empty()) << "this file's set-aside document goes";
  EXPECT_FALSE(fs::exists(only_file)) << "and the stored file only it named";
  EXPECT_TRUE(fs::exists(root_.path() / form.older_rel)) << "the other file's document stays";
  EXPECT_TRUE(fs::exists(older_folder(form) / their_name)) << "with what it names";
}

}  // namespace
}  // namespace kelvo
