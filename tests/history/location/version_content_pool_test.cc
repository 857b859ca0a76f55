// Finding a version's files across the history root and the storage pools, on real
// folders: the lookup order (equal priorities by the ids' bytes) and what is filled in.
#include "history/location/version_content_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/history_root.h"
#include "history/documents/document_paths.h"
#include "history/versions/version_paths.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// Puts small files under a temporary data root and four pool folders, then checks which place a
// version lookup picks and which fields it fills in. The constructor sets the pool list, and
// folder_of and put_in turn a pool id into a real path, so their mapping has to agree with the
// constructor's. An absent pool id stands for the history root. The folders belong to the fixture,
// so cases that share one test must empty them between runs.
class VersionContentPool : public ::testing::Test {
 protected:
  VersionContentPool() {
    // Listed "zeta" before "alpha", both of priority 5; "late" after them.
    config_.secondary_pools = {{"zeta", (pools_.path() / "z").string(), std::nullopt, 5},
                               {" alpha ", (pools_.path() / "a").string(), std::nullopt, 5},
                               {"late", (pools_.path() / "l").string(), std::nullopt, 9},
                               {"early", (pools_.path() / "e").string(), std::nullopt, -3}};
  }
  // Takes the id as the lookup reports it, without the blanks the constructor puts around alpha.
  // The remaining folders are the id's first letter, so "late" gives "l".
  fs::path folder_of(const std::optional<std::string>& pool) const {
    if (!pool) return history_root(data_.path());
    if (*pool == "alpha") return pools_.path() / "a";
    return pools_.path() / pool->substr(0, 1);
  }
  void put_in(const std::optional<std::string>& pool, const std::string& rel) const {
    testing::put(*history_rel_to_abs(folder_of(pool), rel), "bytes");
  }

  testing::TempFolder data_, pools_;
  HistoryStoragePoolsConfig config_;
  const std::string drive_ = "d1", file_ = "art/cover.psd", id_ = "v7";
};

TEST_F(VersionContentPool, EqualPrioritiesAreLookedInByTheirIdsBytes) {
  // The history root comes first, then -3, the two fives and 9. Between the fives "alpha" goes
  // first although it is listed second, and its id comes back trimmed.
  EXPECT_EQ(pool_lookup_order(config_), (std::vector<std::optional<std::string>>{
                                            std::nullopt, "early", "alpha", "zeta", "late"}));
}

TEST_F(VersionContentPool, TheFirstPoolHoldingEitherNameWinsAndOnlyBlankReferencesAreFilled) {
  const std::string bin = version_snapshot_rel_path(drive_, file_, id_);
  const std::string manifest = version_manifest_rel_path(drive_, file_, id_);
  const std::string thumb = version_thumb_rel_path(drive_, file_, id_);
  struct Case {
    std::string name;
    std::vector<std::pair<std::optional<std::string>, std::string>> files;
    VersionSnapshotRef given;
    VersionSnapshotRef expected;
  };
  const std::vector<Case> cases = {
      {"in the history root only: no pool id", {{std::nullopt, bin}}, {}, {bin, "", std::nullopt, std::nullopt}},
      {"equal priorities: alpha before zeta", {{"zeta", bin}, {"alpha", manifest}}, {},
       {manifest, "", std::nullopt, "alpha"}},
      {"a pool's manifest before a later pool's snapshot", {{"late", bin}, {"zeta", manifest}}, {},
       {manifest, "", std::nullopt, "zeta"}},
      {"a cloud copy is not searched for content", {{"early", bin}, {"early", thumb}},
       {"", "", "cloud-1", std::nullopt}, {"", thumb, "cloud-1", "early"}},
      {"a blank pool id comes back absent, then filled from the thumbnail", {{"alpha", thumb}},
       {"History/local/x.bin", "", std::nullopt, "  "}, {"History/local/x.bin", thumb, std::nullopt, "alpha"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the previous case could win the lookup: alpha's manifest from the second case
    // would beat zeta's in the third.
    fs::remove_all(pools_.path());
    fs::remove_all(history_root(data_.path()));
    for (const auto& [pool, rel] : c.files) put_in(pool, rel);
    EXPECT_EQ(locate_version_content_pool(data_.path(), config_, drive_, file_, id_, c.given), c.expected);
  }
}

TEST_F(VersionContentPool, AStoredPathWithDotDotIsNeverFound) {
  put_in(std::nullopt, "History/local/x.bin");
  EXPECT_TRUE(pool_file_exists(data_.path(), config_, std::nullopt, "History/local/x.bin"));
  // This path would resolve to the file found just above, so the refusal comes from the ".."
  // itself. The next path exists too, but as a folder.
  EXPECT_FALSE(pool_file_exists(data_.path(), config_, std::nullopt, "History/local/../local/x.bin"));
  EXPECT_FALSE(pool_file_exists(data_.path(), config_, std::nullopt, "History/local"));
}

}  // namespace
}  // namespace kelvo::history
