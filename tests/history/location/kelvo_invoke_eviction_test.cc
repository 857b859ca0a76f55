// The eviction command through kelvo-invoke, a process of its own on a private home:
// versions recorded in this process move into the pool and read back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "core/app_state.h"
#include "core/history_root.h"
#include "base/sha256.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/versions/version_paths.h"
#include "support/process_run.h"
#include "support/storage_pool_setup.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// Two processes work on one data root: the test records versions and reads them back, while the
// command runs in a child process. They share nothing but the files, so everything has to be on
// disk before a command is invoked.
class KelvoInvokeEviction : public ::testing::Test {
 protected:
  testing::ProcessRun invoke(const std::string& name, const nlohmann::json& args) {
    return testing::run_process({KELVO_INVOKE_PATH, name, args.dump()},
                                {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                 "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
                                 "XDG_STATE_HOME=" + (home_.path() / "state").string(),
                                 "XDG_RUNTIME_DIR=" + (home_.path() / "runtime").string(),
                                 "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"},
                                home_.path());
  }
  // Has to match the XDG_DATA_HOME given to the child; otherwise the two processes would work on
  // different folders.
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  // Builds a version together with its snapshot file under the history root. Size and hash come
  // from the same content that is written, so the later read can be checked against them.
  LocalHistoryVersion full(const std::string& id, uint64_t ts, const std::string& content) {
    LocalHistoryVersion v;
    v.id = id;
    v.timestamp_ms = ts;
    v.reason = "saved";
    v.snapshot_rel = version_snapshot_rel_path("d1", "cut.mov", id);
    v.size_bytes = content.size();
    v.content_hash = sha256_hex(content);
    testing::put(*history_rel_to_abs(history_root(data_root()), v.snapshot_rel), content);
    return v;
  }

  testing::TempFolder home_, pool_;
};

TEST_F(KelvoInvokeEviction, TheCommandMovesOldVersionsThatThenReadBackFromThePool) {
  fs::create_directories(home_.path() / "runtime");
  // This must come first, because make_app_state below opens the folder that this run creates.
  ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);  // the data folder
  auto state = make_app_state(data_root());
  const auto config = testing::save_one_secondary_pool(data_root(), pool_.path(), "archive_disk");
  LocalHistory doc = new_local_history("d1", "cut.mov");
  // The timestamps rise from v1 to v3, which makes v3 the newest version, the one expected to stay
  // where it is.
  doc.versions = {full("v1", 1000, "take one"), full("v2", 2000, "take two"), full("v3", 3000, "take three")};
  ASSERT_TRUE(local_history_persist(*state, local_history_rel_path("d1", "cut.mov"), doc, config).ok());

  // The primary pool is no valid target, even with spaces around its id. The refusal gives exit
  // code 1 and the bare error code on stderr.
  auto refused = invoke("run_storage_pool_eviction_batch", {{"targetPoolId", " primary "}, {"maxVersions", 5}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "storage_pool_eviction_invalid_target\n");

  auto run = invoke("run_storage_pool_eviction_batch", {{"targetPoolId", "archive_disk"}, {"maxVersions", 1000}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The request for 1000 is reported as 500, the upper limit. Two versions move, "take one" and
  // "take two" at 8 bytes each, which makes the 16 bytes.
  EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json({{"targetPoolId", "archive_disk"},
                                                              {"maxVersionsRequested", 500},
                                                              {"versionsMoved", 2},
                                                              {"bytesMoved", 16},
                                                              {"skipped", 0}}));
  // The document is opened again because doc in this test still describes the state before the
  // eviction.
  auto opened = FileHistory::open_for_read(*state, "d1", FileKey::of("cut.mov"));
  ASSERT_TRUE(opened.ok());
  for (const auto& v : opened->doc().versions) {
    SCOPED_TRACE(v.id);
    // Only a moved version names a pool; the newest one has none.
    EXPECT_EQ(v.storage_pool_id.has_value(), v.id != "v3");
    // The version's own pool id and hash are passed on, so moved and unmoved versions are read by
    // the same call.
    auto bytes = materialize_version_in_memory(
        data_root(), config, {v.snapshot_rel, std::optional<std::string>(v.storage_pool_id), v.content_hash});
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    EXPECT_EQ(*bytes, v.id == "v1" ? "take one" : v.id == "v2" ? "take two" : "take three");
    // A moved snapshot must also be gone from the history root, not merely copied to the pool.
    EXPECT_EQ(fs::exists(*history_rel_to_abs(history_root(data_root()), v.snapshot_rel)), v.id == "v3");
  }
}

}  // namespace
}  // namespace kelvo::history
