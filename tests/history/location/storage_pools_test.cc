// The storage pools setting (its loader's clamps and de-duplication, the save's codes
// through the real dispatcher), pool ids as folders, and the spill-over choice on
// injected volume sizes.
#include <gtest/gtest.h>

#include <thread>

#include "history/location/history_location_fixture.h"
#include "history/location/storage_pool_resolution.h"
#include "history/location/storage_pools_config.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using history::HistoryStoragePoolsConfig;
using history::SecondaryHistoryPool;

using StoragePoolsTest = HistoryLocationTest;

// Feeds storage pool settings in as files, through the dispatcher's commands or as structs, and
// checks what is kept, refused or chosen. The two JSON helpers build one shape for both the
// settings file and the command arguments. Loader tests write the file and load it, which repairs
// or drops bad values; save tests expect a refusal code and an unchanged file. Later tests resolve
// ids to folders and pick a pool for writing on volume sizes set by the test. The last one covers
// how long a resolved folder is remembered.
nlohmann::json pool_json(std::string id, std::string path, int priority = 0) {
  return {{"poolId", std::move(id)}, {"path", std::move(path)}, {"bookmark", nullptr}, {"priority", priority}};
}

// The defaults form a valid file, so a test passes just the value it wants to be odd.
std::string pools_file_text(const nlohmann::json& pools, int threshold = 90, bool spill = false, int schema = 1) {
  return nlohmann::json{{"schema", schema},
                        {"spilloverEnabled", spill},
                        {"spilloverUsageThresholdPercent", threshold},
                        {"secondaryPools", pools}}
      .dump();
}

TEST_F(StoragePoolsTest, LoaderClampsAndFallsBackToDefaults) {
  TempFolder a;
  const fs::path file = data_root() / "Metadata/history_storage_pools.json";
  fs::create_directories(file.parent_path());
  struct Case {
    const char* label;
    std::string text;
    uint32_t schema;
    unsigned threshold;
    size_t pools;
  };
  // A number that decodes is clamped, but an entry that does not decode costs the whole file: with
  // threshold 300, or with one pool lacking its poolId, the good pool "a" is lost too and the
  // defaults apply. The reserved id is matched after trimming and with its case, which is why
  // "Primary" stays.
  const std::vector<Case> cases = {
      {"threshold 0 reads as 1", pools_file_text(nlohmann::json::array(), 0), 1, 1, 0},
      {"threshold 150 reads as 100", pools_file_text(nlohmann::json::array(), 150), 1, 100, 0},
      {"threshold 300 makes the file invalid", pools_file_text(nlohmann::json::array({pool_json("a", "/x")}), 300), 1,
       90, 0},
      {"schema 0 reads as 1", pools_file_text(nlohmann::json::array(), 90, false, 0), 1, 90, 0},
      {"schema 7 stays", pools_file_text(nlohmann::json::array(), 90, false, 7), 7, 90, 0},
      {"a pool without poolId makes the file invalid",
       pools_file_text(nlohmann::json::array({pool_json("a", "/x"), {{"path", "/y"}}})), 1, 90, 0},
      {"missing keys take their defaults", R"({"secondaryPools":[{"poolId":"p"}]})", 1, 90, 1},
      {"\" primary \" and blank ids are dropped, \"Primary\" kept",
       pools_file_text(nlohmann::json::array({pool_json(" primary ", "/a"), pool_json("  ", "/b"),
                                               pool_json("Primary", "/c")})),
       1, 90, 1},
      {"trailing text makes the file invalid", pools_file_text(nlohmann::json::array()) + " x", 1, 90, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    put(file, c.text);
    HistoryStoragePoolsConfig config = history::load_history_storage_pools_config(data_root());
    EXPECT_EQ(config.schema, c.schema);
    EXPECT_EQ(config.spillover_usage_threshold_percent, c.threshold);
    EXPECT_EQ(config.secondary_pools.size(), c.pools);
  }
}

TEST_F(StoragePoolsTest, LoaderKeepsTheFirst64ThenDropsInvalidOnes) {
  nlohmann::json pools = nlohmann::json::array();
  // Seventy entries are cut to indices 0 to 63, and then index 3, named primary, is dropped,
  // leaving 63 that end with p63. Dropping first and cutting afterwards would leave 64 ending with
  // p64. The empty paths keep the one-pool-per-folder rule out of the count.
  for (int i = 0; i < 70; ++i) pools.push_back(pool_json(i == 3 ? "primary" : "p" + std::to_string(i), ""));
  put(data_root() / "Metadata/history_storage_pools.json", pools_file_text(pools));
  auto config = history::load_history_storage_pools_config(data_root());
  ASSERT_EQ(config.secondary_pools.size(), 63u);
  EXPECT_EQ(config.secondary_pools.back().pool_id, "p63");
}

TEST_F(StoragePoolsTest, LoaderKeepsOnePoolPerFolderAndTurnsUselessSpilloverOff) {
  TempFolder volume;
  fs::create_directories(volume.path() / "real");
  // The link gives the folder a second path, so the two pools look different until their paths are
  // resolved.
  fs::create_directory_symlink(volume.path() / "real", volume.path() / "alias");
  // For a shared folder the lower priority number wins, so "early" with 1 beats "late" with 5
  // although it is listed after it. Empty and blank paths name no folder and are not duplicates of
  // each other.
  nlohmann::json pools = nlohmann::json::array(
      {pool_json("late", (volume.path() / "real").string(), 5), pool_json("early", (volume.path() / "alias").string(), 1),
       pool_json("empty-a", "", 0), pool_json("empty-b", "  ", 0)});
  put(data_root() / "Metadata/history_storage_pools.json", pools_file_text(pools, 90, true));
  auto config = history::load_history_storage_pools_config(data_root());
  std::vector<std::string> ids;
  for (const auto& p : config.secondary_pools) ids.push_back(p.pool_id);
  // The survivors keep their order in the file: "early" comes before the empty pools although
  // their priority 0 is lower.
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "empty-a", "empty-b"}));
  // The folder of "early" lies outside the history root, so there is somewhere to spill to and the
  // switch stays on.
  EXPECT_TRUE(config.spillover_enabled);

  // Spill-over with only a pool inside the history root reads as off.
  pools = nlohmann::json::array({pool_json("inside", (data_root() / "History/pool").string())});
  put(data_root() / "Metadata/history_storage_pools.json", pools_file_text(pools, 90, true));
  EXPECT_FALSE(history::load_history_storage_pools_config(data_root()).spillover_enabled);
}

TEST_F(StoragePoolsTest, OversizedFileIsMovedAsideAndTheGuardSizeIsRead) {
  const fs::path file = data_root() / "Metadata/history_storage_pools.json";
  std::string text = pools_file_text(nlohmann::json::array({pool_json("p", "/x")}), 42);
  // Padding with spaces brings the file to exactly the limit and leaves the JSON valid. Reading 42
  // shows that the file was used, as the default would be 90.
  put(file, text + std::string(history::kHistoryStoragePoolsMaxBytes - text.size(), ' '));
  EXPECT_EQ(history::load_history_storage_pools_config(data_root()).spillover_usage_threshold_percent, 42);
  // One more space takes the file over the limit; its 42 is ignored, and the load itself moves the
  // file away.
  put(file, text + std::string(history::kHistoryStoragePoolsMaxBytes + 1 - text.size(), ' '));
  EXPECT_EQ(history::load_history_storage_pools_config(data_root()).spillover_usage_threshold_percent, 90);
  EXPECT_FALSE(fs::exists(file));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    kept |= e.path().filename().string().starts_with("history_storage_pools.json.oversized.");
  }
  EXPECT_TRUE(kept);
}

TEST_F(StoragePoolsTest, SaveRefusesWithItsCodesAndLeavesTheFileAsItWas) {
  TempFolder volume;
  fs::create_directories(volume.path() / "one");
  fs::create_directory_symlink(volume.path() / "one", volume.path() / "one-alias");
  const std::string one = (volume.path() / "one").string();
  const std::string history = (data_root() / "History").string();
  // Parsing the file text back into JSON gives the command the same shape that the loader reads
  // from disk.
  auto config_json = [](nlohmann::json pools, int threshold = 90, bool spill = false, int schema = 1) {
    return nlohmann::json{{"config", nlohmann::json::parse(pools_file_text(pools, threshold, spill, schema))}};
  };
  // A good save comes first so that every refusal below has an existing file to leave alone.
  ok("set_history_storage_pools_config", config_json(nlohmann::json::array({pool_json("keep", one)})));
  const std::string saved = slurp(data_root() / "Metadata/history_storage_pools.json");

  struct Case {
    const char* label;
    nlohmann::json args;
    std::string code;
  };
  nlohmann::json too_many = nlohmann::json::array();
  for (int i = 0; i < 65; ++i) too_many.push_back(pool_json("p" + std::to_string(i), ""));
  // Two bookmarks of 400000 characters pass the limit only when added up. Without this refusal the
  // save would write a file that the next load moves aside.
  nlohmann::json big_bookmarks = nlohmann::json::array();
  for (int i = 0; i < 2; ++i) {
    auto p = pool_json("b" + std::to_string(i), "");
    p["bookmark"] = std::string(400000, 'k');
    big_bookmarks.push_back(p);
  }
  // Each case spoils one thing in an otherwise valid configuration. Schema 0 and thresholds 0 and
  // 101 are errors here, while the loader quietly brings such values into range. Ids are compared
  // after trimming, so "a" and " a" clash, and folders after following links, so the alias counts
  // as the same folder.
  const std::vector<Case> cases = {
      {"65 pools", config_json(too_many), "invalid_input"},
      {"schema 0", config_json(nlohmann::json::array(), 90, false, 0), "storage_pool_invalid_schema"},
      {"threshold 0", config_json(nlohmann::json::array(), 0), "storage_pool_invalid_spillover_threshold"},
      {"threshold 101", config_json(nlohmann::json::array(), 101), "storage_pool_invalid_spillover_threshold"},
      {"id \" primary \"", config_json(nlohmann::json::array({pool_json(" primary ", "")})),
       "storage_pool_invalid_pool_id"},
      {"blank id", config_json(nlohmann::json::array({pool_json(" ", "")})), "storage_pool_invalid_pool_id"},
      {"same id twice", config_json(nlohmann::json::array({pool_json("a", ""), pool_json(" a", "")})),
       "storage_pool_duplicate_pool_id"},
      {"the history root", config_json(nlohmann::json::array({pool_json("a", history)})),
       "storage_pool_same_as_primary"},
      {"inside the history root", config_json(nlohmann::json::array({pool_json("a", history + "/pools")})),
       "storage_pool_nested_in_primary"},
      {"one folder twice", config_json(nlohmann::json::array({pool_json("a", one), pool_json("b", one + "-alias")})),
       "storage_pool_duplicate_secondary_root"},
      {"spill-over with no folder", config_json(nlohmann::json::array({pool_json("a", "")}), 90, true),
       "storage_pool_spillover_no_resolvable_secondary"},
      {"more than the loader reads", config_json(big_bookmarks), "storage_pools_config_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(rejected("set_history_storage_pools_config", c.args), c.code);
    // Compared byte for byte after each refusal, so a partial write or a rewrite in another layout
    // would show.
    EXPECT_EQ(slurp(data_root() / "Metadata/history_storage_pools.json"), saved);
  }
  // A threshold of 256 or a missing poolId fails in decoding, before the save.
  auto undecodable = call("set_history_storage_pools_config", config_json(nlohmann::json::array(), 256));
  // The failure alone is checked, not its code, since it does not come from the save's own rules.
  EXPECT_FALSE(undecodable.ok);
  EXPECT_EQ(slurp(data_root() / "Metadata/history_storage_pools.json"), saved);
}

TEST_F(StoragePoolsTest, SaveTrimsAndTheCommandReadsItBack) {
  TempFolder volume;
  // The id and path carry outer spaces to be trimmed, and the priority is negative, which is
  // allowed. The blank bookmark set below must come back as null.
  auto pool = pool_json(" spare ", "  " + volume.path().string() + " ", -2);
  pool["bookmark"] = "   ";
  // A folder that contains the history root is accepted; the refusal covers the root itself and
  // folders inside it.
  nlohmann::json parent = pool_json("parent-of-history", data_root().string(), 3);
  // The braces around two JSON objects make a JSON array, so no explicit json::array is needed
  // here.
  nlohmann::json args = {{"config", nlohmann::json::parse(pools_file_text({pool, parent}, 95, true, 7))}};
  EXPECT_EQ(ok("set_history_storage_pools_config", args), nullptr);
  nlohmann::json got = ok("get_history_storage_pools_config", nlohmann::json::object());
  // A schema above 1 is stored and returned as given.
  EXPECT_EQ(got["schema"], 7);
  EXPECT_EQ(got["spilloverEnabled"], true);
  EXPECT_EQ(got["spilloverUsageThresholdPercent"], 95);
  ASSERT_EQ(got["secondaryPools"].size(), 2u);
  EXPECT_EQ(got["secondaryPools"][0], pool_json("spare", volume.path().string(), -2));
}

TEST_F(StoragePoolsTest, PoolIdsResolveToFolders) {
  HistoryStoragePoolsConfig config;
  // Two pools share each of "dup" and "tie" to show the choice: the lower priority number wins, so
  // "dup" gives /pools/early, and on equal priority the one listed first wins. The test creates
  // none of these folders, so an id resolves to its configured path as it stands.
  config.secondary_pools = {{"dup", "/pools/late", std::nullopt, 5}, {"dup", "/pools/early", std::nullopt, 1},
                            {"nopath", "", std::nullopt, 0}, {"tie", "/pools/tie-first", std::nullopt, 2},
                            {"tie", "/pools/tie-second", std::nullopt, 2}};
  const fs::path primary = data_root() / "History";
  struct Case {
    std::optional<std::string> id;
    fs::path folder;
  };
  // Whatever does not lead to a configured path falls back to the history root and raises no
  // error: no id, a blank one, an unknown one, or a pool with an empty path. The external_apfs ids
  // land there too; the path written inside them is not used.
  const std::vector<Case> cases = {
      {std::nullopt, primary},
      {"", primary},
      {"  ", primary},
      {"primary", primary},
      {"Primary", primary},
      {"external_apfs:/media/work", primary},
      {"external_apfs:", primary},
      {" dup ", "/pools/early"},
      {"tie", "/pools/tie-first"},
      {"nopath", primary},
      {"cloud_staging", primary},
      {"unknown", primary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)"));
    EXPECT_EQ(history::storage_pool_root(data_root(), config, c.id), c.folder);
  }
}

TEST_F(StoragePoolsTest, SpilloverStartsAtTheThresholdIntoTheFirstQualifyingPool) {
  TempFolder volumes;
  const fs::path small = volumes.path() / "small", full = volumes.path() / "full", good = volumes.path() / "good",
                 spare = volumes.path() / "spare", unmounted = volumes.path() / "unmounted";
  // "unmounted" is left out on purpose, and "spare" is created but never given a volume size.
  for (const auto& f : {small, full, good, spare}) fs::create_directories(f);
  const uint64_t mib = 1048576;
  // A pool needs 64 MiB free and a tenth of its volume free. This one has far more than a tenth
  // but is a single byte short of 64 MiB.
  set_volume(small, 64 * mib - 1, 100 * mib);      // under 64 MiB free
  // 100 MiB free is plenty as an amount, but the volume is one byte larger than ten times that, so
  // the share falls just below a tenth.
  set_volume(full, 100 * mib, 10 * 100 * mib + 1);  // just under a tenth free
  set_volume(good, 64 * mib, 640 * mib);            // exactly 64 MiB and a tenth: qualifies
  HistoryStoragePoolsConfig config;
  config.spillover_enabled = true;
  config.spillover_usage_threshold_percent = 90;
  // The list runs opposite to the priorities, so taking the first entry would give "spare". By
  // priority, "gone" is missing, "small" and "full" lack space, and "good" is the first that
  // qualifies.
  config.secondary_pools = {{"spare", spare.string(), std::nullopt, 9},     {"good", good.string(), std::nullopt, 3},
                            {"full", full.string(), std::nullopt, 2},       {"small", small.string(), std::nullopt, 1},
                            {"gone", unmounted.string(), std::nullopt, 0}};
  const fs::path history = data_root() / "History";
  fs::create_directories(history);

  set_volume(history, 11, 100);  // 89 % used
  auto chosen = history::select_storage_pool_for_write(data_root(), services(), config);
  EXPECT_EQ(chosen.pool_id, "primary");
  EXPECT_EQ(chosen.folder, history);

  // The threshold is inclusive: 11 of 100 free is 89 % used and stays on the primary, 10 of 100 is
  // 90 % and spills over.
  set_volume(history, 10, 100);  // 90 % used
  chosen = history::select_storage_pool_for_write(data_root(), services(), config);
  EXPECT_EQ(chosen.pool_id, "good");
  EXPECT_EQ(chosen.folder, good);

  // An unmeasured pool that exists qualifies; a folder that is not there never does.
  set_volume(good, 0, 640 * mib);
  // "good" now has nothing free, so the search goes on to "spare" at priority 9, whose size is
  // unknown.
  chosen = history::select_storage_pool_for_write(data_root(), services(), config);
  EXPECT_EQ(chosen.pool_id, "spare");

  // Every pool short of space: primary, however full the history volume.
  config.secondary_pools.erase(config.secondary_pools.begin());
  // The history volume is completely full and "spare" has been erased, so the primary is chosen
  // for lack of an alternative and not because it has room.
  set_volume(history, 0, 100);
  EXPECT_EQ(history::select_storage_pool_for_write(data_root(), services(), config).pool_id, "primary");
  config.spillover_enabled = false;
  EXPECT_EQ(history::select_storage_pool_for_write(data_root(), services(), config).pool_id, "primary");
  EXPECT_EQ(history::history_volume_used_percent(data_root(), services()), 100u);
}

TEST_F(StoragePoolsTest, VolumeHintsListEveryPool) {
  TempFolder volume;
  // Exactly a tenth free is not low, while 9 of 100 is. The share alone decides: 10 bytes are far
  // below 64 MiB, and the flag still stays false.
  set_volume(data_root() / "History", 10, 100);
  set_volume(volume.path(), 9, 100);
  // "b" is given first but has priority 2, so the answer lists the primary, then "a", then "b".
  // With no path, "a" has null sizes and is not called low.
  nlohmann::json args = {{"config", nlohmann::json::parse(pools_file_text(
                                        {pool_json("b", volume.path().string(), 2), pool_json("a", "", 1)}))}};
  ok("set_history_storage_pools_config", args);
  nlohmann::json hints = ok("get_history_storage_pools_volume_hints", nlohmann::json::object());
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"poolId":"primary","isPrimary":true,"availableBytes":10,"totalBytes":100,"lowSpace":false},
    {"poolId":"a","isPrimary":false,"availableBytes":null,"totalBytes":null,"lowSpace":false},
    {"poolId":"b","isPrimary":false,"availableBytes":9,"totalBytes":100,"lowSpace":true}])");
  EXPECT_EQ(hints, expected);
}

TEST_F(StoragePoolsTest, AllPoolRootsListExistingLocalFoldersOnce) {
  TempFolder volume;
  fs::create_directories(data_root() / "History/local");
  fs::create_directories(volume.path() / "p1/local");
  fs::create_directories(volume.path() / "p2");
  fs::create_directory_symlink(volume.path() / "p1", volume.path() / "p1-alias");
  // Written straight to disk because all_storage_pool_roots takes just the data root and has to
  // find the pools itself.
  put(data_root() / "Metadata/history_storage_pools.json",
      pools_file_text({pool_json("x", (volume.path() / "p2").string(), 0), pool_json("y", (volume.path() / "p1").string(), 1),
                       pool_json("z", (volume.path() / "p1-alias").string(), 2)}));
  auto roots = history::all_storage_pool_roots(data_root());
  // "x" is missing because p2 has no local folder inside, and "z" because its link leads to the
  // folder that "y" already gave.
  const std::vector<fs::path> expected = {data_root() / "History/local", volume.path() / "p1/local"};
  EXPECT_EQ(roots, expected);
}

}  // namespace
}  // namespace kelvo::testing

namespace kelvo::testing {
namespace {

// A pool root's key is resolved once while a SharedCanonicalFolders lives on the thread
// (the folder moved behind a link meanwhile still gives the first answer), afresh once
// it ends and on other threads; a folder that could not be resolved is asked again.
TEST(SharedCanonicalFolders, AKeyIsResolvedOnceInTheScopeAndAfreshOutsideIt) {
  TempFolder temp;
  const fs::path a = temp.path() / "a";
  const fs::path b = temp.path() / "b";
  const fs::path root = temp.path() / "root";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directory_symlink(a, root);
  const fs::path later = temp.path() / "later";
  {
    // The object needs a name to last until the end of the block; an unnamed temporary would end
    // at once, and the lookups below would not share anything.
    const history::SharedCanonicalFolders scope;
    // This first lookup fixes the answer for the rest of the scope, so it has to come before the
    // link is changed.
    EXPECT_EQ(history::pool_root_key(root), fs::canonical(a));
    // Removing a symlink deletes the link and leaves folder a in place, so the old answer is still
    // a real folder when it is compared.
    fs::remove(root);
    fs::create_directory_symlink(b, root);
    EXPECT_EQ(history::pool_root_key(root), fs::canonical(a));  // shared within the scope
    fs::path elsewhere;
    // The new thread has no scope of its own, so it follows the link as it is now and gets b. The
    // join must come before elsewhere is read.
    std::thread other([&] { elsewhere = history::pool_root_key(root); });
    other.join();
    EXPECT_EQ(elsewhere, fs::canonical(b));
    {
      // A nested scope does not start afresh; it goes on using what the outer one remembers.
      const history::SharedCanonicalFolders inner;
      EXPECT_EQ(history::pool_root_key(root), fs::canonical(a));  // the outer scope's answer
    }
    // The failed attempt is not remembered, otherwise the lookup after the link is made would
    // still give the plain path.
    EXPECT_EQ(history::pool_root_key(later), later);  // not there: the path as given
    fs::create_directory_symlink(b, later);
    EXPECT_EQ(history::pool_root_key(later), fs::canonical(b));  // asked again once made
  }
  // With the scope gone the link is followed again, so the stale answer does not outlive the
  // block.
  EXPECT_EQ(history::pool_root_key(root), fs::canonical(b));
}

}  // namespace
}  // namespace kelvo::testing
