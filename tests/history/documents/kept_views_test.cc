// Histories kept between loads: a settled history is answered again while nothing it
// was made from has changed, and any change to one of its inputs (a copy of the
// document in any root, the history index it back-fills from, a stored file appearing
// beside a copy) gives a fresh load that shows it.
#include "history/documents/kept_views.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "history/documents/document_get.h"
#include "history/documents/document_paths.h"
#include "history/index/history_index_file.h"
#include "history/versions/version_paths.h"
#include "support/storage_pool_setup.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;

LocalHistoryVersion view_version(const std::string& id, uint64_t ms) {
  LocalHistoryVersion v;
  v.id = id;
  v.timestamp_ms = ms;
  v.reason = "saved";
  v.size_bytes = 10;
  v.content_hash = "hash-" + id;
  return v;
}

bool has_version(const LocalHistory& doc, const std::string& id) {
  for (const auto& v : doc.versions) {
    if (v.id == id) return true;
  }
  return false;
}

class KeptViews : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = make_app_state(data_.path());
    install({.min_versions = 1, .racy_ms = 0});
  }
  void install(KeptHistoryViews::Limits limits) {
    views_ = std::make_shared<KeptHistoryViews>(limits);
    state_->services->provide<KeptHistoryViews>(views_);
  }
  fs::path doc_path(const fs::path& root) const {
    return *history_rel_to_abs(root, local_history_rel_path(drive_, file_));
  }
  void put_doc(const fs::path& root, std::vector<LocalHistoryVersion> versions) const {
    LocalHistory doc = new_local_history(drive_, file_);
    doc.versions = std::move(versions);
    put(doc_path(root), kit::to_json_pretty(doc));
  }
  std::shared_ptr<const LocalHistory> get(LocalHistoryGetOptions options = {}) {
    auto view = local_history_get_shared(*state_, drive_, file_, options);
    EXPECT_TRUE(view.ok()) << (view.ok() ? "" : view.error().message);
    return view.ok() ? *view : nullptr;
  }

  testing::TempFolder data_;
  testing::TempFolder pool_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<KeptHistoryViews> views_;
  const std::string drive_ = "drive_local_1";
  const std::string file_ = "work/poster final.psd";
};

TEST_F(KeptViews, AnUnchangedHistoryIsAnsweredFromTheKeptView) {
  put_doc(history_root(data_.path()), {view_version("ev_a", 1000), view_version("ev_b", 2000)});
  auto first = get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->versions.size(), 2u);
  EXPECT_EQ(get().get(), first.get());
  EXPECT_EQ(views_->size(), 1u);
  // Other options are another view of the file.
  auto folded = get({.fold_near_duplicates = true});
  ASSERT_TRUE(folded);
  EXPECT_NE(folded.get(), first.get());
  EXPECT_EQ(views_->size(), 2u);
}

TEST_F(KeptViews, EveryChangeOfAnInputGivesAFreshLoadThatShowsIt) {
  struct Case {
    const char* name;
    LocalHistoryGetOptions options;
    std::function<void()> change;
    std::function<bool(const LocalHistory&)> shows_it;
  };
  const std::vector<Case> cases = {
      {"a version saved in the history root's copy", {},
       [&] {
         put_doc(history_root(data_.path()),
                 {view_version("ev_a", 1000), view_version("ev_b", 2000), view_version("ev_new", 3000)});
       },
       [](const LocalHistory& doc) { return has_version(doc, "ev_new"); }},
      {"a version in a pool's copy", {},
       [&] { put_doc(pool_.path(), {view_version("ev_in_pool", 2500)}); },
       [](const LocalHistory& doc) { return has_version(doc, "ev_in_pool"); }},
      {"an item of the history index", {.backfill_from_index = true},
       [&] {
         HistoryIndex index;
         RecentFileItem item;
         item.id = "ev_from_index";
         item.drive_id = drive_;
         item.file_name = file_;
         item.reason = "saved";
         item.timestamp_ms = 4000;
         index.recent.push_back(item);
         put(history_root(data_.path()) / "history_index.json", kit::to_json_pretty(index));
       },
       [](const LocalHistory& doc) { return has_version(doc, "ev_from_index"); }},
      {"a snapshot appearing beside the document", {.resolve_pool_refs = true},
       [&] {
         put(*history_rel_to_abs(history_root(data_.path()), version_snapshot_rel_path(drive_, file_, "ev_b")),
             "bytes");
       },
       [](const LocalHistory& doc) {
         for (const auto& v : doc.versions) {
           if (v.id == "ev_b") return !v.snapshot_rel.empty();
         }
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    (void)testing::save_one_secondary_pool(data_.path(), pool_.path());
    fs::remove_all(pool_.path() / "local");
    fs::remove(history_root(data_.path()) / "history_index.json");
    fs::remove_all(doc_path(history_root(data_.path())).parent_path());
    put_doc(history_root(data_.path()), {view_version("ev_a", 1000), view_version("ev_b", 2000)});
    auto before = get(c.options);
    ASSERT_TRUE(before);
    ASSERT_EQ(get(c.options).get(), before.get()) << "kept while nothing changed";
    ASSERT_FALSE(c.shows_it(*before));
    c.change();
    auto after = get(c.options);
    ASSERT_TRUE(after);
    EXPECT_NE(after.get(), before.get());
    EXPECT_TRUE(c.shows_it(*after));
  }
}

TEST_F(KeptViews, AHistoryChangedJustBeforeItsLoadIsNotKept) {
  // A file system's clock may not tell two changes within one of its ticks apart.
  install({.min_versions = 1, .racy_ms = 3'600'000});
  put_doc(history_root(data_.path()), {view_version("ev_a", 1000)});
  auto first = get();
  ASSERT_TRUE(first);
  EXPECT_NE(get().get(), first.get());
  EXPECT_EQ(views_->size(), 0u);
}

TEST_F(KeptViews, TheStoreKeepsItsBoundsAndIsEmptiedOnRequest) {
  install({.min_versions = 2, .max_views = 1, .racy_ms = 0});
  put_doc(history_root(data_.path()), {view_version("ev_a", 1000)});
  (void)get();
  EXPECT_EQ(views_->size(), 0u) << "a short history parses quickly and is not kept";
  put_doc(history_root(data_.path()), {view_version("ev_a", 1000), view_version("ev_b", 2000)});
  (void)get();
  (void)get({.fold_near_duplicates = true});
  EXPECT_EQ(views_->size(), 1u);
  EXPECT_GT(views_->bytes(), 0u);
  views_->clear();
  EXPECT_EQ(views_->size(), 0u);
  EXPECT_EQ(views_->bytes(), 0u);
}

}  // namespace
}  // namespace kelvo::history
