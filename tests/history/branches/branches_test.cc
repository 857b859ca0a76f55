// The branch table operations on real history documents under a temporary data root,
// with a small timeline archive standing in for the real one (a higher layer).
#include "history/branches/branches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "history/branch_test_versions.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/index/archive_catalog_file.h"
#include "history/location/history_folder_config.h"
#include "settings/app_preferences.h"
#include "support/recording_archive_hooks.h"
#include "support/storage_pool_setup.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// An archive that lists the rows the test gives it, or fails when told to.
class BranchTestArchive final : public testing::RecordingArchiveHooks {
 public:
  // Drive and file are ignored: every query gets the same rows, so a test decides what the archive
  // knows by setting them.
  IoResult<std::vector<LocalHistoryVersion>> list_file_versions(const AppState&, std::string_view,
                                                                std::string_view, size_t limit) override {
    // Recorded before the failure check, so a failing query counts as a query too.
    limits.push_back(limit);
    if (fail) return failure(IoError::with_message(IoErrorKind::other, "archive_unreadable"));
    return rows;
  }
  std::vector<LocalHistoryVersion> rows;
  // One entry for each query, in order; an empty list shows that the archive was not asked at all.
  std::vector<size_t> limits;
  bool fail = false;
};

// Compares ids byte for byte, without normalising, so tests see the exact id that was stored. The
// result points into `doc`: it is null when no row matches and must not be used after `doc` is
// gone.
const LocalHistoryBranch* branch_named(const LocalHistory& doc, std::string_view id) {
  for (const auto& b : doc.branches) {
    if (b.branch_id == id) return &b;
  }
  return nullptr;
}

class BranchOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = make_app_state(data_.path());
    archive_ = std::make_shared<BranchTestArchive>();
    // The fixture keeps its own pointer to the archive it hands over, so a test can change the
    // rows or the failure flag after set-up.
    state_->services->provide<TimelineArchiveHooks>(archive_);
  }
  fs::path doc_path() const {
    return *history_rel_to_abs(history_root(data_.path()), local_history_rel_path(drive_, file_));
  }
  // Stores a document of `versions`, with extra stored branches and an active branch.
  void store(std::vector<LocalHistoryVersion> versions, std::vector<LocalHistoryBranch> branches = {},
             std::string active = "main") {
    // Starts from a new document and not from the stored one, so a test that loops can call this
    // again to reset its data. ASSERT_TRUE leaves only this function, which is why it returns
    // nothing.
    LocalHistory doc = new_local_history(drive_, file_);
    doc.versions = std::move(versions);
    doc.branches = std::move(branches);
    doc.active_branch_id = std::move(active);
    ASSERT_TRUE(local_history_persist(*state_, local_history_rel_path(drive_, file_), doc, {}).ok());
  }
  void store_two_on_main() { store({testing::version_on_branch("v2", 2000, "main", {"v1"}), testing::version_on_branch("v1", 1000)}); }
  LocalHistory stored() const {
    // Reads the document back through the loader, so tests check what was written and not what an
    // operation returned. The function returns a value, which rules out ASSERT; a failed load is
    // reported and an empty document stands in.
    auto doc = local_history_load(data_.path(), drive_, file_);
    EXPECT_TRUE(doc.ok()) << doc.error().message;
    return doc.ok() ? *doc : LocalHistory{};
  }
  IoResult<LocalHistoryBranch> create(std::string_view from, std::optional<std::string_view> name, bool sw = true) {
    // `sw` says whether the new branch also becomes the active one.
    return history_branch_create_core(*state_, drive_, file_, from, name, sw, std::nullopt);
  }

  testing::TempFolder data_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<BranchTestArchive> archive_;
  std::string drive_ = "drive_local_1";
  std::string file_ = "art/poster.psd";
};

struct NamedBranchCase {
  std::optional<std::string> name;
  std::string id;  // "" for a "take/<ms>" id
  std::string type;
};

TEST_F(BranchOpsTest, CreateMakesTheIdAndTypeFromTheName) {
  // The type follows the converted id: "take/blue-cover" keeps its prefix and is a take, the plain
  // names are experiments. A name that leaves no usable character is treated like no name at all
  // and gets a generated take id.
  const std::vector<NamedBranchCase> cases = {
      {"Summer sale!", "Summer-sale", "experiment"},
      {"  take/blue cover ", "take/blue-cover", "take"},
      {"-/feature.v2_x/-", "feature.v2_x", "experiment"},
      {"\xEC\x97\xAC\xEB\xA6\x84 \xEC\x84\xB8\xEC\x9D\xBC", "", "take"},  // Hangul only
      {std::nullopt, "", "take"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    store_two_on_main();
    // Read on both sides of the call, because a generated id carries the time at which it was
    // made.
    const uint64_t before = now_ms();
    auto made = create("v1", c.name ? std::optional<std::string_view>(*c.name) : std::nullopt);
    const uint64_t after = now_ms();
    ASSERT_TRUE(made.ok()) << made.error().message;
    if (c.id.empty()) {
      // The digits start after the five characters of "take/"; without this check std::stoull
      // could throw on another id and end the test with an exception.
      ASSERT_TRUE(made->branch_id.starts_with("take/")) << made->branch_id;
      const uint64_t ms = std::stoull(made->branch_id.substr(5));
      EXPECT_GE(ms, before);
      EXPECT_LE(ms, after);
    } else {
      EXPECT_EQ(made->branch_id, c.id);
    }
    EXPECT_EQ(made->branch_type, c.type);
    // A new branch has no version of its own yet, so its head and its base are both the version it
    // starts from.
    EXPECT_EQ(made->base_version_id, "v1");
    EXPECT_EQ(made->head_version_id, "v1");
    EXPECT_FALSE(made->title);
    EXPECT_FALSE(made->note);

    const LocalHistory doc = stored();
    const LocalHistoryBranch* saved = branch_named(doc, made->branch_id);
    ASSERT_NE(saved, nullptr);
    // Compares whole rows: the caller must get exactly what was stored.
    EXPECT_EQ(*saved, *made);
    EXPECT_EQ(doc.active_branch_id, made->branch_id);
    // The next case starts without a document, so neither the branch nor the active id of this
    // case can reach it.
    fs::remove(doc_path());
  }
}

TEST_F(BranchOpsTest, CreateRefusesAnExistingIdAndWritesNothing) {
  // Main is not among the rows given here, yet its name is taken in every spelling. "Summer sale"
  // clashes only after conversion to "Summer-sale", so the check has to use the converted id.
  store({testing::version_on_branch("v1", 1000)}, {{"Summer-sale", "experiment", "v1", "v1", "Sale", std::nullopt}});
  // Raw bytes are compared, so a change in layout or in a field no test looks at would show as
  // well.
  const std::string before = testing::slurp(doc_path());
  for (const char* name : {"main", "MAIN", " Main ", "Summer sale", " Summer-sale "}) {
    SCOPED_TRACE(name);
    auto made = create("v1", name);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, "branch_exists");
  }
  EXPECT_EQ(testing::slurp(doc_path()), before);
}

TEST_F(BranchOpsTest, CreateWithTheSwitchOffKeepsTheActiveBranch) {
  store_two_on_main();
  auto made = create("v2", "sketch", /*sw=*/false);
  ASSERT_TRUE(made.ok()) << made.error().message;
  const LocalHistory doc = stored();
  EXPECT_EQ(doc.active_branch_id, "main");
  // The branch is stored all the same; the flag affects only which one is active.
  ASSERT_NE(branch_named(doc, "sketch"), nullptr);
}

// A version only the timeline archive still knows is brought back into history.json
// before the branch is added; the row's note becomes a legacy annotation.
TEST_F(BranchOpsTest, CreateFromAnArchiveOnlyVersionBringsItBack) {
  store_two_on_main();
  LocalHistoryVersion row = testing::version_on_branch("old", 500);
  // The row names no branch; on its way into the document it is given "main", as checked below.
  row.branch_id.reset();
  row.reason = "manual_backup";
  row.note = "before the client call";
  row.size_bytes = 42;
  row.snapshot_rel = "History/local/x/y/old.bin";
  row.pinned = true;
  // The wanted row is second, so taking simply the first row would bring back the wrong version.
  archive_->rows = {testing::version_on_branch("other", 700), row};

  auto made = create("old", "rescue");
  ASSERT_TRUE(made.ok()) << made.error().message;
  // Exactly one query, with the fixed row limit.
  EXPECT_EQ(archive_->limits, (std::vector<size_t>{kBranchCreateArchiveRows}));
  const LocalHistory doc = stored();
  const LocalHistoryVersion* back = nullptr;
  for (const auto& v : doc.versions) {
    EXPECT_NE(v.id, "other");  // only the asked-for row comes back
    if (v.id == "old") back = &v;
  }
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->size_bytes, 42u);
  EXPECT_EQ(back->snapshot_rel, "History/local/x/y/old.bin");
  EXPECT_EQ(back->reason, "manual_backup");
  // The row was given no label; bringing it back has to fill one in for its reason.
  EXPECT_FALSE(back->reason_label.empty());
  EXPECT_TRUE(back->pinned);
  EXPECT_EQ(back->branch_id, "main");
  EXPECT_EQ(back->commit_kind, "snapshot");
  ASSERT_EQ(back->annotations.size(), 1u);
  EXPECT_EQ(back->annotations[0].note, "before the client call");
  EXPECT_EQ(branch_named(doc, "rescue")->base_version_id, "old");
}

TEST_F(BranchOpsTest, CreateFromAnUnknownVersionFailsAndWritesNothing) {
  store_two_on_main();
  const std::string before = testing::slurp(doc_path());
  archive_->rows = {testing::version_on_branch("elsewhere", 1)};
  // A failing archive gives the same answer as one that lacks the version: the caller sees
  // "version_not_found" and not the archive's own "archive_unreadable".
  for (bool archive_fails : {false, true}) {
    archive_->fail = archive_fails;
    auto made = create("nope", "x");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, "version_not_found");
  }
  // Ids are compared byte for byte.
  auto padded = create(" v1", "x");
  // "v1" exists, but version ids are not trimmed as branch ids are, so " v1" is a different,
  // unknown id.
  ASSERT_FALSE(padded.ok());
  EXPECT_EQ(padded.error().message, "version_not_found");
  // One comparison at the end covers all three refused attempts.
  EXPECT_EQ(testing::slurp(doc_path()), before);
}

// Version lists merge every pool's copy; so does branch creation, and the version of
// the pool's copy is written into the primary document.
TEST_F(BranchOpsTest, CreateFromAVersionOfASecondaryPoolsCopy) {
  testing::TempFolder pool;
  testing::save_one_secondary_pool(data_.path(), pool.path(), "pool_a", 0);
  store_two_on_main();
  LocalHistory pooled = new_local_history(drive_, file_);
  pooled.versions = {testing::version_on_branch("p1", 1500)};
  // Written by hand into the pool's folder, so p1 exists only there; the primary document holds
  // just v1 and v2.
  testing::put(pool.path() / "local" / drive_path_segment(drive_) / sanitize_file_path_segment(file_) / "history.json",
               kit::to_json_pretty(pooled));

  auto made = create("p1", "from pool");
  ASSERT_TRUE(made.ok()) << made.error().message;
  const LocalHistory doc = stored();
  EXPECT_TRUE(std::any_of(doc.versions.begin(), doc.versions.end(), [](const auto& v) { return v.id == "p1"; }));
  EXPECT_NE(branch_named(doc, "from-pool"), nullptr);
}

// A version only the archive activity catalogue lists (a stub) is found as version
// lists find it, and the stub is written into history.json with the branch.
TEST_F(BranchOpsTest, CreateFromACatalogueStub) {
  store_two_on_main();
  ArchiveActivityCatalog catalog;
  // The stub is listed under the key of this drive and file, and the catalogue goes into the part
  // file that belongs to the same pair; a lookup for this file depends on both.
  catalog.file_versions[archive_catalog_file_key(drive_, file_)] = {{"stubbed", 1500, false}};
  ASSERT_TRUE(write_file_atomic_at(data_.path() / archive_catalog_part_rel(drive_, file_), kit::to_json_pretty(catalog)).ok());

  auto made = create("stubbed", "from stub");
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_TRUE(archive_->limits.empty()) << "the archive is asked only when lists lack the version";
  const LocalHistory doc = stored();
  const auto stub = std::find_if(doc.versions.begin(), doc.versions.end(), [](const auto& v) { return v.id == "stubbed"; });
  // The iterator is dereferenced below, so the test must stop here when the stub is missing.
  ASSERT_NE(stub, doc.versions.end());
  EXPECT_EQ(stub->source, "catalog_stub");
  EXPECT_EQ(branch_named(doc, "from-stub")->base_version_id, "stubbed");
}

// An unreadable primary document is never written over: its bytes are kept aside and
// the branch goes into the document rebuilt in its place.
TEST_F(BranchOpsTest, CreateNeverWritesOverAnUnreadablePrimaryDocument) {
  testing::put(doc_path(), "{ not json");
  // The unreadable document can supply no versions, so the archive has to know v1 for the branch
  // to have a base.
  archive_->rows = {testing::version_on_branch("v1", 1)};
  auto made = create("v1", "x");
  ASSERT_TRUE(made.ok()) << made.error().message;
  // Exactly one copy is set aside, with the original bytes.
  EXPECT_EQ(testing::set_aside_contents(doc_path()), std::vector<std::string>{"{ not json"});
  // This local hides the fixture's stored() for the rest of the test.
  auto stored = local_history_load(data_.path(), drive_, file_);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(std::any_of(stored->branches.begin(), stored->branches.end(),
                          [](const LocalHistoryBranch& b) { return b.branch_id == "x"; }));
}

// While the history folder is unavailable a branch is made only when versions go to
// cloud history (enabled and cloud-primary).
TEST_F(BranchOpsTest, CreateWhileTheHistoryFolderIsUnavailable) {
  store_two_on_main();
  // The configured folder is never created, which is what makes it unavailable. Saving the setting
  // is not enough: the refresh after it updates the availability that the operations consult.
  ASSERT_TRUE(save_history_folder_config(data_.path(), {"customPath", (data_.path() / "gone").string(), std::nullopt}).ok());
  history_folder_refresh(data_.path(), *state_->services);
  // Availability and the relocated root belong to the process and not to `state_`, so they would
  // leak into later tests. A destructor undoes them even when an ASSERT leaves the test early;
  // refreshing against an empty folder finds no custom path.
  struct Restore {
    ~Restore() {
      set_relocated_history_root(std::nullopt);
      testing::TempFolder empty;
      history_folder_refresh(empty.path(), Services{});
    }
  } restore;
  // Without this check the two refusals below could fail for another reason, and the allowed case
  // would prove nothing.
  ASSERT_TRUE(std::holds_alternative<HistoryFolderUnavailable>(history_folder_availability()));

  struct CloudCase {
    bool enabled, primary, allowed;
  };
  // The allowed case comes last because it creates "offline"; run earlier, it would make the
  // refused cases find that branch in the document.
  for (const CloudCase c : {CloudCase{false, true, false}, CloudCase{true, false, false}, CloudCase{true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.enabled << c.primary);
    ASSERT_TRUE(app_preferences_update(data_.path(), [&](AppPreferences& p) {
                  p.cloud_history.enabled = c.enabled;
                  p.cloud_history.cloud_primary_storage = c.primary;
                  return true;
                }).ok());
    auto made = create("v1", "offline");
    if (c.allowed) {
      EXPECT_TRUE(made.ok()) << made.error().message;
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().message, "history_folder_unavailable");
      // A refusal must come before anything is written.
      EXPECT_EQ(branch_named(stored(), "offline"), nullptr);
    }
  }
}

TEST_F(BranchOpsTest, DeleteRefusesMainAndUnknownBranches) {
  store({testing::version_on_branch("v1", 1000)}, {{"my-branch", "experiment", "v1", "v1", std::nullopt, std::nullopt}});
  const std::string before = testing::slurp(doc_path());
  struct DeleteCase {
    std::optional<std::string> id;
    std::string code;
  };
  // Every spelling of main gets its own error. A missing id is an unknown branch here and does not
  // fall back to main as in normalize_branch_id. "my_branch" is not found because the underscore
  // is a kept character and so is not turned into a dash.
  const std::vector<DeleteCase> cases = {
      {"MAIN", "branch_delete_main"}, {" main ", "branch_delete_main"}, {"nope", "branch_not_found"},
      {"my_branch", "branch_not_found"}, {std::nullopt, "branch_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("<none>"));
    auto gone = history_branch_delete_core(*state_, drive_, file_,
                                           c.id ? std::optional<std::string_view>(*c.id) : std::nullopt, std::nullopt);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message, c.code);
  }
  EXPECT_EQ(testing::slurp(doc_path()), before);
  // An id with characters outside the kept set is looked up converted.
  auto converted = history_branch_delete_core(*state_, drive_, file_, "my branch", std::nullopt);
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  // "my branch" becomes "my-branch", and the answer carries the id of the stored row, not the text
  // that was asked for.
  EXPECT_EQ(converted->branch_id, "my-branch");
}

// m1 on main; feature starts at m1; take/1 starts at f1 (on feature); orphan at a
// version that is gone; self at its own version.
TEST_F(BranchOpsTest, DeleteMovesVersionsAndTheActiveBranchToTheBasesBranch) {
  struct MoveCase {
    std::string deleted;
    std::string target;
  };
  // The target is the branch of the version named as base: take/1 has base f1, which is on
  // feature. Main steps in when the base is gone (orphan) or lies on the branch being deleted
  // (self), which cannot receive its own versions.
  const std::vector<MoveCase> cases = {
      {"take/1", "feature"}, {"feature", "main"}, {"orphan", "main"}, {"self", "main"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deleted);
    // All five versions and four rows are stored anew for each case, with the branch to delete as
    // the active one, so that the move of the active branch shows.
    store({testing::version_on_branch("m1", 1000), testing::version_on_branch("f1", 2000, "feature", {"m1"}),
           testing::version_on_branch("t1", 3000, "take/1", {"f1"}), testing::version_on_branch("o1", 4000, "orphan", {"m1"}),
           testing::version_on_branch("s1", 5000, "self", {"m1"})},
          {{"feature", "experiment", "m1", "f1", "Feature", std::nullopt},
           {"take/1", "take", "f1", "t1", std::nullopt, std::nullopt},
           {"orphan", "experiment", "gone", "o1", std::nullopt, std::nullopt},
           {"self", "experiment", " s1 ", "s1", std::nullopt, std::nullopt}},
          c.deleted);
    // Copied at once: the pointer leads into a temporary document that ends with this statement.
    const LocalHistoryBranch before = *branch_named(stored(), c.deleted);

    auto gone = history_branch_delete_core(*state_, drive_, file_, c.deleted, std::nullopt);
    ASSERT_TRUE(gone.ok()) << gone.error().message;
    // The row is returned as it stood before the deletion.
    EXPECT_EQ(*gone, before);
    const LocalHistory doc = stored();
    EXPECT_EQ(branch_named(doc, c.deleted), nullptr);
    EXPECT_EQ(doc.active_branch_id, c.target);
    for (const auto& v : doc.versions) EXPECT_NE(v.branch_id, c.deleted) << v.id;
  }
}

TEST_F(BranchOpsTest, DeleteOfAnInactiveBranchKeepsTheActiveOne) {
  // No row is given for feature; it is known only through the version f1, and that is enough to
  // delete it.
  store({testing::version_on_branch("m1", 1000), testing::version_on_branch("f1", 2000, "feature", {"m1"})}, {}, "main");
  ASSERT_TRUE(history_branch_delete_core(*state_, drive_, file_, "feature", std::nullopt).ok());
  const LocalHistory doc = stored();
  EXPECT_EQ(doc.active_branch_id, "main");
  // Deleting a branch drops no version: f1 stays and only its branch changes to main.
  EXPECT_EQ(doc.versions.size(), 2u);
  for (const auto& v : doc.versions) EXPECT_EQ(v.branch_id, "main");
}

TEST_F(BranchOpsTest, SwitchStoresTheIdAsTheTableHoldsIt) {
  // Again no row is given for "Feature"; the version f1 alone makes it a branch one can switch to.
  store({testing::version_on_branch("m1", 1000), testing::version_on_branch("f1", 2000, "Feature", {"m1"})});
  struct SwitchCase {
    std::string given, active;
  };
  // The cases build on each other: the first leaves main and the second has to come back to it. An
  // empty id means main, as in normalize_branch_id.
  for (const auto& c : {SwitchCase{"  Feature  ", "Feature"}, SwitchCase{" MAIN", "main"}, SwitchCase{"", "main"}}) {
    SCOPED_TRACE(c.given);
    auto switched = history_branch_switch_core(*state_, drive_, file_, c.given, std::nullopt);
    ASSERT_TRUE(switched.ok()) << switched.error().message;
    EXPECT_EQ(switched->branch_id, c.active);
    EXPECT_EQ(stored().active_branch_id, c.active);
  }
  // Ids keep their letter case; no conversion of the name here.
  for (const char* unknown : {"feature", "Feature!"}) {
    // "Feature!" would become "Feature" under the conversion that delete and meta update apply;
    // switching only trims, so it finds nothing.
    auto missing = history_branch_switch_core(*state_, drive_, file_, unknown, std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "branch_not_found");
  }
}

TEST_F(BranchOpsTest, TableOperationsOnAFileWithoutHistoryFailWithTheLoadsError) {
  // Nothing was stored before, so even a switch to main fails: the absent document is reported as
  // such and not created on the way.
  auto switched = history_branch_switch_core(*state_, drive_, file_, "main", std::nullopt);
  ASSERT_FALSE(switched.ok());
  EXPECT_TRUE(local_history_is_absent(switched.error()));
  EXPECT_FALSE(fs::exists(doc_path()));
}

TEST_F(BranchOpsTest, MetaUpdateReplacesBothTitleAndNote) {
  store({testing::version_on_branch("m1", 1000), testing::version_on_branch("f1", 2000, "summer-sale", {"m1"})});
  // The spaced name is converted to find "summer-sale", and title and note are trimmed before they
  // are stored.
  auto first = history_branch_meta_update_core(*state_, drive_, file_, "summer sale", "  Sale art ", " for June ",
                                               std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->title, "Sale art");
  EXPECT_EQ(first->note, "for June");

  // Only a title: the note is cleared.
  auto second = history_branch_meta_update_core(*state_, drive_, file_, "summer-sale", "Sale", std::nullopt, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error().message;
  // Kept in a variable because `saved` points into it and is read by several statements.
  const LocalHistory after_second = stored();
  const LocalHistoryBranch* saved = branch_named(after_second, "summer-sale");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->title, "Sale");
  EXPECT_FALSE(saved->note);
  EXPECT_EQ(*saved, *second);

  // A blank title clears it too.
  auto third = history_branch_meta_update_core(*state_, drive_, file_, "summer-sale", "  ", "n", std::nullopt);
  ASSERT_TRUE(third.ok());
  // The title stored by the update before is gone: a blank text counts as no title and does not
  // mean "leave as it is".
  EXPECT_FALSE(branch_named(stored(), "summer-sale")->title);

  // Updating an unknown branch is an error; it does not create the row.
  auto missing = history_branch_meta_update_core(*state_, drive_, file_, "winter", "t", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "branch_not_found");
}

}  // namespace
}  // namespace kelvo::history
