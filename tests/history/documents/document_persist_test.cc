// Saving a history document on real folders: the parent-graph check, the written
// copy, what a refused save leaves alone, the files the save removes and keeps in the
// history root and a storage pool, and reading a copy by its path.
#include "history/documents/document_persist.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/versions/version_paths.h"
#include "support/recording_archive_hooks.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/storage_pool_setup.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// All versions get the same time and no snapshot path, which is enough for the graph check, as
// that looks at ids and parents.
LocalHistoryVersion graph_version(std::string id, std::vector<std::string> parents = {}) {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = 1000;
  v.reason = "saved";
  v.parent_ids = std::move(parents);
  return v;
}

TEST(ParentGraph, FirstFaultOfEachPass) {
  struct Case {
    std::string name;
    std::vector<LocalHistoryVersion> versions;
    std::optional<std::string> want;
  };
  const std::string p = "local history parent graph: ";
  // The rows fix the order of the checks: duplicates first, then the parents in the order they are
  // listed, then cycles. So for a with parents "zz" and "a" the missing one is reported, and with
  // the two swapped the self-parent is. Parent entries are trimmed before the lookup but stored
  // ids are not, so " b " can't be reached by "b". For x to y to z to y the message names y, the
  // version met again, not the start x.
  const Case cases[] = {
      {"no versions", {}, std::nullopt},
      {"sound two-parent merge", {graph_version("m", {"a", "b"}), graph_version("a"), graph_version("b", {"a"})},
       std::nullopt},
      {"identical duplicates", {graph_version("a"), graph_version("b"), graph_version("a")},
       p + "duplicate version id a"},
      {"duplicate before a missing parent", {graph_version("a", {"zz"}), graph_version("a")},
       p + "duplicate version id a"},
      {"self-parent before a missing one", {graph_version("a", {"a", "zz"})}, p + "version a lists itself in parent_ids"},
      {"missing parent before self-parent", {graph_version("a", {"zz", "a"})},
       p + "version a references missing parent zz"},
      {"padded self-parent", {graph_version("a", {" a\t"})}, p + "version a lists itself in parent_ids"},
      {"missing parent, trimmed in the message", {graph_version("a"), graph_version("b", {"a", "  gone "})},
       p + "version b references missing parent gone"},
      {"blank entries ignored, padded entry names the trimmed id",
       {graph_version("a", {"", "   ", " b "}), graph_version("b")}, std::nullopt},
      {"a padded stored id cannot be named", {graph_version(" b "), graph_version("a", {"b"})},
       p + "version a references missing parent b"},
      {"ids compare exactly", {graph_version("A"), graph_version("b", {"a"})},
       p + "version b references missing parent a"},
      {"cycle A and B names A", {graph_version("A", {"B"}), graph_version("B", {"A"})},
       p + "cycle detected involving A"},
      {"cycle met below the start", {graph_version("x", {"y"}), graph_version("y", {"z"}), graph_version("z", {"y"})},
       p + "cycle detected involving y"},
      {"shared ancestor is no cycle",
       {graph_version("d", {"b", "c"}), graph_version("b", {"a"}), graph_version("c", {"a"}), graph_version("a")},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(local_history_validate_parent_graph(c.versions), c.want) << c.name;
}

// Runs `check` on a thread whose stack is 256 KiB: far too small for one call frame
// per version of a 50 000-version chain.
void run_on_small_stack_for_graph(std::function<void()> check) {
  pthread_attr_t attr;
  // A failed ASSERT in this helper returns only from the helper; the calling test goes on with
  // whatever results it has.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // The lambda captures nothing so that it converts to the plain function pointer pthread_create
  // wants; the work travels through `arg`. That points at the local `check`, which stays alive
  // because the thread is joined before this function returns.
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &check), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ParentGraph, FiftyThousandLongChainsNeedNoDeepStack) {
  constexpr size_t kCount = 50000;
  std::vector<LocalHistoryVersion> versions;
  versions.reserve(kCount);
  // Each version names the one before it, so v0 is the root and v49999 the far end of the chain.
  for (size_t i = 0; i < kCount; ++i) {
    versions.push_back(graph_version("v" + std::to_string(i)));
    if (i > 0) versions.back().parent_ids = {"v" + std::to_string(i - 1)};
  }
  std::vector<LocalHistoryVersion> newest_first(versions.rbegin(), versions.rend());
  std::vector<LocalHistoryVersion> ring = versions;
  // Giving v0 the last version as parent closes the chain into one cycle of all 50000.
  ring.front().parent_ids = {"v" + std::to_string(kCount - 1)};
  // The thread only fills these in and the comparisons follow after the join. If the thread never
  // ran, the first two would be empty and look right, but the ring result would still fail.
  std::optional<std::string> chain, newest_first_chain, ring_result;
  run_on_small_stack_for_graph([&] {
    chain = local_history_validate_parent_graph(versions);
    // Newest first, as documents are stored: the search starts at the far end.
    newest_first_chain = local_history_validate_parent_graph(newest_first);
    // The chain closed into a ring: the search from v0 walks all 50 000 and meets v0.
    ring_result = local_history_validate_parent_graph(ring);
  });
  EXPECT_EQ(chain, std::nullopt);
  EXPECT_EQ(newest_first_chain, std::nullopt);
  EXPECT_EQ(ring_result, "local history parent graph: cycle detected involving v0");
}

class PersistDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    // The primary data folder and the pool are separate temporary folders, so a file found in one
    // can't have been put there for the other.
    config_ = testing::save_one_secondary_pool(data_.path(), pool_.path());
    state_ = make_app_state(data_.path());
    archive_ = std::make_shared<testing::RecordingArchiveHooks>();
    // The fixture keeps its own pointer to the same recorder it hands to the services, so the
    // tests can read which documents were passed on.
    state_->services->provide<TimelineArchiveHooks>(archive_);
  }
  fs::path primary() const { return history_root(data_.path()); }
  fs::path pool() const { return pool_.path(); }
  // The result is dereferenced unchecked, so `rel` has to be a path that history_rel_to_abs
  // accepts.
  fs::path in_root(const fs::path& root, const std::string& rel) const { return *history_rel_to_abs(root, rel); }
  std::string rel() const { return local_history_rel_path(drive_, file_); }
  std::string folder_rel() const { return local_history_dir_rel_path(drive_, file_); }
  fs::path doc_path(const fs::path& root) const { return in_root(root, rel()); }
  // A version whose snapshot is a real file under `root`; its stored path.
  LocalHistoryVersion stored_version(const fs::path& root, const std::string& id, uint64_t ts,
                                     std::optional<std::string> pool_id = std::nullopt) {
    LocalHistoryVersion v = graph_version(id);
    v.timestamp_ms = ts;
    // The path follows from drive, file and id, and is the same under either root; `root` alone
    // decides where the file is really written. The caller must pass a matching pool id, or none
    // for the primary root.
    v.snapshot_rel = version_snapshot_rel_path(drive_, file_, id);
    v.storage_pool_id = std::move(pool_id);
    put(in_root(root, v.snapshot_rel), "content of " + id);
    return v;
  }
  LocalHistory document(std::vector<LocalHistoryVersion> versions) const {
    LocalHistory doc = new_local_history(drive_, file_);
    doc.versions = std::move(versions);
    return doc;
  }

  // Members are destroyed in reverse order, so the folders, declared first, outlive the state that
  // uses them.
  testing::TempFolder data_, pool_;
  HistoryStoragePoolsConfig config_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<testing::RecordingArchiveHooks> archive_;
  const std::string drive_ = "drive_1";
  // The slash in the name makes the tests go through the mapping of a nested path to a single
  // folder.
  const std::string file_ = "art/poster.psd";
};

TEST_F(PersistDocument, WritesTheNormalisedCopyAndLeavesTheCallersDocument) {
  LocalHistory doc = document({stored_version(primary(), "v1", 100)});
  // Clearing the active branch gives normalisation something to repair, so that the written copy
  // must differ from the caller's.
  doc.active_branch_id.reset();
  const LocalHistory before = doc;

  ASSERT_TRUE(local_history_persist(*state_, rel(), doc, config_).ok());

  EXPECT_EQ(doc, before);
  LocalHistory normalised = doc;
  local_history_normalize(normalised);
  ASSERT_NE(normalised, doc);  // else the test would not show which copy was written
  const std::string text = slurp(doc_path(primary()));
  EXPECT_EQ(text, kit::to_json_pretty(normalised));
  // Fixes the layout as well as the content: two-space indentation with the version and drive keys
  // first.
  EXPECT_TRUE(text.starts_with("{\n  \"v\": 1,\n  \"driveId\"")) << text.substr(0, 40);
  ASSERT_EQ(archive_->synced.size(), 1u);
  // The archive must be given the same normalised copy that went to disk, not the document the
  // caller passed in.
  EXPECT_EQ(archive_->synced[0], normalised);
  // The save also cleans the folder, so a snapshot the document names has to survive it.
  EXPECT_TRUE(fs::exists(in_root(primary(), doc.versions[0].snapshot_rel)));
}

TEST_F(PersistDocument, ARefusedSaveTouchesNothing) {
  const LocalHistory good = document({stored_version(primary(), "A", 100)});
  // A good save first, so there is a document on disk that the refused ones could damage.
  ASSERT_TRUE(local_history_persist(*state_, rel(), good, config_).ok());
  const std::string on_disk = slurp(doc_path(primary()));
  // A successful save would delete this file. Finding it afterwards shows that a refused save
  // stops before the cleaning and not merely before the write.
  const fs::path junk = in_root(primary(), folder_rel() + "/junk.bin");
  put(junk, "unreferenced");
  // The good save has already been recorded; without clearing, the check for an empty list at the
  // end would fail.
  archive_->synced.clear();

  LocalHistory broken = document({graph_version("A", {"B"}), graph_version("B", {"A"})});
  const LocalHistory before = broken;
  const fs::path pool_doc = doc_path(pool());
  struct Case {
    std::string name;
    IoStatus result;
    std::string where;
  };
  // Both saves run here, while the array is being built, and the loop only looks at their results.
  // The brackets at the end of the message hold the path as the caller gave it, relative or
  // absolute.
  const Case cases[] = {
      {"relative path", local_history_persist(*state_, rel(), broken, config_), rel()},
      {"absolute path", local_history_persist_to_abs(*state_, pool_doc, broken, config_), pool_doc.string()},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error().kind, IoErrorKind::invalid_data) << c.name;
    EXPECT_EQ(c.result.error().message,
              "refusing to persist local history: local history parent graph: cycle detected involving A [" +
                  c.where + "]")
        << c.name;
  }
  EXPECT_EQ(broken, before);
  EXPECT_EQ(slurp(doc_path(primary())), on_disk);
  // The pool never had a document, so the refused save must not leave even an empty file there.
  EXPECT_FALSE(fs::exists(pool_doc));
  EXPECT_TRUE(fs::exists(junk));
  EXPECT_TRUE(archive_->synced.empty());
}

TEST_F(PersistDocument, ALeftoverTemporaryFileGoesAndSubfoldersStay) {
  const LocalHistory doc = document({stored_version(primary(), "v1", 100)});
  const fs::path folder = in_root(primary(), folder_rel());
  // The name has the form of a temporary file from a save that did not finish. Nothing refers to
  // it, so the next save clears it away.
  put(folder / "history.tmp.4242.1700000000000", "{ half a document");
  put(folder / "junk.bin", "unreferenced");
  put(folder / "keep/inside.bin", "a subfolder's file");
  // Not named by any version either, yet kept: the cleaning must spare a document that was moved
  // aside, just as it does not go down into subfolders.
  put(folder / "history.json.oversized.1.2", "a document moved aside");

  ASSERT_TRUE(local_history_persist(*state_, rel(), doc, config_).ok());

  EXPECT_FALSE(fs::exists(folder / "history.tmp.4242.1700000000000"));
  EXPECT_FALSE(fs::exists(folder / "junk.bin"));
  EXPECT_TRUE(fs::exists(folder / "keep/inside.bin"));
  EXPECT_TRUE(fs::exists(folder / "history.json.oversized.1.2"));
  EXPECT_TRUE(fs::exists(in_root(primary(), doc.versions[0].snapshot_rel)));
  // The save's own temporary file is not left behind either.
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("history.tmp.")) << entry.path();
  }
}

TEST_F(PersistDocument, SavingThePoolCopyKeepsThePrimarysSnapshots) {
  const LocalHistory primary_copy = document({stored_version(primary(), "v1", 100)});
  ASSERT_TRUE(local_history_persist(*state_, rel(), primary_copy, config_).ok());
  const fs::path primary_junk = in_root(primary(), folder_rel() + "/junk.bin");
  const fs::path pool_junk = in_root(pool(), folder_rel() + "/junk.bin");
  // Both files are put down after the first save, which would already have removed the one in the
  // primary folder.
  put(primary_junk, "x");
  put(pool_junk, "y");

  // The pool copy knows only v2 and says nothing of v1, whose snapshot lies in the primary root.
  const LocalHistory pool_copy = document({stored_version(pool(), "v2", 200, "pool_b")});
  ASSERT_TRUE(local_history_persist_to_abs(*state_, doc_path(pool()), pool_copy, config_).ok());

  auto reread = local_history_read_abs(doc_path(pool()));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->versions.at(0).id, "v2");
  // The save cleans both folders, as the two vanished junk files show. v1 can survive only if the
  // primary's own document is consulted too; going by the saved copy alone would delete its
  // snapshot.
  EXPECT_TRUE(fs::exists(in_root(primary(), primary_copy.versions[0].snapshot_rel)));
  EXPECT_TRUE(fs::exists(in_root(pool(), pool_copy.versions[0].snapshot_rel)));
  EXPECT_TRUE(fs::exists(doc_path(primary())));
  EXPECT_FALSE(fs::exists(primary_junk));
  EXPECT_FALSE(fs::exists(pool_junk));
}

TEST_F(PersistDocument, APoolNoVersionNamesIsNotCleaned) {
  const fs::path pool_junk = in_root(pool(), folder_rel() + "/junk.bin");
  put(pool_junk, "left by someone else");
  const fs::path primary_junk = in_root(primary(), folder_rel() + "/junk.bin");
  put(primary_junk, "unreferenced");

  // The only version has no pool id, so nothing ties this document to the pool and the cleaning
  // must not enter it. In the primary folder the same kind of file goes.
  ASSERT_TRUE(local_history_persist(*state_, rel(), document({stored_version(primary(), "v1", 100)}), config_).ok());

  EXPECT_TRUE(fs::exists(pool_junk));
  EXPECT_FALSE(fs::exists(primary_junk));
}

class ReadHistoryByPath : public ::testing::Test {
 protected:
  fs::path file() const { return tmp_.path() / "history.json"; }
  testing::TempFolder tmp_;
};

TEST_F(ReadHistoryByPath, ThingsThatAreNoDocument) {
  const std::string valid = kit::to_json_pretty(new_local_history("d", "f.txt"));
  put(tmp_.path() / "real.json", valid);
  fs::create_directories(tmp_.path() / "folder.json");
  // The link leads to a valid document, which the last line of the test reads directly, so the
  // refusal is due to the link and not to the content.
  fs::create_symlink(tmp_.path() / "real.json", tmp_.path() / "link.json");
  put(tmp_.path() / "broken.json", "{\"v\": 1, \"driveId\": ");
  struct Case {
    std::string name;
    IoErrorKind kind;
    std::string message;  // empty: only the kind is checked
  };
  // A folder or link and a broken text share the message "invalid_json", and only the kind tells
  // them apart: invalid_input when the path is no regular file, invalid_data when the content
  // can't be parsed.
  const Case cases[] = {
      {"missing.json", IoErrorKind::not_found, ""},
      {"folder.json", IoErrorKind::invalid_input, "invalid_json"},
      {"link.json", IoErrorKind::invalid_input, "invalid_json"},
      {"broken.json", IoErrorKind::invalid_data, "invalid_json"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto read = local_history_read_abs(tmp_.path() / c.name);
    // The capture is ended before the first ASSERT, so a failing case does not leave stderr
    // redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(read.error().message, c.message) << c.name;
    }
    // Only the broken document is logged; a missing file, a folder and a link are reported through
    // the result alone.
    EXPECT_EQ(err.starts_with("read_local_history_from_abs_path: "), c.name == "broken.json") << c.name << err;
  }
  // Reading must not repair, move or empty a file it could not parse.
  EXPECT_EQ(slurp(tmp_.path() / "broken.json"), "{\"v\": 1, \"driveId\": ");
  EXPECT_TRUE(local_history_read_abs(tmp_.path() / "real.json").ok());
}

TEST_F(ReadHistoryByPath, ExactlyTheReadCeilingIsReadOneByteMoreStaysInPlace) {
  std::string text = kit::to_json_compact(new_local_history("d", "f.txt"));
  // The document is far shorter than the ceiling, so resize pads it to exactly
  // kLocalHistoryMaxBytes. JSON allows white space after the value.
  text.resize(kLocalHistoryMaxBytes, ' ');  // trailing white space keeps it one document
  put(file(), text);
  auto read = local_history_read_abs(file());
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->file_name, "f.txt");

  // One more space changes nothing in the content, so the refusal that follows comes from the size
  // alone.
  text.push_back(' ');
  put(file(), text);
  auto too_large = local_history_read_abs(file());
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(too_large.error().message, "file_too_large");
  // The full size shows that the file was neither cut down nor moved aside by the failed read.
  EXPECT_EQ(fs::file_size(file()), kLocalHistoryMaxBytes + 1);
}

}  // namespace
}  // namespace kelvo::history
