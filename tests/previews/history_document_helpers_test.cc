/*
 * Checks how a stored relative path and an optional pool id turn into an absolute path or a
 * refusal, and how a file's history opens and gives its newest version. The path test is a table
 * fed to resolve_history_rel_path. The history test looks a file up before anything is stored,
 * then persists a document through the app state and reads it back.
 */
#include "previews/history_document_helpers.h"

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/history_root.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "support/temp_folder.h"

namespace kelvo::previews {
namespace {

namespace fs = std::filesystem;

TEST(HistoryDocumentHelpersTest, StoredPathsResolveInTheirRootAndEscapesAreRefused) {
  testing::TempFolder root;
  history::HistoryStoragePoolsConfig pools;
  // The test does not create this folder, so a pool path has to resolve without it being there
  // beforehand.
  const fs::path pool_dir = root.path() / "pool-b";
  pools.secondary_pools.push_back({"pool-b", pool_dir.string(), std::nullopt, 1});
  const fs::path history = history_root(root.path());
  const std::optional<std::string> none, pool = "pool-b";
  // "History/" is a prefix that resolution strips: the rest goes under history_root, or under the
  // pool's folder when a pool is named, so "History/local/d/f/v.bin" in pool-b becomes
  // pool_dir/local/d/f/v.bin. The remainder is what must stay relative: "History//etc/passwd"
  // leaves "/etc/passwd", and joining a rooted path with fs::path's operator/ would discard the
  // root folder.
  const struct {
    const char* name;
    std::string rel;
    std::optional<std::string> pool_id;
    std::optional<fs::path> resolved;  // none: refused with "invalid_path"
  } cases[] = {
      {"staged path ignores the pool", "Metadata/cloud_upload_staging/d/f/v.bin", pool,
       root.path() / "Metadata/cloud_upload_staging/d/f/v.bin"},
      {"staged path with leading spaces", "  Metadata/cloud_upload_staging/d/f/v.bin", pool,
       root.path() / "Metadata/cloud_upload_staging/d/f/v.bin"},
      {"history path, primary", "History/local/d/f/v.bin", none, history / "local/d/f/v.bin"},
      {"history path, secondary pool", "History/local/d/f/v.bin", pool, pool_dir / "local/d/f/v.bin"},
      {"lower-case history keeps its segment", "history/local/x", none, history / "history/local/x"},
      {"a name with two dots is a name", "History/local/a..b.png", none, history / "local/a..b.png"},
      {"dot dot", "History/../x", none, std::nullopt},
      {"dot dot inside", "History/local/d/../../../etc/passwd", pool, std::nullopt},
      {"staged dot dot", "Metadata/cloud_upload_staging/../../x", none, std::nullopt},
      {"rooted", "History//etc/passwd", none, std::nullopt},
      {"absolute", "/etc/passwd", none, std::nullopt},
      {"backslash rooted", "History/\\server\\share", none, std::nullopt},
      {"backslash dot dot", "History/local\\..\\..\\x", none, std::nullopt},
      {"drive prefix", "History/C:/Windows", none, std::nullopt},
      {"bare root", "History/", none, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_history_rel_path(root.path(), pools, c.rel, c.pool_id);
    if (!c.resolved) {
      // The message is built only when the assertion fails, that is when resolved holds a path, so
      // reading it there is valid.
      ASSERT_FALSE(resolved.ok()) << c.name << " gave " << resolved->string();
      EXPECT_EQ(resolved.error().message, "invalid_path") << c.name;
      continue;
    }
    ASSERT_TRUE(resolved.ok()) << c.name << ": " << resolved.error().message;
    EXPECT_EQ(*resolved, *c.resolved) << c.name;
  }
}

TEST(HistoryDocumentHelpersTest, MissingHistoryIsFreshAndTheNewestVersionIsTheLaterListedOfEquals) {
  testing::TempFolder root;
  auto state = make_app_state(root.path());
  const auto fresh = open_file_history(*state, "d", "a.psd");
  EXPECT_EQ(fresh.v, 1u);
  EXPECT_EQ(fresh.drive_id, "d");
  EXPECT_EQ(fresh.file_name, "a.psd");
  EXPECT_EQ(fresh.active_branch_id, "main");
  EXPECT_TRUE(fresh.versions.empty());
  EXPECT_FALSE(fresh.thumb_frame_w.has_value());
  EXPECT_FALSE(latest_history_version(*state, "d", "a.psd").has_value());
  EXPECT_FALSE(fs::exists(history_root(root.path()) / "local"));  // nothing written

  history::LocalHistory doc = history::new_local_history("d", "a.psd");
  // v2 and v3 tie at 5000 and v4 is listed last but older, so neither taking the first maximum nor
  // taking the last entry gives the expected v3.
  for (auto [id, ts] : {std::pair{"v1", 3000}, {"v2", 5000}, {"v3", 5000}, {"v4", 4000}}) {
    history::LocalHistoryVersion v;
    v.id = id;
    v.timestamp_ms = uint64_t(ts);
    v.reason = "saved";
    doc.versions.push_back(v);
  }
  // The path must be built from the same drive id and file name as the lookups below, or they
  // would find a fresh history instead of this one.
  ASSERT_TRUE(history::local_history_persist(*state, history::local_history_rel_path("d", "a.psd"), doc, {}).ok());
  const auto latest = latest_history_version(*state, "d", "a.psd");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id, "v3");
  EXPECT_EQ(open_file_history(*state, "d", "a.psd").versions.size(), 4u);
}

}  // namespace
}  // namespace kelvo::previews
