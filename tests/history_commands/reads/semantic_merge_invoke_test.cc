// The pending semantic merge finished by a checkpoint through kelvo-invoke, each call a
// process of its own with a private home: a live session for the document makes the
// new version the merge (its branch, parents, summary and operations, commit kind
// "merge") and the session file goes; an oversized session file is moved aside and the
// checkpoint records an ordinary version. Every checkpoint of a layered document keeps
// its layer hints and their differences from the version before.
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/process_run.h"
#include "support/psd_test_layers.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Takes checkpoints of a small layered PSD through the program and reads the recorded versions
// back through it as well, so only what reached the disk is judged. A pending merge is staged by
// writing its session file by hand between two checkpoints; the next checkpoint then has to deal
// with that file. The tests look at both results: the fields of the new version and what became of
// the session file. No state is held in memory between calls, so their order alone carries each
// scenario.
class SemanticMergeInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);  // the data folder
    // Needs the data folder made by the call above, since the registration is written there
    // directly and not through the program.
    ASSERT_TRUE(register_only_drive(data_root(), mounted_local_drive("studio", "Studio", studio())));
  }
  // Every base folder the program might use is redirected below the temporary home, the cache
  // folder included.
  ProcessRun invoke(const std::string& name, const nlohmann::json& args) {
    return run_process({KELVO_INVOKE_PATH, name, args.dump()},
                       {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                        "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                        "XDG_CACHE_HOME=" + (home_.path() / "cache").string(), "HOME=" + home_.path().string(),
                        "KELVO_INVOKE_MEMORY_KEYRING=1"},
                       home_.path());
  }
  nlohmann::json invoked(const std::string& name, const nlohmann::json& args) {
    auto run = invoke(name, args);
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json();
  }
  // Replaces the working file before the checkpoint, so each call records the content passed in.
  // The id is empty when the reply has none, which the tests check before relying on it.
  std::string checkpoint(const std::string& content) {
    put(studio() / "poster.psd", content);
    return invoked("history_create_user_checkpoint", {{"driveId", "studio"}, {"fileName", "poster.psd"}})
        .value("id", std::string());
  }
  // Fetches the whole history again on each call, in a new process, and picks the version by id;
  // an unknown id gives null.
  nlohmann::json version(const std::string& id) {
    const auto history = invoked("get_local_history", {{"driveId", "studio"}, {"fileName", "poster.psd"}})["history"];
    for (const auto& v : history.value("versions", nlohmann::json::array())) {
      if (v["id"] == id) return v;
    }
    return nlohmann::json();
  }
  // Only the colour varies between calls: the layer's name and its 20 by 10 size stay the same, so
  // two versions differ in nothing else a layer comparison could report.
  std::string layered(std::array<uint8_t, 4> colour) {
    PsdTestLayer layer;
    layer.name = "Hero";
    layer.width = 20;
    layer.height = 10;
    layer.rgba = colour;
    return make_test_layered_psd(40, 20, {layer});
  }
  fs::path session_file() const { return data_root() / "Metadata" / "pending_semantic_merge.json"; }
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the next process reads it.
  void write_session(const nlohmann::json& session) { std::ofstream(session_file()) << session.dump(2); }
  nlohmann::json session(const std::string& source, const std::string& target) const {
    // The session is stamped with the real current time, in milliseconds since the epoch, so that
    // the program takes it as live.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The target stands before the source in `parentIds`: the merge continues the target's line,
    // and the source is the second parent.
    return {{"driveId", "studio"},
            {"fileName", "poster.psd"},
            {"sourceVersionId", source},
            {"targetVersionId", target},
            {"saveMode", "new"},
            {"branchId", "main"},
            {"parentIds", {target, source}},
            {"summary", "레이어 병합: Hero"},
            {"semanticOperations", {{{"opType", "merge_layer_selection"}, {"layerId", "psd-layer-000000000001"}}}},
            {"preparedAtMs", now}};
  }
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  fs::path studio() const { return home_.path() / "Studio"; }

  TempFolder home_;
};

TEST_F(SemanticMergeInvokeTest, ACheckpointWithALiveSessionRecordsTheMerge) {
  const std::string first = checkpoint(layered({255, 0, 0, 255}));
  const std::string second = checkpoint(layered({0, 0, 255, 255}));
  ASSERT_FALSE(second.empty());
  // `first` is the source and `second` the target, which is why the parents are expected below as
  // second, then first. Both versions must exist before the session can name them.
  write_session(session(first, second));
  const std::string merged = checkpoint(layered({255, 0, 255, 255}));
  ASSERT_FALSE(merged.empty());
  const auto v = version(merged);
  EXPECT_EQ(v.value("commitKind", ""), "merge") << v;
  EXPECT_EQ(v.value("summary", ""), "레이어 병합: Hero");
  EXPECT_EQ(v.value("parentIds", nlohmann::json()), nlohmann::json({second, first}));
  EXPECT_FALSE(fs::exists(session_file())) << "the session is consumed";
  bool has_operation = false;
  for (const auto& op : v.value("semanticOperations", nlohmann::json::array())) {
    // One match anywhere is enough, because the list may also hold the layer hints that a layered
    // document gets.
    has_operation |= op.value("opType", "") == "merge_layer_selection";
  }
  EXPECT_TRUE(has_operation) << v;
}

TEST_F(SemanticMergeInvokeTest, EveryCheckpointOfALayeredDocumentKeepsItsLayersAndWhatChanged) {
  const std::string first = checkpoint(layered({255, 0, 0, 255}));
  const std::string second = checkpoint(layered({0, 0, 255, 255}));
  ASSERT_FALSE(second.empty());
  const auto kinds_of = [](const nlohmann::json& v) {
    std::vector<std::string> kinds;
    for (const auto& op : v.value("semanticOperations", nlohmann::json::array())) {
      kinds.push_back(op.value("opType", ""));
    }
    return kinds;
  };
  // The first version has nothing before it to be compared with, so it carries the two hints and
  // no `adapter_diff_hint`.
  const auto earlier = kinds_of(version(first));
  EXPECT_EQ(earlier, (std::vector<std::string>{"layered_document_hint", "layer_object_hint"}));
  const auto v = version(second);
  EXPECT_EQ(kinds_of(v),
            (std::vector<std::string>{"layered_document_hint", "layer_object_hint", "adapter_diff_hint"}))
      << v;
  const auto ops = v.value("semanticOperations", nlohmann::json::array());
  // Stops the test here on a wrong size, since indexing a const JSON array past its end is
  // undefined behaviour.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].value("layerName", ""), "Hero");
  // The layer's bytes 0, 0, 255, 255 become #0000ff: red, green and blue in hex, with the alpha
  // left out.
  EXPECT_EQ(ops[1].value("colorHex", ""), "#0000ff");
  // The label names the kind of change, the layer, and the colour before and after, here from the
  // red of `first` to the blue of `second`.
  EXPECT_EQ(ops[2].value("label", ""), "색상 변경 · Hero · #ff0000 → #0000ff");
}

TEST_F(SemanticMergeInvokeTest, AnOversizedSessionIsSetAsideAndAnOrdinaryVersionRecorded) {
  const std::string first = checkpoint(layered({255, 0, 0, 255}));
  // Only one version exists yet, so it serves as both source and target. Apart from that and the
  // padding, the session is built like the live one.
  nlohmann::json big = session(first, first);
  // The padding alone adds 2,200,000 bytes, so the file's size is what gets it refused as a
  // session.
  big["padding"] = std::string(2'200'000, 'p');
  write_session(big);
  const std::string next = checkpoint(layered({0, 255, 0, 255}));
  ASSERT_FALSE(next.empty());
  const auto v = version(next);
  // Passes for an absent commit kind as well as for one that is not "merge".
  EXPECT_NE(v.value("commitKind", ""), "merge") << v;
  EXPECT_FALSE(fs::exists(session_file()));
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(data_root() / "Metadata")) {
    // The name goes on after this prefix, so the folder is searched instead of testing one fixed
    // path. With position 0, `rfind` matches only at the start of the name.
    kept |= entry.path().filename().string().rfind("pending_semantic_merge.json.oversized.", 0) == 0;
  }
  EXPECT_TRUE(kept) << "moved aside, not deleted";
}

}  // namespace
}  // namespace kelvo::testing
