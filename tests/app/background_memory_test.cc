// The window's close drops every cache that grows with use: each holds something while
// the window is shown and nothing once shed_memory_for_background has run.
#include "app/background_memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/app_state.h"
#include "history/branches/branch_head_cache.h"
#include "history/documents/kept_documents.h"
#include "history/index/archive_catalog_file.h"
#include "history/index/history_index_parse_cache.h"
#include "history_commands/open/prefetch_commands.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "webdav/items/item_store.h"

namespace kelvo {
namespace {

// Fills the two caches a reader fills after the close (the tray's refresh): the last
// history index parsed and a catalogue part written under `root`; the part's path.
std::string fill_index_and_catalogue_caches(const std::filesystem::path& root,
                                            const history::ArchiveActivityCatalog& catalog) {
  history::HistoryIndex index;
  index.recent.resize(3);
  history::history_index_parse_cache_keep(root / "history_index.json", "text", index);
  const std::string rel = history::archive_catalog_part_rel("d", "f.psd");
  EXPECT_TRUE(history::save_archive_catalog_file(root, rel,
                                                 std::make_shared<const history::ArchiveActivityCatalog>(catalog))
                  .ok());
  return rel;
}

// A catalogue of one file on one day.
history::ArchiveActivityCatalog one_day_catalogue() {
  history::ArchiveActivityCatalog catalog;
  catalog.day_files["2024-05-01"] = {{"d", "f.psd"}};
  return catalog;
}

TEST(BackgroundMemory, TheWindowsCloseDropsEveryCache) {
  testing::TempFolder root;
  auto state = make_app_state(root.path());
  history::install_kept_history_documents(*state->services);
  auto* kept = state->services->find<history::KeptHistoryDocuments>();
  ASSERT_NE(kept, nullptr);

  // A long document kept between saves.
  history::LocalHistory doc = history::new_local_history("d", "f.psd");
  doc.versions.resize(2500);
  for (size_t i = 0; i < doc.versions.size(); ++i) doc.versions[i].id = "v" + std::to_string(i);
  kept->give(root.path() / "f.json", {FileStamp{1, 2, 3, 4, 5}, std::nullopt}, std::move(doc));
  // The last index parsed, and an archive catalogue part written.
  const history::ArchiveActivityCatalog catalog = one_day_catalogue();
  const std::string rel = fill_index_and_catalogue_caches(root.path(), catalog);
  // A WebDAV drive's item store loaded.
  const std::string drive = "drive_webdav_1700000000000";
  testing::put(webdav::items_store_path(root.path(), drive).value(),
               R"({"a":{"itemId":"a","parentId":"NSFileProviderRootContainerItemIdentifier","name":"n","isDir":false}})");
  ASSERT_TRUE(webdav::items_store_load_domain(root.path(), drive).ok());
  // A copy prepared ahead of an open.
  history_commands::prefetch_registry_record("d::f.psd::v1::iso", root.path() / "f_kelvo_new.psd", 5);
  ASSERT_GT(history_commands::prefetch_registry_bytes(), 0u);

  ASSERT_EQ(kept->size(), 1u);
  ASSERT_GT(history::history_index_parse_cache_bytes(), 0u);
  ASSERT_GT(history::archive_catalog_cache_bytes(), 0u);
  ASSERT_GT(webdav::items_store_cache_bytes(), 0u);

  shed_memory_for_background(*state->services);
  EXPECT_EQ(kept->size(), 0u);
  EXPECT_EQ(kept->bytes(), 0u);
  EXPECT_EQ(history::history_index_parse_cache_bytes(), 0u);
  EXPECT_EQ(history::archive_catalog_cache_bytes(), 0u);
  EXPECT_EQ(webdav::items_store_cache_bytes(), 0u);
  EXPECT_EQ(history::branch_head_cache_bytes(), 0u);
  EXPECT_EQ(history_commands::prefetch_registry_bytes(), 0u);

  // What the caches stood for is still there: read again from the files.
  auto again = history::load_archive_catalog_file(root.path(), rel);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, catalog);
  EXPECT_EQ(webdav::items_store_load_domain(root.path(), drive)->size(), 1u);
}

// What is read after the close (the tray's refresh parses the history index and reads
// catalogue parts) is dropped again once the window has stayed closed.
TEST(BackgroundMemory, TheWindowStayingClosedDropsWhatWasReadSince) {
  testing::TempFolder root;
  (void)fill_index_and_catalogue_caches(root.path(), one_day_catalogue());
  ASSERT_GT(history::history_index_parse_cache_bytes(), 0u);
  ASSERT_GT(history::archive_catalog_cache_bytes(), 0u);

  hand_back_window_code();
  EXPECT_EQ(history::history_index_parse_cache_bytes(), 0u);
  EXPECT_EQ(history::archive_catalog_cache_bytes(), 0u);
}

// Background work gives the freed memory back once its interval has passed, and not
// again within it.
TEST(BackgroundMemory, BackgroundWorkGivesBackOncePerInterval) {
  (void)give_back_freed_memory(true);
  EXPECT_TRUE(after_background_work(0));
  EXPECT_FALSE(after_background_work()) << "given back a moment ago";
}

}  // namespace
}  // namespace kelvo
