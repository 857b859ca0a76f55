// Histories kept between loads, after real captures (record_local_version with the
// program's services: the content stored beside the document, the catalogue's stub
// and the history index's item written beside the document's line). The first read
// after a capture is made from the view before and the new version, and is what a
// fresh load gives; a change of the catalogue, the index or the stored files that is
// not only the new version's (another writer's) gives a fresh load that shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/kept_views_world.h"
#include "app/program_services.h"
#include "base/record_kit/record_io.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "core/history_root.h"
#include "history/documents/document_get.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_paths.h"
#include "history/documents/kept_views.h"
#include "history/index/archive_catalog_file.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pool_resolution.h"
#include "history/location/storage_pools_config.h"
#include "history/records/archive_activity_catalog.h"
#include "history/versions/version_paths.h"
#include "settings/app_preferences.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using history::LocalHistoryGetOptions;

constexpr LocalHistoryGetOptions kPageOptions{
    .backfill_from_index = true, .resolve_pool_refs = true, .fold_near_duplicates = true};
constexpr LocalHistoryGetOptions kBridgeOptions{
    .backfill_from_index = true, .resolve_pool_refs = true, .resolve_thumb_refs = false};
const std::vector<LocalHistoryGetOptions> kReaders = {LocalHistoryGetOptions{}, kPageOptions, kBridgeOptions};

class KeptViewsAfterACapture : public ::testing::Test {
 protected:
  KeptViewsAfterACapture() { start(); }
  ~KeptViewsAfterACapture() override { history::history_journal_set_min_versions_for_testing(0); }

  // A new data root with the program's services, every version kept.
  void start() { testing::start_kept_views_world(root_, state_, views_); }

  // Records new content of `file` as the watcher records a save; its version's id.
  std::string capture(const std::string& file) {
    capture::RecordVersionRequest request;
    request.drive_id = drive_;
    request.file_name = file;
    request.reason = "saved";
    request.content = "poster bytes " + std::to_string(++captures_) + std::string(64, 'p');
    auto recorded = capture::record_local_version(*state_, request);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().message);
    EXPECT_TRUE(!recorded.ok() || recorded->is_new);
    return recorded.ok() ? recorded->item.id : std::string();
  }
  std::string capture() { return capture(file_); }

  std::string fresh_reply(LocalHistoryGetOptions options) const {
    auto doc = history::local_history_get(*state_, drive_, file_, options);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? kit::to_json_compact(*doc) : std::string();
  }
  // A read through the kept views; whether it was made from the view before goes to
  // `derived`.
  std::string kept_reply(LocalHistoryGetOptions options, bool& derived) {
    const size_t before = views_->derived();
    auto view = history::local_history_get_shared(*state_, drive_, file_, options);
    derived = views_->derived() != before;
    EXPECT_TRUE(view.ok());
    return view.ok() ? kit::to_json_compact(**view) : std::string();
  }

  fs::path data() const { return root_->path(); }
  fs::path stored_beside(const std::string& id) const {
    return *history::history_rel_to_abs(history_root(data()), history::version_snapshot_rel_path(drive_, file_, id));
  }
  // Another writer's stub of a version the history lacks, the part written whole.
  void put_foreign_stub(const std::string& id, uint64_t ms) {
    const std::string rel = history::archive_catalog_part_rel(drive_, file_);
    auto part = history::load_archive_catalog_file_to_change(data(), rel);
    ASSERT_TRUE(part.ok());
    (*part)->file_versions[history::archive_catalog_file_key(drive_, file_)].push_back({id, ms, false, ""});
    ASSERT_TRUE(history::save_archive_catalog_file(data(), rel, *part).ok());
  }
  // Another writer's item in the history index of a version the history lacks.
  void put_foreign_item(const std::string& id, uint64_t ms) {
    auto index = history::history_index_load(data());
    ASSERT_TRUE(index.ok());
    history::RecentFileItem item;
    item.id = id;
    item.drive_id = drive_;
    item.file_name = file_;
    item.reason = "saved";
    item.timestamp_ms = ms;
    index->recent.insert(index->recent.begin(), item);
    testing::put(history_root(data()) / "history_index.json", kit::to_json_pretty(*index));
  }

  std::unique_ptr<testing::TempFolder> root_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<history::KeptHistoryViews> views_;
  const std::string drive_ = "drive_local_1";
  const std::string file_ = "work/poster final.clip";
  uint64_t captures_ = 0;
};

// Captures and other writers' changes drawn at random from fixed seeds: after each,
// every reader's view through the kept views is byte for byte a fresh load's; after a
// capture that follows a settled read, each reader's view is made from the one before;
// after a change that is not only the new version's, the readers it concerns read
// afresh.
TEST_F(KeptViewsAfterACapture, ARandomSequenceOfCapturesGivesAfterEachWhatAFreshLoadGives) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    start();
    std::mt19937 rng(seed);
    // More versions than the look-ups ask one by one: the folders are listed.
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(capture());
    for (const LocalHistoryGetOptions options : kReaders) {
      bool derived = false;
      ASSERT_EQ(kept_reply(options, derived), fresh_reply(options));
    }
    int foreign = 0;
    size_t thumbnails_put = 0;
    // A stub of a version the document lacks leaves the catalogue at the next capture's
    // sync of the file's part: the view after that capture is not the one before and
    // the new version, and is read afresh. A version back-filled from another writer's
    // item is written into the document by a load after the first reader's: that
    // reader's next view follows two changes of the document, and is read afresh.
    bool stub_pending = false;
    bool item_written_back = false;
    uint64_t foreign_ms = 1000;
    struct Kind {
      const char* what;
      std::function<void()> change;
      // The readers (by their options) whose view must not be made from the one before.
      std::function<bool(LocalHistoryGetOptions)> rebuilds;
    };
    const auto none = [](LocalHistoryGetOptions) { return false; };
    const std::vector<Kind> kinds = {
        {"a capture", [&] { ids.push_back(capture()); }, none},
        {"a capture of another file of the drive", [&] { (void)capture("work/other.clip"); }, none},
        {"a capture, then another writer's stub of a version the history lacks",
         [&] {
           ids.push_back(capture());
           put_foreign_stub("ev_stub_" + std::to_string(++foreign), foreign_ms += 10);
           stub_pending = true;
         },
         [](LocalHistoryGetOptions) { return true; }},
        {"a capture, then another writer's index item of a version the history lacks",
         [&] {
           ids.push_back(capture());
           put_foreign_item("ev_item_" + std::to_string(++foreign), foreign_ms += 10);
           item_written_back = true;
         },
         [](LocalHistoryGetOptions o) { return o.backfill_from_index; }},
        {"a capture, then a preference written",
         [&] {
           ids.push_back(capture());
           ASSERT_TRUE(app_preferences_update(data(), [](AppPreferences& prefs) {
                         prefs.launch_at_login = !prefs.launch_at_login;
                         return true;
                       }).ok());
         },
         [](LocalHistoryGetOptions o) { return o.backfill_from_index; }},
        {"a capture, then a thumbnail put beside an older version by another writer",
         [&] {
           const std::string older = ids[thumbnails_put++];  // one without a thumbnail
           ids.push_back(capture());
           testing::put(stored_beside(older).replace_extension(".thumb.png"), "picture");
         },
         [](LocalHistoryGetOptions o) { return o.resolve_pool_refs && o.resolve_thumb_refs; }},
    };
    std::vector<size_t> derived(kReaders.size(), 0);
    for (int step = 0; step < 30; ++step) {
      const Kind& kind = kinds[step < 2 ? 0 : rng() % kinds.size()];
      SCOPED_TRACE("step " + std::to_string(step) + ": " + kind.what);
      const bool after_item = std::exchange(item_written_back, false);
      const bool captures_file = std::string_view(kind.what) != "a capture of another file of the drive";
      const bool stub_leaves = stub_pending && captures_file;
      if (captures_file) stub_pending = false;
      kind.change();
      for (size_t r = 0; r < kReaders.size(); ++r) {
        SCOPED_TRACE("reader " + std::to_string(r));
        bool was_derived = false;
        const std::string kept = kept_reply(kReaders[r], was_derived);
        if (was_derived) ++derived[r];
        if (kind.rebuilds(kReaders[r])) {
          EXPECT_FALSE(was_derived) << "a change not the capture's is read afresh";
        }
        // (A reader that looks up few versions' references asks for their files one by
        // one, which tells nothing of a folder's other names: its views are read afresh
        // once a stub or a back-filled version needs a look-up.)
        if (std::string_view(kind.what) == "a capture" && !stub_leaves && !after_item &&
            (!kReaders[r].resolve_pool_refs || kReaders[r].resolve_thumb_refs)) {
          EXPECT_TRUE(was_derived) << "the capture's view is made from the view before";
        }
        const std::string fresh = fresh_reply(kReaders[r]);
        ASSERT_EQ(kept, fresh);
        // Read again once what the first read wrote back (a back-filled item) is in the
        // document: the view kept then is the one the next capture's is made from.
        bool again = false;
        ASSERT_EQ(kept_reply(kReaders[r], again), fresh);
      }
    }
    // The bridge's reader looks up the references of the stubs and back-filled versions
    // alone (no thumbnails): once one is there, it reads afresh after each capture.
    for (size_t r = 0; r < kReaders.size(); ++r) {
      const bool few_lookups = kReaders[r].resolve_pool_refs && !kReaders[r].resolve_thumb_refs;
      EXPECT_GE(derived[r], few_lookups ? 1u : 3u) << "reader " << r << "'s views derived";
    }
  }
}

// A pool's folder of the file, watched since the view before listed it: another
// writer's name added, removed, moved in or renamed there between a capture and the
// read is read afresh; a temporary name written and removed, or the folder replaced by
// a copy with the same names, is not; an overflow of the watch, or the folder replaced,
// is listed again. Each read is a fresh load's.
TEST_F(KeptViewsAfterACapture, APoolFoldersChangeByAnotherWriterAfterACaptureIsReadAfresh) {
  struct Case {
    const char* what;
    // Given the pool's folder, a folder beside it and two older versions.
    std::function<void(const fs::path& folder, const fs::path& outside, const std::string& a, const std::string& b)>
        change;
    bool derived;
    // Of a view derived, the folders that changed (the history root's, where the
    // capture stored its files, and the pool's when the change reached it) proved by
    // their watches, and those listed again.
    size_t told = 0;
    size_t listed = 0;
  };
  const auto thumb = [](const fs::path& folder, const std::string& id) { return folder / (id + ".thumb.png"); };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&, const fs::path&, const std::string&, const std::string&) {}, true, 1, 0},
      {"a thumbnail of an older version put there",
       [&](const fs::path& f, const fs::path&, const std::string& a, const std::string&) {
         testing::put(thumb(f, a), "picture");
       },
       false},
      {"an older version's thumbnail removed",
       [&](const fs::path& f, const fs::path&, const std::string&, const std::string& b) { fs::remove(thumb(f, b)); },
       false},
      {"a thumbnail of an older version moved in",
       [&](const fs::path& f, const fs::path& o, const std::string& a, const std::string&) {
         testing::put(o / "made.png", "picture");
         fs::rename(o / "made.png", thumb(f, a));
       },
       false},
      {"an older version's thumbnail renamed to another's",
       [&](const fs::path& f, const fs::path&, const std::string& a, const std::string& b) {
         fs::rename(thumb(f, b), thumb(f, a));
       },
       false},
      {"a temporary file written and removed",
       [](const fs::path& f, const fs::path&, const std::string&, const std::string&) {
         testing::put(f / "scratch.tmp", "x");
         fs::remove(f / "scratch.tmp");
       },
       true, 2, 0},
      {"the folder replaced by a copy of it",
       [](const fs::path& f, const fs::path& o, const std::string&, const std::string&) {
         fs::copy(f, o / "copy", fs::copy_options::recursive);
         fs::rename(f, o / "was");
         fs::rename(o / "copy", f);
       },
       true, 1, 1},
      {"the folder replaced by a copy with a thumbnail more",
       [&](const fs::path& f, const fs::path& o, const std::string& a, const std::string&) {
         fs::copy(f, o / "copy", fs::copy_options::recursive);
         testing::put(thumb(o / "copy", a), "picture");
         fs::rename(f, o / "was");
         fs::rename(o / "copy", f);
       },
       false},
      {"an overflow of the watches",
       [&](const fs::path&, const fs::path&, const std::string&, const std::string&) {
         views_->folder_watches().overflow_for_testing();
       },
       true, 0, 1},
      {"an overflow of the watches, then a thumbnail of an older version put there",
       [&](const fs::path& f, const fs::path&, const std::string& a, const std::string&) {
         views_->folder_watches().overflow_for_testing();
         testing::put(thumb(f, a), "picture");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    testing::TempFolder pool_root;
    testing::TempFolder outside;
    history::HistoryStoragePoolsConfig config;
    config.secondary_pools.push_back({"pool_a", pool_root.path().string(), std::nullopt, 1});
    ASSERT_TRUE(history::save_history_storage_pools_config(data(), config).ok());
    const fs::path folder = *history::history_rel_to_abs(pool_root.path(), history::local_history_dir_rel_path(drive_, file_));
    fs::create_directories(folder);
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(capture());
    testing::put(thumb(folder, ids[3]), "picture");  // one to remove or rename
    bool derived = false;
    ASSERT_EQ(kept_reply(kPageOptions, derived), fresh_reply(kPageOptions));
    ASSERT_EQ(kept_reply(kPageOptions, derived), fresh_reply(kPageOptions));
    (void)capture();
    c.change(folder, outside.path(), ids[2], ids[3]);
    const size_t listed = views_->folders_listed();
    const size_t told = views_->folders_told();
    const std::string kept = kept_reply(kPageOptions, derived);
    EXPECT_EQ(derived, c.derived);
    ASSERT_EQ(kept, fresh_reply(kPageOptions));
    if (c.derived) {
      EXPECT_EQ(views_->folders_told() - told, c.told);
      EXPECT_EQ(views_->folders_listed() - listed, c.listed);
    }
    // And the next capture's view, made from this one (its watches kept with it).
    (void)capture();
    const size_t listed_next = views_->folders_listed();
    ASSERT_EQ(kept_reply(kPageOptions, derived), fresh_reply(kPageOptions));
    EXPECT_TRUE(derived);
    EXPECT_EQ(views_->folders_listed(), listed_next) << "told by the watches again";
  }
}

// With the retention's own cap per file and its tiers (the preferences a user keeps),
// a long history's capture drops the oldest version in the same save: its line adds
// one and drops one, the catalogue loses the dropped one's stub and the index its
// item, its stored file goes. After each such capture every reader's view is a fresh
// load's, and the reader that only lists (no look-up in the folders the dropped file
// leaves) has it made from the view before.
TEST_F(KeptViewsAfterACapture, WithTheRetentionsCapEachCaptureDropsTheOldestAndGivesWhatAFreshLoadGives) {
  constexpr uint32_t kCap = 12;
  ASSERT_TRUE(app_preferences_update(data(), [](AppPreferences& prefs) {
                prefs.max_versions_per_file = kCap;
                prefs.adaptive_snapshot.tiered_gc_enabled = AppPreferences{}.adaptive_snapshot.tiered_gc_enabled;
                return true;
              }).ok());
  for (uint32_t i = 0; i < kCap; ++i) (void)capture();
  for (const LocalHistoryGetOptions options : kReaders) {
    bool derived = false;
    ASSERT_EQ(kept_reply(options, derived), fresh_reply(options));
  }
  std::vector<size_t> derived(kReaders.size(), 0);
  for (int step = 0; step < 8; ++step) {
    SCOPED_TRACE("capture " + std::to_string(step));
    const std::string id = capture();
    auto stored = history::local_history_get(*state_, drive_, file_, {});
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->versions.size(), kCap) << "the capture's retention dropped one";
    for (size_t r = 0; r < kReaders.size(); ++r) {
      SCOPED_TRACE("reader " + std::to_string(r));
      bool was_derived = false;
      const std::string kept = kept_reply(kReaders[r], was_derived);
      if (was_derived) ++derived[r];
      ASSERT_EQ(kept, fresh_reply(kReaders[r]));
      EXPECT_NE(kept.find(id), std::string::npos);
      if (r == 0) EXPECT_TRUE(was_derived) << "the view after a capture that dropped the oldest is derived";
    }
  }
  std::printf("views derived after captures that drop the oldest: %zu / %zu / %zu of 8\n", derived[0], derived[1],
              derived[2]);
}

// The catalogue's part of a long history takes its changes in a journal beside it: a
// stub another writer appends there is read by the next load, though the part's own
// file is as it was.
TEST_F(KeptViewsAfterACapture, AStubAppendedToTheCataloguesJournalIsReadByTheNextLoad) {
  for (int i = 0; i < 3; ++i) (void)capture();
  const std::string rel = history::archive_catalog_part_rel(drive_, file_);
  const std::string key = history::archive_catalog_file_key(drive_, file_);
  {
    auto part = history::load_archive_catalog_file_to_change(data(), rel);
    ASSERT_TRUE(part.ok());
    auto& stubs = (*part)->file_versions[key];
    for (size_t i = stubs.size(); i < history::kArchiveCatalogJournalMinStubs; ++i)
      stubs.push_back({"ev_stub_" + std::to_string(i), 1000 + i, false, ""});
    ASSERT_TRUE(history::save_archive_catalog_file(data(), rel, *part).ok());
  }
  const fs::path part_path = data() / rel;
  ASSERT_TRUE(fs::exists(history::archive_catalog_journal_path(part_path)));
  for (const LocalHistoryGetOptions options : kReaders) {
    bool derived = false;
    ASSERT_EQ(kept_reply(options, derived), fresh_reply(options));
  }
  const std::string part_before = testing::slurp(part_path);
  history::ArchiveCatalogPartChange change;
  change.file_key = key;
  change.put.push_back({{"ev_stub_late", 500, false, ""}, std::nullopt});
  auto appended = history::archive_catalog_append_change_only(data(), rel, change);
  ASSERT_TRUE(appended.ok());
  ASSERT_TRUE(*appended);
  ASSERT_EQ(testing::slurp(part_path), part_before) << "the change went to the journal alone";
  for (const LocalHistoryGetOptions options : kReaders) {
    bool derived = false;
    const std::string kept = kept_reply(options, derived);
    EXPECT_NE(kept.find("ev_stub_late"), std::string::npos);
    EXPECT_EQ(kept, fresh_reply(options));
  }
}

}  // namespace
}  // namespace kelvo
