// Histories kept between loads: a settled history is answered again while nothing it
// was made from has changed, and any change to one of its inputs (a copy of the
// document in any root, the history index it back-fills from, a stored file appearing
// beside a copy) gives a fresh load that shows it. After a save that appended to the
// document's journal the view is made again from the copies kept with it and the lines
// appended, parsing nothing; whatever is not such an append is read afresh.
#include "history/documents/kept_views.h"
#include "history/documents/kept_view_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/record_kit/record_io.h"
#include "base/record_kit/record_memory.h"
#include "core/history_root.h"
#include "history/documents/document_get.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "history/documents/document_paths.h"
#include "history/index/history_index_file.h"
#include "history/versions/version_paths.h"
#include "settings/app_preferences.h"
#include "support/stamp_wait.h"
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

// The memory a kept view's sources hold, walked: every document, and what the last
// refresh changed, kept for the view derived after it (the records as they were).
size_t walked_bytes(const KeptViewSources& sources) {
  size_t bytes = sizeof(sources);
  for (const auto& document : sources.documents) bytes += kit::memory_bytes(document.doc) + document.journal_of.size();
  const KeptViewSources::Change& change = sources.last_change;
  bytes += kit::owned_bytes(change.before) + kit::owned_bytes(change.head_before);
  for (const auto* ids : {&change.added, &change.replaced, &change.dropped}) bytes += kit::owned_bytes(*ids);
  return bytes;
}

class KeptViews : public ::testing::Test {
 protected:
  ~KeptViews() override { history_journal_set_min_versions_for_testing(0); }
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

  // Saves `edit`'s change of the stored document as a capture saves it: through a
  // write handle's commit, which appends to the journal when it can.
  void save(const std::function<void(LocalHistory&)>& edit) {
    auto history = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(history.ok()) << history.error().message;
    edit(history->edit());
    auto committed = history->commit(load_history_storage_pools_config(data_.path()));
    ASSERT_TRUE(committed.ok()) << committed.error().message;
  }
  void save_version(const std::string& id, uint64_t ms) {
    save([&](LocalHistory& doc) { doc.versions.insert(doc.versions.begin(), view_version(id, ms)); });
  }
  // What a load made now without the kept views gives, as a reply carries it.
  std::string fresh_reply(LocalHistoryGetOptions options) const {
    auto doc = local_history_get(*state_, drive_, file_, options);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? kit::to_json_compact(*doc) : std::string();
  }
  // A load through the kept views; the documents it parsed go to `parses`.
  std::string kept_reply(LocalHistoryGetOptions options, uint64_t& parses) {
    const uint64_t before = local_history_parses_on_this_thread();
    auto view = get(options);
    parses = local_history_parses_on_this_thread() - before;
    return view ? kit::to_json_compact(*view) : std::string();
  }

  testing::TempFolder data_;
  testing::TempFolder pool_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<KeptHistoryViews> views_;
  const std::string drive_ = "drive_local_1";
  const std::string file_ = "work/poster final.psd";
};

// A caller done with a view the store does not keep lets it go on the store's thread.
TEST(KeptHistoryViewsLetGo, AViewLetGoIsFreedOnTheStoresThread) {
  KeptHistoryViews views;
  std::thread::id freed_on;
  std::mutex freed;
  {
    std::shared_ptr<const LocalHistory> view(new LocalHistory, [&](const LocalHistory* doc) {
      std::lock_guard lock(freed);
      freed_on = std::this_thread::get_id();
      delete doc;
    });
    views.let_go(std::move(view));
  }
  views.wait_freed();
  std::lock_guard lock(freed);
  EXPECT_NE(freed_on, std::thread::id());
  EXPECT_NE(freed_on, std::this_thread::get_id());
}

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

// The history index lists a version the document lacks, for which retention has no
// room: a load with a handle leaves it out and writes nothing, and so does a load from
// the kept copies, which is then settled: after another input's change the view is
// made again without reading the document, and is what a fresh load gives.
TEST_F(KeptViews, AnIndexItemRetentionHasNoRoomForLeavesTheLoadFromTheKeptCopiesSettled) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& prefs) {
                prefs.max_versions_per_file = 10;  // the least a cap may be
                prefs.adaptive_snapshot.tiered_gc_enabled = false;
                return true;
              }).ok());
  std::vector<LocalHistoryVersion> at_the_cap;
  for (int i = 10; i >= 1; --i) at_the_cap.push_back(view_version("ev_" + std::to_string(i), 1000 * i));
  put_doc(history_root(data_.path()), at_the_cap);
  HistoryIndex index;
  RecentFileItem item;
  item.id = "ev_old";
  item.drive_id = drive_;
  item.file_name = file_;
  item.reason = "saved";
  item.timestamp_ms = 500;
  index.recent.push_back(item);
  put(history_root(data_.path()) / "history_index.json", kit::to_json_pretty(index));
  const LocalHistoryGetOptions options{.backfill_from_index = true};
  auto first = get(options);
  ASSERT_TRUE(first);
  EXPECT_FALSE(has_version(*first, "ev_old"));
  EXPECT_EQ(kit::to_json_compact(*first), fresh_reply(options));

  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& prefs) {
                prefs.launch_at_login = !prefs.launch_at_login;
                return true;
              }).ok());
  uint64_t parses = 0;
  const std::string after = kept_reply(options, parses);
  EXPECT_EQ(parses, 0u) << "the document was read again";
  EXPECT_EQ(after, fresh_reply(options));
}

// With tiered retention the room for an index item depends on the time: the first
// tier is full when the history is first read, so the item is refused; then two of
// its versions age past the tier's window and a save adds one. A load now has room for
// the item, so the view after the save is what a fresh load gives, item included.
TEST_F(KeptViews, AnIndexItemRefusedByTheTiersIsTakenAfterASaveOnceItsTierHasRoom) {
  constexpr uint32_t kWindowMs = 60000;
  constexpr uint64_t kAgesOutInMs = 4000;  // the oldest two leave the first tier then (room for a slow machine's first reads)
  ASSERT_TRUE(app_preferences_update(data_.path(), [&](AppPreferences& prefs) {
                prefs.max_versions_per_file = 1000;
                prefs.adaptive_snapshot.tiered_gc_enabled = true;
                prefs.adaptive_snapshot.tier1_window_ms = kWindowMs;
                prefs.adaptive_snapshot.tier1_max_versions = 4;
                prefs.adaptive_snapshot.tier2_window_ms = 86400000;
                prefs.adaptive_snapshot.tier2_max_versions = 1000;
                return true;
              }).ok());
  history_journal_set_min_versions_for_testing(2);
  const uint64_t t0 = now_ms();
  const uint64_t ages_out_at = t0 + kAgesOutInMs;  // past it both are older than the window
  const uint64_t in_the_tier_until = ages_out_at - 11;
  put_doc(history_root(data_.path()), {view_version("ev_recent", t0 - 20000),
                                       view_version("ev_old_2", ages_out_at - kWindowMs - 1),
                                       view_version("ev_old_1", in_the_tier_until - kWindowMs)});
  save_version("ev_start", t0 - 5000);  // written whole: the journal started; the first tier full
  HistoryIndex index;
  RecentFileItem item;
  item.id = "ev_listed";
  item.drive_id = drive_;
  item.file_name = file_;
  item.reason = "saved";
  item.timestamp_ms = t0 - 15000;
  index.recent.push_back(item);
  put(history_root(data_.path()) / "history_index.json", kit::to_json_pretty(index));
  const LocalHistoryGetOptions options{.backfill_from_index = true};

  auto first = get(options);
  ASSERT_TRUE(first);
  const std::string fresh_first = fresh_reply(options);
  ASSERT_LE(now_ms(), in_the_tier_until) << "the first reads came after the oldest versions left the first tier";
  EXPECT_FALSE(has_version(*first, "ev_listed")) << "the first tier had no room";
  EXPECT_EQ(kit::to_json_compact(*first), fresh_first);

  // The wall clock itself is the state waited for.
  while (now_ms() <= ages_out_at)
    std::this_thread::sleep_for(std::chrono::milliseconds(ages_out_at + 1 - now_ms()));
  const std::string journal_before = testing::slurp(history_journal_path(doc_path(history_root(data_.path()))));
  save_version("ev_new", now_ms());
  ASSERT_GT(testing::slurp(history_journal_path(doc_path(history_root(data_.path())))).size(), journal_before.size())
      << "the save appended to the journal";
  auto after = get(options);
  ASSERT_TRUE(after);
  EXPECT_TRUE(has_version(*after, "ev_new"));
  EXPECT_TRUE(has_version(*after, "ev_listed")) << "the first tier has room for the item now";
  EXPECT_EQ(kit::to_json_compact(*after), fresh_reply(options));
}

constexpr LocalHistoryGetOptions kPageOptions{
    .backfill_from_index = true, .resolve_pool_refs = true, .fold_near_duplicates = true};

// A long history, saved once whole so that its saves go to a journal, with a copy in a
// pool holding an older state and a stored file beside one version.
class KeptViewsAfterASave : public KeptViews {
 protected:
  void SetUp() override {
    KeptViews::SetUp();
    history_journal_set_min_versions_for_testing(2);
    (void)testing::save_one_secondary_pool(data_.path(), pool_.path());
    std::vector<LocalHistoryVersion> versions;
    for (int i = 0; i < 40; ++i) versions.push_back(view_version("ev_" + std::to_string(100 + i), 1000 + i * 10));
    put_doc(pool_.path(), versions);
    versions.push_back(view_version("ev_200", 5000));
    versions.back().note = "newest before the saves";
    put_doc(history_root(data_.path()), versions);
    put(snapshot_beside("ev_120"), "bytes");
    save_version("ev_300", 6000);  // written whole, the journal started
    ASSERT_TRUE(fs::exists(journal()));
    save([](LocalHistory& doc) {  // the journal's first line
      for (auto& v : doc.versions) {
        if (v.id == "ev_200") v.pinned = true;
      }
    });
    ASSERT_NE(testing::slurp(journal()).find("ev_200"), std::string::npos);
  }
  fs::path journal() const { return history_journal_path(doc_path(history_root(data_.path()))); }
  fs::path snapshot_beside(const std::string& id) const {
    return *history_rel_to_abs(history_root(data_.path()), version_snapshot_rel_path(drive_, file_, id));
  }
};

TEST_F(KeptViewsAfterASave, TheLoadAfterASaveAppliesTheJournalAndEqualsAFreshLoad) {
  for (LocalHistoryGetOptions options : {LocalHistoryGetOptions{}, kPageOptions}) {
    uint64_t parses = 0;
    ASSERT_EQ(kept_reply(options, parses), fresh_reply(options));
    EXPECT_GT(parses, 0u) << "the first load reads the copies";
  }
  const std::string journal_before = testing::slurp(journal());
  save_version("ev_301", 7000);
  save([](LocalHistory& doc) {
    for (auto& v : doc.versions) {
      if (v.id == "ev_130") v.note = "a note added";
    }
  });
  put(snapshot_beside("ev_301"), "bytes");  // the capture's stored file of the new version
  ASSERT_GT(testing::slurp(journal()).size(), journal_before.size());
  ASSERT_EQ(testing::slurp(journal()).substr(0, journal_before.size()), journal_before) << "the saves appended";
  for (LocalHistoryGetOptions options : {LocalHistoryGetOptions{}, kPageOptions}) {
    uint64_t parses = 0;
    const std::string kept = kept_reply(options, parses);
    EXPECT_EQ(parses, 0u) << "the lines appended are applied to the kept copies";
    EXPECT_EQ(kept, fresh_reply(options));
    EXPECT_NE(kept.find("ev_301"), std::string::npos);
  }
  // And again after one more save, from the copies brought up to date.
  save_version("ev_302", 8000);
  uint64_t parses = 0;
  EXPECT_EQ(kept_reply(kPageOptions, parses), fresh_reply(kPageOptions));
  EXPECT_EQ(parses, 0u);
}

// Two loads at once: one is handed the stale view, then another takes the sources
// first, brings them past a save (a note), keeps its own view with them, and a save
// of one new version follows. The first load's sources then hold facts of the other's
// view, not of the stale one: the new version is not put on the view that lacks the
// note; what it answers is what a fresh load gives.
TEST_F(KeptViewsAfterASave, ALoadHandedAViewOlderThanTheSourcesItTakesDoesNotDeriveFromIt) {
  ASSERT_NE(get(), nullptr);  // the view and its sources kept
  save([](LocalHistory& doc) {
    for (auto& v : doc.versions) {
      if (v.id == "ev_130") v.note = "a note the other load saw";
    }
  });
  bool ran = false;
  set_history_get_stale_view_hook_for_testing([&] {
    set_history_get_stale_view_hook_for_testing(nullptr);
    ran = true;
    auto other = get();  // takes the sources first and keeps its view with them
    ASSERT_NE(other, nullptr);
    ASSERT_NE(kit::to_json_compact(*other).find("a note the other load saw"), std::string::npos);
    save_version("ev_301", 7000);
  });
  const size_t derived_before = views_->derived();
  auto view = get();
  set_history_get_stale_view_hook_for_testing(nullptr);
  ASSERT_TRUE(ran);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(views_->derived(), derived_before);
  EXPECT_EQ(kit::to_json_compact(*view), fresh_reply({}));
  EXPECT_NE(kit::to_json_compact(*view).find("a note the other load saw"), std::string::npos);
  // And the next one-version save derives again from the view kept now.
  save_version("ev_302", 8000);
  const size_t derived_then = views_->derived();
  auto next = get();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(views_->derived(), derived_then + 1);
  EXPECT_EQ(kit::to_json_compact(*next), fresh_reply({}));
}

// A new version whose parents name one short id twice beside a blank one, read with
// the options that fold: the derived view keeps both entries, as a fresh load does.
TEST_F(KeptViewsAfterASave, ADerivedVersionNamingAShortParentTwiceKeepsItAsAFreshLoadDoes) {
  ASSERT_NE(get(kPageOptions), nullptr);
  save([](LocalHistory& doc) {
    LocalHistoryVersion v = view_version("ev_301", 7000);
    v.parent_ids = {"", "ev_300", "ev_300"};
    doc.versions.insert(doc.versions.begin(), std::move(v));
  });
  const size_t derived_before = views_->derived();
  auto view = get(kPageOptions);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(views_->derived(), derived_before + 1) << "the view is derived";
  EXPECT_EQ(kit::to_json_compact(*view), fresh_reply(kPageOptions));
}

// The sources count their memory once per change of a document: after a save, the
// grown copy is counted again and the pool's, unchanged, keeps its count; either way
// the count is what walking every document now gives.
TEST_F(KeptViewsAfterASave, TheSourcesCountTheMemoryOfEachDocumentAsItNowStands) {
  const auto walked = walked_bytes;
  std::unique_ptr<KeptViewSources> sources = kept_view_sources_read(*state_, drive_, file_, 0);
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->documents.size(), 2u) << "the history root's copy and the pool's";
  EXPECT_EQ(kept_view_sources_bytes(*sources), walked(*sources));
  const size_t pool_bytes = sources->documents[1].doc_bytes;
  const size_t bytes_before = kept_view_sources_bytes(*sources);
  save([](LocalHistory& doc) {
    for (auto& v : doc.versions) {
      if (v.id == "ev_130") v.note = std::string(4000, 'n');  // out of line: more memory
    }
  });
  save_version("ev_301", 7000);
  ASSERT_TRUE(kept_view_sources_refresh(*state_, drive_, file_, *sources, 0));
  EXPECT_EQ(sources->lines_applied, 2u);
  EXPECT_EQ(sources->documents[1].doc_bytes, pool_bytes);
  EXPECT_EQ(kept_view_sources_bytes(*sources), walked(*sources));
  EXPECT_GT(kept_view_sources_bytes(*sources), bytes_before + 4000);
  // One line at a time: only the records it changed are counted again.
  const std::vector<std::pair<const char*, std::function<void()>>> one_line_saves = {
      {"the long note made short", [&] {
         save([](LocalHistory& doc) {
           for (auto& v : doc.versions) {
             if (v.id == "ev_130") v.note = "short";
           }
         });
       }},
      {"a new version", [&] { save_version("ev_302", 7100); }},
      {"a note made long again", [&] {
         save([](LocalHistory& doc) {
           for (auto& v : doc.versions) {
             if (v.id == "ev_130") v.note = std::string(900, 'm');
           }
         });
       }},
  };
  for (const auto& [what, one_save] : one_line_saves) {
    one_save();
    ASSERT_TRUE(kept_view_sources_refresh(*state_, drive_, file_, *sources, 0)) << what;
    EXPECT_EQ(sources->lines_applied, 1u) << what;
    EXPECT_EQ(sources->documents[1].doc_bytes, pool_bytes) << what;
    EXPECT_EQ(kept_view_sources_bytes(*sources), walked(*sources)) << what;
  }
}

// A kept copy brought up to date save after save holds its versions in a block near
// their count (never the double of a list read into an exact block), and the slots a
// dropped version leaves before the first own nothing: the memory counted is the memory
// held. Both stored orders: a new version first and the last dropped; the first dropped
// and a new one last.
TEST_F(KeptViewsAfterASave, AKeptCopySavedOnHoldsItsVersionsNearTheirCountAndNothingInItsSpareRoom) {
  std::unique_ptr<KeptViewSources> sources = kept_view_sources_read(*state_, drive_, file_, 0);
  ASSERT_TRUE(sources);
  const auto long_version = [](const std::string& id, uint64_t ms) {
    LocalHistoryVersion v = view_version(id, ms);
    v.note = std::string(3000, 'n');
    v.risk_detail = std::string(2000, 'r');
    v.thumb_rel = "thumbs/a rather long thumbnail name " + id + ".png";
    return v;
  };
  struct Shape {
    const char* what;
    std::function<void(LocalHistory&, LocalHistoryVersion)> save;
  };
  const Shape shapes[] = {
      {"a new version first, the last dropped",
       [](LocalHistory& doc, LocalHistoryVersion v) {
         doc.versions.pop_back();
         doc.versions.insert(doc.versions.begin(), std::move(v));
       }},
      {"the first dropped, a new version last",
       [](LocalHistory& doc, LocalHistoryVersion v) {
         doc.versions.erase(doc.versions.begin());
         doc.versions.push_back(std::move(v));
       }},
  };
  uint64_t ms = 9000;
  for (const Shape& shape : shapes) {
    for (int save_no = 0; save_no < 30; ++save_no) {
      const std::string id = "ev_" + std::to_string(ms);
      save([&](LocalHistory& doc) { shape.save(doc, long_version(id, ms)); });
      ms += 10;
      ASSERT_TRUE(kept_view_sources_refresh(*state_, drive_, file_, *sources, 0)) << shape.what;
      ASSERT_EQ(sources->lines_applied, 1u) << shape.what;
      const LocalHistoryVersions& versions = sources->documents[0].doc.versions;
      ASSERT_TRUE(has_version(sources->documents[0].doc, id)) << shape.what;
      const size_t count = versions.size();
      EXPECT_LE(versions.capacity(), count + count / 16 + 9) << shape.what << ", save " << save_no;
      for (size_t k = 1; k <= versions.front_room(); ++k) {
        // The spare slots lie right before the first version, in the list's block.
        EXPECT_EQ(kit::owned_bytes(*(versions.data() - k)), 0u) << shape.what << ", save " << save_no << ", slot " << k;
      }
      EXPECT_EQ(kept_view_sources_bytes(*sources), walked_bytes(*sources)) << shape.what;
      if (sources->last_change.before_kept) {
        EXPECT_FALSE(sources->last_change.before.empty()) << shape.what;  // the dropped record, counted
      }
    }
  }
}

// Whatever a kept copy cannot be brought to by lines appended is read afresh; what the
// view derives from other inputs is derived again. Either way it equals a fresh load.
TEST_F(KeptViewsAfterASave, WhatIsNotAnAppendIsReadAfreshAndEveryViewEqualsAFreshLoad) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool reads_copies;  // a copy parsed again
  };
  const fs::path primary = doc_path(history_root(data_.path()));
  const std::vector<Case> cases = {
      {"the base compacted (written whole, the journal started afresh)",
       [&] {
         save_version("ev_301", 7000);
         auto doc = local_history_load(data_.path(), drive_, file_);
         ASSERT_TRUE(doc.ok());
         doc->versions.front().note = "compacted";
         const std::string text = kit::to_json_pretty(*doc);
         ASSERT_TRUE(history_document_write_whole(primary, text, doc->versions.size(), Durability::now).ok());
       },
       true},
      {"the journal rewritten with the same size",
       [&] {
         std::string text = testing::slurp(journal());
         for (size_t at = text.find("ev_200"); at != std::string::npos; at = text.find("ev_200", at))
           text.replace(at, 6, "ev_209");
         put(journal(), text);
       },
       true},
      {"the journal truncated to a line before",
       [&] {
         const uint64_t size = fs::file_size(journal());
         save_version("ev_301", 7000);
         save_version("ev_302", 7100);
         uint64_t parses = 0;
         ASSERT_EQ(kept_reply(kPageOptions, parses), fresh_reply(kPageOptions));
         ASSERT_EQ(parses, 0u);
         fs::resize_file(journal(), size);
       },
       true},
      {"the journal grown by bytes that are not a whole line",
       [&] { put(journal(), testing::slurp(journal()) + "{\"head\":"); },
       false},
      {"a pool's copy changed",
       [&] {
         put_doc(pool_.path(), {view_version("ev_100", 1000), view_version("ev_in_pool", 5500)});
         save_version("ev_301", 7000);
       },
       true},
      {"a snapshot file of an older version removed",
       [&] {
         fs::remove(snapshot_beside("ev_120"));
         save_version("ev_301", 7000);
       },
       false},
      {"an index item the document lacks",
       [&] {
         HistoryIndex index;
         RecentFileItem item;
         item.id = "ev_from_index";
         item.drive_id = drive_;
         item.file_name = file_;
         item.reason = "saved";
         item.timestamp_ms = 9000;
         index.recent.push_back(item);
         put(history_root(data_.path()) / "history_index.json", kit::to_json_pretty(index));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove(history_root(data_.path()) / "history_index.json");
    uint64_t parses = 0;
    ASSERT_EQ(kept_reply(kPageOptions, parses), fresh_reply(kPageOptions));
    c.change();
    const std::string kept = kept_reply(kPageOptions, parses);
    EXPECT_EQ(kept, fresh_reply(kPageOptions));
    if (c.reads_copies) {
      EXPECT_GT(parses, 0u);
    } else {
      EXPECT_EQ(parses, 0u);
    }
  }
}

// The texts of a view's versions, kept with it for the replies that write it whole:
// after each kind of save the next view's texts are taken from the view before's
// wherever a version is unchanged, and the reply written with them is what a fresh
// load gives.
TEST_F(KeptViewsAfterASave, TheVersionTextsAfterASaveAreTakenFromTheViewBeforeAndWriteAFreshLoad) {
  struct Case {
    const char* name;
    std::function<void()> change;
    size_t changed;  // versions written again (the others are taken)
  };
  const auto edit_version = [&](const std::string& id, const std::function<void(LocalHistoryVersion&)>& edit) {
    save([&](LocalHistory& doc) {
      for (auto& v : doc.versions) {
        if (v.id == id) edit(v);
      }
    });
  };
  const std::vector<Case> cases = {
      {"a new version", [&] { save_version("ev_301", 7000); }, 1},
      {"a note edited", [&] { edit_version("ev_130", [](LocalHistoryVersion& v) { v.note = "a note"; }); }, 1},
      {"the oldest dropped",
       [&] { save([](LocalHistory& doc) { doc.versions.erase(doc.versions.end() - 1); }); }, 0},
      {"a version on a branch of its own",
       [&] {
         edit_version("ev_110", [](LocalHistoryVersion& v) { v.branch_id = "take/alt"; });
         save_version("ev_301", 7000);
       },
       2},
      {"a pool's copy changed",
       [&] {
         put_doc(pool_.path(), {view_version("ev_100", 1000), view_version("ev_in_pool", 5500)});
         save_version("ev_301", 7000);
       },
       2},
      {"a version the same as its neighbour but for its time, folded with it",
       [&] {
         save([](LocalHistory& doc) {
           LocalHistoryVersion v = doc.versions.front();
           v.id = "ev_301";
           v.timestamp_ms += 1;
           doc.versions.insert(doc.versions.begin(), v);
         });
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto before = get(kPageOptions);
    ASSERT_NE(before, nullptr);
    auto texts_before = views_->texts_of(before);
    ASSERT_NE(texts_before, nullptr);
    EXPECT_EQ(texts_before->taken(), 0u);
    EXPECT_EQ(views_->texts_of(before), texts_before) << "made once a view";
    c.change();
    auto after = get(kPageOptions);
    ASSERT_NE(after, nullptr);
    ASSERT_NE(after, before);
    auto texts = views_->texts_of(after);
    ASSERT_NE(texts, nullptr);
    ASSERT_EQ(texts->size(), after->versions.size());
    EXPECT_LE(texts->taken() + c.changed, after->versions.size());
    EXPECT_GE(texts->taken() + c.changed + 1, after->versions.size()) << "the unchanged are taken";
    std::string reply;
    kit::JsonWriter w(reply, kit::JsonStyle::compact);
    HistoryViewReply{after, texts}.write_json(w);
    EXPECT_EQ(reply, fresh_reply(kPageOptions));
    EXPECT_EQ(reply, kit::to_json_compact(*after));
  }
}

// A save that drops a version another copy seems to hold, where the merge does not take
// that copy's record as the view's: the view after it is still what a fresh load gives.
TEST_F(KeptViewsAfterASave, ADroppedVersionHeldOnlyWhereTheMergeDoesNotTakeItGivesAFreshLoad) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before the view the save is derived from
    std::string dropped;
  };
  const std::vector<Case> cases = {
      {"the pool's copy at the file's path names another file",
       [&] {
         LocalHistory other = new_local_history(drive_, "work/another poster.psd");
         for (int i = 0; i < 40; ++i)
           other.versions.push_back(view_version("ev_" + std::to_string(100 + i), 1000 + i * 10));
         put(doc_path(pool_.path()), kit::to_json_pretty(other));
       },
       "ev_105"},
      {"a near-duplicate at the same time folded into it, which the fold keeps once it moves after it",
       [&] {
         std::vector<LocalHistoryVersion> held;
         for (int i = 0; i < 40; ++i) held.push_back(view_version("ev_" + std::to_string(100 + i), 1000 + i * 10));
         held.push_back(view_version("ev_twin_a", 5500));
         held.back().content_hash = "hash-twin";
         put_doc(pool_.path(), held);
         save([](LocalHistory& doc) {
           LocalHistoryVersion second = view_version("ev_twin_b", 5500);
           second.content_hash = "hash-twin";
           doc.versions.insert(doc.versions.begin(), second);
           LocalHistoryVersion first = view_version("ev_twin_a", 5500);
           first.content_hash = "hash-twin";
           doc.versions.insert(doc.versions.begin(), first);  // first in the root's walk
         });
       },
       "ev_twin_a"},
  };
  for (const Case& c : cases) {
    for (const LocalHistoryGetOptions options : {LocalHistoryGetOptions{}, kPageOptions}) {
      SCOPED_TRACE(std::string(c.name) + (options.fold_near_duplicates ? ", folding" : ", not folding"));
      SetUp();
      c.arrange();
      ASSERT_NE(get(options), nullptr);
      save([&](LocalHistory& doc) {
        for (size_t i = 0; i < doc.versions.size(); ++i) {
          if (doc.versions[i].id == c.dropped) doc.versions.erase(doc.versions.begin() + static_cast<std::ptrdiff_t>(i));
        }
        doc.versions.insert(doc.versions.begin(), view_version("ev_301", 7000));
      });
      uint64_t parses = 0;
      EXPECT_EQ(kept_reply(options, parses), fresh_reply(options));
    }
  }
}

// The view after a save of one new version is made from the view before: taken apart
// when nothing else holds it, copied when a reader holds it (the view itself, or the
// texts a reply is written with, which hold it). A reader's view never changes under
// it; the new view and its texts are what a fresh load gives, the texts the same as
// those written afresh.
TEST_F(KeptViewsAfterASave, AViewHeldByAReaderIsCopiedAndOneHeldByNoneIsTakenAndEachGivesAFreshLoad) {
  enum class Held { nothing, the_view, the_texts };
  struct Case {
    const char* name;
    Held held;
    bool texts_written;  // the reply before asked for the texts of the view before
  };
  const std::vector<Case> cases = {
      {"held by nothing, no texts", Held::nothing, false},
      {"held by nothing, with its texts", Held::nothing, true},
      {"the view held by a reader", Held::the_view, true},
      {"its texts held by a reply", Held::the_texts, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::shared_ptr<const LocalHistory> before = get(kPageOptions);
    ASSERT_NE(before, nullptr);
    std::shared_ptr<const VersionTexts> texts_before = c.texts_written ? views_->texts_of(before) : nullptr;
    const std::string before_json = kit::to_json_compact(*before);
    const size_t before_count = before->versions.size();
    // What the reader keeps; everything else lets go.
    std::shared_ptr<const LocalHistory> reader_view = c.held == Held::the_view ? before : nullptr;
    std::shared_ptr<const VersionTexts> reader_texts = c.held == Held::the_texts ? texts_before : nullptr;
    const LocalHistory* const before_address = before.get();
    before.reset();
    texts_before.reset();
    save_version("ev_301", 7000);
    const size_t derived = views_->derived();
    const size_t taken = views_->taken_over();
    auto after = get(kPageOptions);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(views_->derived(), derived + 1) << "made from the view before";
    EXPECT_EQ(views_->taken_over(), taken + (c.held == Held::nothing ? 1 : 0));
    const std::string fresh = fresh_reply(kPageOptions);
    EXPECT_EQ(kit::to_json_compact(*after), fresh);
    ASSERT_EQ(after->versions.size(), before_count + 1);
    EXPECT_EQ(after->versions.front().id, "ev_301");
    if (reader_view) {
      EXPECT_EQ(reader_view.get(), before_address);
      EXPECT_EQ(kit::to_json_compact(*reader_view), before_json) << "a view handed out never changes";
    }
    if (reader_texts) {
      ASSERT_EQ(reader_texts->view().get(), before_address);
      EXPECT_EQ(kit::to_json_compact(*reader_texts->view()), before_json) << "the texts' view never changes";
      std::string reply;
      kit::JsonWriter w(reply, kit::JsonStyle::compact);
      HistoryViewReply{reader_texts->view(), reader_texts}.write_json(w);
      EXPECT_EQ(reply, before_json) << "the reply in flight writes the view it holds";
    }
    auto texts = views_->texts_of(after);
    ASSERT_NE(texts, nullptr);
    ASSERT_EQ(texts->size(), after->versions.size());
    if (c.texts_written) EXPECT_EQ(texts->taken(), before_count) << "all but the new one taken";
    const auto made = VersionTexts::make(after, nullptr);
    for (size_t i = 0; i < texts->size(); ++i) ASSERT_EQ(texts->at(i), made->at(i)) << "version " << i;
    std::string reply;
    kit::JsonWriter w(reply, kit::JsonStyle::compact);
    HistoryViewReply{after, texts}.write_json(w);
    EXPECT_EQ(reply, fresh);
    // And the next save derives again from this view, now held by the test: copied.
    save_version("ev_302", 8000);
    const size_t taken_then = views_->taken_over();
    auto next = get(kPageOptions);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(views_->taken_over(), taken_then);
    EXPECT_EQ(kit::to_json_compact(*next), fresh_reply(kPageOptions));
    EXPECT_EQ(kit::to_json_compact(*after), fresh) << "the view held is as it was";
    after.reset();
    texts.reset();
    // Held by none again (the texts the test asked for let go): taken.
    save_version("ev_303", 9000);
    next.reset();
    const size_t taken_last = views_->taken_over();
    auto last = get(kPageOptions);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(views_->taken_over(), taken_last + 1);
    EXPECT_EQ(kit::to_json_compact(*last), fresh_reply(kPageOptions));
  }
}

// A read just after a save gives a view the store does not answer again (its inputs
// changed within the racy window); the texts it made from the view before's still
// answer that view's reply, so it is written from them, as a fresh load.
TEST_F(KeptViewsAfterASave, TheTextsOfAViewNotAnsweredAgainAfterASaveStillWriteItsReply) {
  install({.min_versions = 1, .racy_ms = 2000});
  // The view before answered again once its inputs are older than the racy window.
  std::shared_ptr<const LocalHistory> before;
  for (int tries = 0; tries < 200 && views_->size() == 0; ++tries) {
    before = get(kPageOptions);
    ASSERT_NE(before, nullptr);
    if (views_->size() == 0) {
      ASSERT_TRUE(testing::wait_until_changes_are_older_than({data_.path(), pool_.path()},
                                                            std::chrono::milliseconds(2100)));
    }
  }
  ASSERT_EQ(views_->size(), 1u) << "the view before is kept";
  ASSERT_EQ(get(kPageOptions), before);
  ASSERT_NE(views_->texts_of(before), nullptr);
  before.reset();
  save_version("ev_301", 7000);
  const size_t derived = views_->derived();
  auto after = get(kPageOptions);
  ASSERT_NE(after, nullptr);
  ASSERT_EQ(views_->derived(), derived + 1);
  EXPECT_EQ(views_->size(), 0u) << "changed just before: not answered again";
  auto texts = views_->texts_of(after);
  ASSERT_NE(texts, nullptr) << "the texts made with the view answer its reply";
  EXPECT_EQ(texts->view(), after);
  EXPECT_EQ(texts->taken() + 1, after->versions.size());
  std::string reply;
  kit::JsonWriter w(reply, kit::JsonStyle::compact);
  HistoryViewReply{after, texts}.write_json(w);
  EXPECT_EQ(reply, fresh_reply(kPageOptions));
  EXPECT_EQ(reply, kit::to_json_compact(*after));
}

// A sequence of saves of every kind, drawn at random from fixed seeds: after each, the
// view made from what was kept (the copies brought up to date, the texts of the view
// before) is byte for byte what a fresh load gives, for each reader's options.
TEST_F(KeptViewsAfterASave, ARandomSequenceOfSavesGivesAfterEachWhatAFreshLoadGives) {
  constexpr LocalHistoryGetOptions kBridgeOptions{.backfill_from_index = true, .resolve_pool_refs = true,
                                                  .resolve_thumb_refs = false};
  const std::vector<LocalHistoryGetOptions> readers = {LocalHistoryGetOptions{}, kPageOptions, kBridgeOptions};
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Each seed starts from nothing: the set-up's checks of the journal it starts must
    // not be met by the journal and stored files the seed before left.
    state_.reset();
    for (const fs::path& folder : {data_.path(), pool_.path()}) {
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    }
    SetUp();
    std::mt19937 rng(seed);
    const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int next_id = 400;
    uint64_t next_ms = 10000;
    bool pool_listed = true;
    std::string active = "main";
    std::string next_held_by_pool;  // the id the next new version takes, a pool's copy holding it
    std::vector<std::string> hidden;  // versions a pool's record of a reason left out stands for
    const auto newest = [&](const LocalHistory& doc) -> const LocalHistoryVersion* {
      const LocalHistoryVersion* found = nullptr;
      for (const auto& v : doc.versions) {
        if (std::find(hidden.begin(), hidden.end(), v.id) != hidden.end()) continue;  // no parent: not listed
        if (found == nullptr || v.timestamp_ms > found->timestamp_ms) found = &v;
      }
      return found;
    };
    // The links to a version that goes are cut, as retention and deletion cut them.
    const auto drop_at = [](LocalHistory& doc, size_t at) {
      const std::string id = doc.versions[at].id;
      doc.versions.erase(doc.versions.begin() + static_cast<std::ptrdiff_t>(at));
      for (auto& v : doc.versions) std::erase(v.parent_ids, id);
    };
    const auto new_version = [&](LocalHistory& doc) -> LocalHistoryVersion& {
      LocalHistoryVersion v = view_version("ev_" + std::to_string(next_id++), next_ms += 10);
      if (!next_held_by_pool.empty()) v.id = std::exchange(next_held_by_pool, std::string());
      if (const LocalHistoryVersion* parent = newest(doc)) v.parent_ids = {parent->id};
      v.branch_id = active;
      doc.versions.insert(doc.versions.begin(), std::move(v));
      return doc.versions.front();
    };
    // The ids the pool's copy holds while it is listed.
    std::vector<std::string> pool_ids;
    for (int i = 0; i < 40; ++i) pool_ids.push_back("ev_" + std::to_string(100 + i));
    // A version whose going the view after the save can be made from the view before
    // by every reader that does not fold: not the newest, no pool's copy holding it,
    // named by no branch, its branch's base stored. Dropped as deletion drops it: its
    // children take its parents. False when there is none.
    const auto plain_drop = [&](LocalHistory& doc) {
      const LocalHistoryVersion* top = newest(doc);
      std::vector<size_t> candidates;
      for (size_t i = 0; i < doc.versions.size(); ++i) {
        const LocalHistoryVersion& v = doc.versions[i];
        if (&v == top || (pool_listed && std::find(pool_ids.begin(), pool_ids.end(), v.id) != pool_ids.end()))
          continue;
        const std::string branch = v.branch_id.value_or("main");
        bool named = false;
        bool based = false;
        for (const auto& b : doc.branches) {
          named = named || b.head_version_id == v.id || b.base_version_id == v.id;
          if (b.branch_id == branch) based = b.base_version_id.has_value() && !b.base_version_id->empty();
        }
        if (!named && based) candidates.push_back(i);
      }
      if (candidates.empty()) return false;
      const size_t at = candidates[pick(candidates.size())];
      const LocalHistoryVersion gone = doc.versions[at];
      doc.versions.erase(doc.versions.begin() + static_cast<std::ptrdiff_t>(at));
      for (auto& v : doc.versions) {
        if (std::find(v.parent_ids.begin(), v.parent_ids.end(), gone.id) == v.parent_ids.end()) continue;
        std::erase(v.parent_ids, gone.id);
        for (const std::string& parent : gone.parent_ids) {
          if (std::find(v.parent_ids.begin(), v.parent_ids.end(), parent) == v.parent_ids.end())
            v.parent_ids.push_back(parent);
        }
      }
      return true;
    };
    bool plain = false;  // the step dropped only such versions
    bool head_dropped = false;
    const auto oldest_at = [](const LocalHistory& doc) {
      size_t at = 0;
      for (size_t i = 1; i < doc.versions.size(); ++i) {
        if (doc.versions[i].timestamp_ms < doc.versions[at].timestamp_ms) at = i;
      }
      return at;
    };
    // A new version of the newest's content moments after it; with `noted` the newest
    // gets a note in the same save: always listed, it stays and the new one folds away.
    const auto near_duplicate = [&](bool noted) {
      save([&](LocalHistory& doc) {
        LocalHistoryVersion* last = const_cast<LocalHistoryVersion*>(newest(doc));
        if (last != nullptr && noted) last->note = "kept: noted";
        const std::optional<std::string> hash = last ? last->content_hash : std::nullopt;
        new_version(doc).content_hash = hash;
      });
    };
    const std::vector<std::pair<const char*, std::function<void()>>> kinds = {
        {"a new version", [&] { save([&](LocalHistory& doc) { (void)new_version(doc); }); }},
        {"the oldest dropped as a new version comes (a pool may still hold it)",
         [&] {
           save([&](LocalHistory& doc) {
             drop_at(doc, oldest_at(doc));
             (void)new_version(doc);
           });
         }},
        {"a note put on a version",
         [&] {
           save([&](LocalHistory& doc) {
             doc.versions[pick(doc.versions.size())].note = "note " + std::to_string(rng() % 1000);
           });
         }},
        {"a version renamed",
         [&] {
           save([&](LocalHistory& doc) {
             auto& v = doc.versions[pick(doc.versions.size())];
             v.milestone_title = "title " + std::to_string(rng() % 1000);
             v.is_milestone = true;
           });
         }},
        {"a version deleted",
         [&] {
           save([&](LocalHistory& doc) {
             if (doc.versions.size() > 3) drop_at(doc, pick(doc.versions.size()));
           });
         }},
        {"a switch to another branch, saved on it",
         [&] {
           active = active == "main" ? "take/alt-" + std::to_string(rng() % 3) : "main";
           save([&](LocalHistory& doc) {
             doc.active_branch_id = active;
             (void)new_version(doc);
           });
         }},
        {"a new version whose content hash is lost",
         [&] { save([&](LocalHistory& doc) { new_version(doc).content_hash.reset(); }); }},
        {"a new version at the time of the last one (two versions at one time)",
         [&] {
           const uint64_t last_ms = next_ms;
           save([&](LocalHistory& doc) { new_version(doc).timestamp_ms = last_ms; });
         }},
        {"the active branch's stored base taken away, saved on it",
         [&] {
           save([&](LocalHistory& doc) {
             for (auto& branch : doc.branches) {
               if (branch.branch_id == active) branch.base_version_id.reset();
             }
             (void)new_version(doc);
           });
         }},
        {"a pool appearing or disappearing",
         [&] {
           pool_listed = !pool_listed;
           if (pool_listed) {
             (void)testing::save_one_secondary_pool(data_.path(), pool_.path());
           } else {
             ASSERT_TRUE(save_history_storage_pools_config(data_.path(), {}).ok());
           }
           save([&](LocalHistory& doc) { (void)new_version(doc); });
         }},
        {"the pool's copy changed",
         [&] {
           std::vector<LocalHistoryVersion> held;
           for (int i = 0; i < 40; ++i) {
             if (rng() % 4 != 0) held.push_back(view_version("ev_" + std::to_string(100 + i), 1000 + i * 10));
           }
           held.push_back(view_version("ev_pool_" + std::to_string(next_id++), next_ms += 10));
           put_doc(pool_.path(), held);
           pool_ids.clear();
           for (const auto& v : held) pool_ids.push_back(v.id);
           next_held_by_pool.clear();
         }},
        {"a new version older than the newest (the clock set back)",
         [&] { save([&](LocalHistory& doc) { new_version(doc).timestamp_ms = next_ms - 25; }); }},
        {"a new version whose id a pool's copy already holds, richer (the pool read before the save)",
         [&] {
           // Of a reason the timeline leaves out: the view before does not list it.
           const bool left_out = rng() % 2 == 0;
           std::vector<LocalHistoryVersion> held;
           for (int i = 0; i < 40; ++i) held.push_back(view_version("ev_" + std::to_string(100 + i), 1000 + i * 10));
           next_held_by_pool = "ev_held_" + std::to_string(next_id);
           held.push_back(view_version(next_held_by_pool, next_ms + 10));
           held.back().note = "held by the pool";
           held.back().cloud_version_id = "cloud-held";
           if (left_out) {
             held.back().reason = "adobe_autorecover";
             hidden.push_back(next_held_by_pool);
           }
           put_doc(pool_.path(), held);
           pool_ids.clear();
           for (const auto& v : held) pool_ids.push_back(v.id);
           for (const LocalHistoryGetOptions options : readers) (void)get(options);
           save([&](LocalHistory& doc) { (void)new_version(doc); });
         }},
        {"a new version of the newest's content moments after it (a near-duplicate)",
         [&] { near_duplicate(false); }},
        {"a near-duplicate of the newest, given a note in the same save (it stays, the new one folds away)",
         [&] { near_duplicate(true); }},
        {"a version dropped as a new version comes, its children taking its parents",
         [&] {
           save([&](LocalHistory& doc) {
             plain = plain_drop(doc);
             (void)new_version(doc);
           });
         }},
        {"three versions dropped at once as a new version comes",
         [&] {
           save([&](LocalHistory& doc) {
             plain = doc.versions.size() > 6;
             for (int i = 0; i < 3 && plain; ++i) plain = plain_drop(doc);
             (void)new_version(doc);
           });
         }},
        {"more versions dropped at once than a view is derived after (nine), as a new version comes",
         [&] {
           save([&](LocalHistory& doc) {
             for (int i = 0; i < 9 && doc.versions.size() > 3; ++i) drop_at(doc, oldest_at(doc));
             (void)new_version(doc);
           });
         }},
        {"a branch's head dropped as a new version comes on another branch",
         [&] {
           save([&](LocalHistory& doc) {
             for (const auto& b : doc.branches) {
               if (b.branch_id == active || !b.head_version_id) continue;
               for (size_t i = 0; i < doc.versions.size(); ++i) {
                 if (doc.versions[i].id == *b.head_version_id && &doc.versions[i] != newest(doc)) {
                   drop_at(doc, i);
                   head_dropped = true;
                   break;
                 }
               }
               break;
             }
             (void)new_version(doc);
           });
         }},
        {"the older of two near-duplicates dropped as a new version comes",
         [&] {
           save([&](LocalHistory& doc) {
             for (size_t i = 0; i < doc.versions.size(); ++i) {
               const LocalHistoryVersion& v = doc.versions[i];
               const bool has_later_twin = std::any_of(doc.versions.begin(), doc.versions.end(), [&](const auto& w) {
                 return w.id != v.id && w.content_hash == v.content_hash && w.timestamp_ms >= v.timestamp_ms &&
                        w.timestamp_ms - v.timestamp_ms < 45000;
               });
               if (has_later_twin) {
                 drop_at(doc, i);
                 break;
               }
             }
             (void)new_version(doc);
           });
         }},
        {"a new version whose stored file a pool's folder already holds (the folder read before the save)",
         [&] {
           const std::string id = "ev_" + std::to_string(next_id);
           put(*history_rel_to_abs(pool_.path(), version_snapshot_rel_path(drive_, file_, id)), "pool bytes");
           for (const LocalHistoryGetOptions options : readers) (void)get(options);
           save([&](LocalHistory& doc) { (void)new_version(doc); });
         }},
        {"a stored file put beside a version, or taken away",
         [&] {
           const fs::path file = snapshot_beside("ev_" + std::to_string(100 + pick(40)));
           if (fs::exists(file)) {
             fs::remove(file);
           } else {
             put(file, "bytes");
           }
           save([&](LocalHistory& doc) { (void)new_version(doc); });
         }},
    };
    // The saves after which each reader's view is made from the view before and the
    // save's change (a derived path nobody takes would prove nothing): one new version,
    // newest of all, nothing else changed.
    const std::vector<std::vector<std::string_view>> derives = {
        {"a new version", "a new version whose content hash is lost",
         "a new version of the newest's content moments after it (a near-duplicate)",
         "a new version whose stored file a pool's folder already holds (the folder read before the save)",
         "a stored file put beside a version, or taken away"},
        {"a new version", "a new version whose content hash is lost",
         "a new version whose stored file a pool's folder already holds (the folder read before the save)"},
        {"a new version", "a new version whose content hash is lost",
         "a new version whose stored file a pool's folder already holds (the folder read before the save)"}};
    for (const LocalHistoryGetOptions options : readers) (void)get(options);
    size_t from_kept_copies = 0;  // views made after a save parsing no copy
    std::vector<size_t> derived(readers.size(), 0);
    for (int step = 0; step < 60; ++step) {
      const auto& [what, change] = kinds[pick(kinds.size())];
      SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
      plain = false;
      head_dropped = false;
      change();
      // Versions dropped as none of the plain ones: the view is made whole. The plain
      // ones: derived by the reader that only lists (no look-up, back-fill or fold).
      const bool never = std::string_view(what).starts_with("more versions dropped") ||
                         head_dropped;
      // A version the pool holds is merged with the pool's record: never derived.
      const bool pool_holds_new = std::string_view(what).starts_with("a new version whose id a pool") && pool_listed;
      for (size_t r = 0; r < readers.size(); ++r) {
        SCOPED_TRACE("reader " + std::to_string(r));
        uint64_t parses = 0;
        const size_t derived_before = views_->derived();
        const std::string kept = kept_reply(readers[r], parses);
        const bool was_derived = views_->derived() != derived_before;
        if (parses == 0) ++from_kept_copies;
        if (was_derived) ++derived[r];
        const bool common = std::find(derives[r].begin(), derives[r].end(), std::string_view(what)) != derives[r].end();
        if (common && !pool_holds_new) EXPECT_TRUE(was_derived) << "the common save's view is derived";
        if (pool_holds_new) EXPECT_FALSE(was_derived) << "a new version a pool's copy holds is merged with it";
        if (plain && r == 0 && !pool_holds_new) EXPECT_TRUE(was_derived) << "the view after plain drops is derived";
        if (never) EXPECT_FALSE(was_derived) << "past what a derived view takes";
        const std::string fresh = fresh_reply(readers[r]);
        ASSERT_EQ(kept, fresh);
        // Every reader's reply is written with its view's texts (made at the first, then
        // taken into each derived view's).
        auto view = get(readers[r]);
        ASSERT_NE(view, nullptr);
        std::string reply;
        kit::JsonWriter w(reply, kit::JsonStyle::compact);
        HistoryViewReply{view, views_->texts_of(view)}.write_json(w);
        ASSERT_EQ(reply, fresh) << "the reply written with the kept texts";
      }
    }
    EXPECT_GT(from_kept_copies, 40u) << "most views after a save are made from the kept copies";
    std::printf("seed %u: views derived %zu / %zu / %zu\n", seed, derived[0], derived[1], derived[2]);
    for (size_t r = 0; r < readers.size(); ++r) EXPECT_GE(derived[r], 3u) << "reader " << r << "'s views derived";
  }
}

// At the most versions a loaded document keeps, each save's line pushes the oldest out
// of the loaded view: the kept copy is held before that cut, as the loader holds it
// before its clamp, so the lines applied later give what a fresh load gives.
TEST_F(KeptViews, AHistoryAtTheMostVersionsALoadKeepsIsBroughtUpToDateAsAFreshLoadReadsIt) {
  history_journal_set_min_versions_for_testing(2);
  std::vector<LocalHistoryVersion> versions;
  versions.reserve(kLocalHistoryMaxLoadedVersions);
  // Newest first, as stored: the load keeps the newest and cuts the oldest.
  for (size_t i = kLocalHistoryMaxLoadedVersions; i-- > 0;)
    versions.push_back(view_version("ev_" + std::to_string(100000 + i), 1000 + i));
  put_doc(history_root(data_.path()), std::move(versions));
  const auto front = [](LocalHistory& doc, LocalHistoryVersion v) { doc.versions.insert(doc.versions.begin(), std::move(v)); };
  save([&](LocalHistory& doc) { front(doc, view_version("ev_n1", 9000000)); });  // written whole
  save([&](LocalHistory& doc) { front(doc, view_version("ev_n2", 9000001)); });
  uint64_t parses = 0;
  ASSERT_TRUE(kept_reply({}, parses) == fresh_reply({}));
  for (const std::string id : {"ev_n3", "ev_n4"}) {
    // Two versions go as one comes: a load that cut before these lines keeps fewer.
    save([&](LocalHistory& doc) {
      doc.versions.erase(doc.versions.begin() + 10, doc.versions.begin() + 12);
      front(doc, view_version(id, 9000002 + id.back()));
    });
    const std::string kept = kept_reply({}, parses);
    // No stored version past the bound names one removed: the save is a journal line,
    // which the view applies without a parse.
    EXPECT_EQ(parses, 0u);
    EXPECT_TRUE(kept == fresh_reply({})) << "the view differs from a fresh load";
    EXPECT_NE(kept.find(id), std::string::npos);
  }
}

// A journal line that removes versions of a history past the bound, as an older build
// appended one whatever the versions left out named (here the oldest stored names one
// of those removed): the kept view applies it without a parse and reads as a fresh load,
// the versions the bound left out before now among those it keeps.
TEST_F(KeptViews, AnOlderBuildsLineRemovingVersionsPastTheBoundReadsAsAFreshLoad) {
  history_journal_set_min_versions_for_testing(2);
  constexpr size_t kLeftOut = 2;
  std::vector<LocalHistoryVersion> versions;
  versions.reserve(kLocalHistoryMaxLoadedVersions + kLeftOut);
  for (size_t i = kLocalHistoryMaxLoadedVersions + kLeftOut; i-- > 0;)
    versions.push_back(view_version("ev_" + std::to_string(100000 + i), 1000 + i));
  versions.back().parent_ids = {versions[10].id};
  put_doc(history_root(data_.path()), std::move(versions));
  save_version("ev_n1", 9000000);  // written whole: the journal begins
  uint64_t parses = 0;
  ASSERT_TRUE(kept_reply({}, parses) == fresh_reply({}));
  ASSERT_EQ(local_history_load(data_.path(), drive_, file_)->versions.size(),
            kLocalHistoryMaxLoadedVersions);
  // The line an older build appended: two versions removed, one named past the bound.
  {
    auto loaded = local_history_load(data_.path(), drive_, file_);
    ASSERT_TRUE(loaded.ok() && loaded->loaded_at_bound);
    const HistoryDocumentPrint as_loaded = HistoryDocumentPrint::of(*loaded);
    const std::string named = loaded->versions[11].id;
    loaded->versions.erase(loaded->versions.begin() + 11, loaded->versions.begin() + 13);
    const HistoryDocumentChanges changes = history_document_changes(as_loaded, HistoryDocumentPrint::of(*loaded));
    ASSERT_EQ(changes.removed_version_ids.size(), 2u);
    ASSERT_TRUE(std::ranges::count(changes.removed_version_ids, named) == 1);
    auto appended = history_journal_append(doc_path(history_root(data_.path())), as_loaded, *loaded, changes,
                                           Durability::now, 1);
    ASSERT_TRUE(appended.ok() && *appended);
  }
  const std::string kept = kept_reply({}, parses);
  EXPECT_EQ(parses, 0u) << "the view applies the line";
  EXPECT_TRUE(kept == fresh_reply({})) << "the view differs from a fresh load";
  // Two of the versions the bound left out are shown now, the oldest still not.
  EXPECT_NE(kept.find("\"ev_100001\""), std::string::npos);
  EXPECT_EQ(kept.find("\"ev_100000\""), std::string::npos);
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

// Over its bytes the store lets go of texts no view answered again needs (here the
// texts of a view a load just after a save made) before any view or copies.
TEST_F(KeptViewsAfterASave, OverItsBytesTheStoreDropsTextsOfAViewNotAnsweredBeforeAnyView) {
  const auto doc_of = [&](const std::string& file, int versions) {
    LocalHistory doc = new_local_history(drive_, file);
    for (int i = 0; i < versions; ++i) doc.versions.push_back(view_version("ev_" + std::to_string(i), 1000 + i));
    return std::make_shared<const LocalHistory>(std::move(doc));
  };
  HistoryViewInputs settled;
  settled.add(data_.path());
  HistoryViewInputs racy = settled;
  const FileStamp stamp = *settled.inputs.front().stamp;
  settled.taken_at_ns = std::max(stamp.mtime_ns, stamp.ctime_ns) + 10'000'000'000;  // stamped long after
  racy.taken_at_ns = std::max(stamp.mtime_ns, stamp.ctime_ns);  // stamped as it changed
  auto a = doc_of("a.psd", 40);
  auto b = doc_of("b.psd", 40);
  const size_t view_bytes = kit::memory_bytes(*a);
  auto texts_b = VersionTexts::make(b, nullptr);
  const size_t texts_bytes = texts_b->bytes() + kit::memory_bytes(*b);
  // Room for two views, not for two views and the texts holding a third.
  install({.min_versions = 1, .max_bytes = 2 * view_bytes + texts_bytes / 2, .racy_ms = 1000});
  views_->keep("a", settled, a);
  views_->keep("b", racy, b, nullptr, true, nullptr, texts_b);
  ASSERT_EQ(views_->size(), 1u) << "b is not answered again";
  ASSERT_EQ(views_->texts_of(b), texts_b) << "its texts answer it";
  auto c = doc_of("c.psd", 40);
  views_->keep("c", settled, c);
  EXPECT_EQ(views_->size(), 2u) << "no view dropped for the texts";
  EXPECT_EQ(views_->find("a", settled), a);
  EXPECT_EQ(views_->find("c", settled), c);
  EXPECT_EQ(views_->texts_of(b), nullptr) << "the texts went first";
  EXPECT_LE(views_->bytes(), 2 * view_bytes + texts_bytes / 2);
}

// Texts a keep does not keep, on each way out of it, go with what it drops: held until
// the load ends, then freed on the store's thread, never at the keep on the loading one.
TEST_F(KeptViewsAfterASave, TextsAKeepLeavesOutAreFreedOnTheStoresThreadOnceTheLoadEnds) {
  const auto doc_of = [&](const std::string& file, int versions) {
    LocalHistory doc = new_local_history(drive_, file);
    for (int i = 0; i < versions; ++i) doc.versions.push_back(view_version("ev_" + std::to_string(i), 1000 + i));
    return std::make_shared<const LocalHistory>(std::move(doc));
  };
  HistoryViewInputs racy;
  racy.add(data_.path());
  const FileStamp stamp = *racy.inputs.front().stamp;
  racy.taken_at_ns = std::max(stamp.mtime_ns, stamp.ctime_ns);  // stamped as it changed
  struct Case {
    const char* name;
    int versions;        // of the view kept
    bool texts_of_view;  // else the texts are of another view
  };
  for (const Case& c : {Case{"too few versions to keep", 2, true},
                        Case{"texts of another view, the view not answered again", 40, false}}) {
    SCOPED_TRACE(c.name);
    install({.min_versions = 10, .racy_ms = 1000});
    auto view = doc_of("a.psd", c.versions);
    auto texts = VersionTexts::make(c.texts_of_view ? view : doc_of("b.psd", 40), nullptr);
    std::weak_ptr<const VersionTexts> watched = texts;
    {
      KeptHistoryViews::Dropped dropped(*views_);
      views_->keep("a", racy, view, nullptr, true, &dropped, std::move(texts));
      EXPECT_EQ(views_->texts_of(view), nullptr) << "not kept";
      views_->wait_freed();
      EXPECT_FALSE(watched.expired()) << "held until the load ends";
    }
    views_->wait_freed();
    EXPECT_TRUE(watched.expired()) << "freed once the load ends";
  }
}

// A view dropped from the store (its inputs changed, a newer one kept in its place, the
// is freed on the store's own thread, never on the loading thread, and only after the
// load that dropped it has ended; emptying the store returns once all of it is freed.
TEST_F(KeptViews, AViewDroppedIsFreedOnTheStoresThreadOnceTheLoadEnds) {
  install({.min_versions = 1, .racy_ms = 0});
  std::mutex mutex;
  std::vector<std::thread::id> freed_on;
  const auto tracked = [&] {
    LocalHistory doc = new_local_history(drive_, file_);
    doc.versions = {view_version("ev_a", 1000)};
    return std::shared_ptr<const LocalHistory>(new LocalHistory(std::move(doc)), [&](const LocalHistory* gone) {
      delete gone;
      std::lock_guard lock(mutex);
      freed_on.push_back(std::this_thread::get_id());
    });
  };
  const auto freed = [&] {
    std::lock_guard lock(mutex);
    return freed_on.size();
  };
  HistoryViewInputs first;
  first.add(data_.path());
  views_->keep("k", first, tracked());
  HistoryViewInputs other = first;
  other.inputs.front().stamp.reset();
  {
    KeptHistoryViews::Dropped dropped(*views_);
    EXPECT_EQ(views_->find("k", other, &dropped), nullptr);
    views_->wait_freed();
    EXPECT_EQ(freed(), 0u) << "held until the load ends";
  }
  views_->wait_freed();
  views_->keep("k", first, tracked());
  views_->keep("k", first, tracked());  // the one before is replaced
  views_->wait_freed();
  views_->clear();  // the last one, before clear returns
  std::lock_guard lock(mutex);
  ASSERT_EQ(freed_on.size(), 3u);
  EXPECT_NE(freed_on[0], std::this_thread::get_id());
  EXPECT_NE(freed_on[1], std::this_thread::get_id());
}


// JSON numbers compare equal across types that are written apart (1 and 1.0): a version
// whose semantic operations changed only so is written again, not taken.
TEST(VersionTextsTest, AVersionWhoseOperationsOnlyChangedNumberTypeIsWrittenAgain) {
  auto view_of = [](nlohmann::json value) {
    auto doc = std::make_shared<LocalHistory>();
    LocalHistoryVersion v;
    v.id = "v1";
    v.timestamp_ms = 1000;
    v.semantic_operations = SemanticOperations{nlohmann::json{{"opType", "text_change"}, {"n", value}}};
    doc->versions.push_back(v);
    LocalHistoryVersion plain;
    plain.id = "v0";
    plain.timestamp_ms = 500;
    doc->versions.push_back(plain);
    return std::shared_ptr<const LocalHistory>(std::move(doc));
  };
  using nlohmann::json;
  struct Case {
    const char* what;
    json before;
    json after;
    size_t taken;  // 2: the version with operations taken too
  };
  const Case cases[] = {
      {"an integer become a float", 1, 1.0, 1},
      {"zero become minus zero", 0.0, -0.0, 1},
      {"an unsigned become a signed integer", json(1u), json(1), 1},
      {"a float deep in a list changed its type", json{{"a", json::array({1, json{{"b", 2}}})}},
       json{{"a", json::array({1, json{{"b", 2.0}}})}}, 1},
      {"the same values, nested", json{{"a", json::array({1, 2.5, "x", nullptr, true})}},
       json{{"a", json::array({1, 2.5, "x", nullptr, true})}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = view_of(c.before);
    const auto before_texts = VersionTexts::make(before, nullptr);
    const auto after = view_of(c.after);
    ASSERT_EQ(after->versions[0], before->versions[0]) << "equal as records";
    const auto texts = VersionTexts::make(after, before_texts.get());
    EXPECT_EQ(texts->taken(), c.taken);
    EXPECT_EQ(std::string(texts->at(0)), kit::to_json_compact(after->versions[0]));
  }
}
}  // namespace
}  // namespace kelvo::history
