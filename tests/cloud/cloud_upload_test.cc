#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/sha256.h"
#include "base/record_kit/record_io.h"
#include "capture/record_local_version.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_fixture.h"
#include "cloud/cloud_session.h"
#include "cloud/cloud_upload.h"
#include "cloud/cloud_upload_worker.h"
#include "core/data_paths.h"
#include "core/history_root.h"
#include "core/json_file.h"
#include "history/hooks/cloud_version_uploads.h"
#include "history/documents/document_paths.h"
#include "history/index/cloud_upload_ledger.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pools_config.h"
#include "support/manual_clock.h"
#include "webdav/delta/version_cloud_state.h"

namespace kelvo::cloud {
namespace {

namespace fs = std::filesystem;

class CloudUploadTest : public testing::CloudTest {
 protected:
  // Passes no queue and runs on the calling thread, so the outcome is in the history when it
  // returns. A failure does not come back to the caller; tests find it in the version's upload
  // state and in the activity entries this mode writes.
  void sync(const std::string& id, const std::string& file = "poster.bin") {
    cloud_history_sync_version(*state_, nullptr, {"drive_1", file, id}, SyncRecord::with_activity);
  }
  // A file that cannot be opened gives an empty string, not an error.
  std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every file under the data root, read whole.
  bool data_root_holds(const std::string& needle) {
    // The search is for the exact bytes within one file at a time. Tests use it to show that the
    // token, which belongs in the keyring, was not written anywhere under the data root.
    for (const auto& e : fs::recursive_directory_iterator(data_.path())) {
      if (e.is_regular_file() && slurp(e.path()).find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(CloudUploadTest, AFullSnapshotUploadsIsRecordedSyncedAndDownloadsByteForByte) {
  const std::string content = "layered poster " + std::string(300000, 'p');
  const std::string id = record_version(content);
  sync(id);
  const auto v = version(id);
  EXPECT_EQ(v.cloud_upload_state.value_or(""), "synced");
  EXPECT_EQ(v.cloud_version_id.value_or(""), "cv_1");
  auto synced = activity("cloud_history.sync");
  ASSERT_EQ(synced.size(), 1u);
  // The JSON library compares numbers across its signed, unsigned and floating types, so the
  // equality below would not notice a changed type.
  EXPECT_TRUE(synced[0].second["byteLength"].is_number_unsigned());
  EXPECT_EQ(synced[0].second["byteLength"], content.size());
  EXPECT_EQ(stand_in_.object("/storage/full/cv_1"), content);
  EXPECT_TRUE(requests_to("/v1/cloud-history/versions/").empty())  // no metadata: no PATCH
      << nlohmann::json::parse(kit::to_json_compact(version(id))).dump();
  // The events after a success, in order.
  auto events = events_->events();
  auto quota = std::find(events.begin(), events.end(), std::pair<std::string, std::string>{"cloud-history:quota-state-changed", "{}"});
  ASSERT_NE(quota, events.end());
  // The search starts at the quota event, so a timeline event sent earlier, for instance by the
  // capture, does not satisfy it.
  EXPECT_NE(std::find(quota, events.end(), std::pair<std::string, std::string>{"history:timeline-changed", "{}"}),
            events.end());

  const fs::path back = data_.path() / "restored" / "poster.bin";
  std::string hashed;
  auto got = cloud_history_download_version(*state_, "cv_1", back, &hashed);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, content.size());
  EXPECT_EQ(slurp(back), content);
  EXPECT_EQ(hashed, sha256_hex(content)) << "the bytes are hashed as they are written";
  // The download made this folder, so whatever else lies in it would come from the download too.
  for (const auto& e : fs::directory_iterator(back.parent_path()))
    EXPECT_EQ(e.path().filename(), "poster.bin") << "a temporary file was left";
  EXPECT_FALSE(data_root_holds(stand_in_.token()));
}

TEST_F(CloudUploadTest, ThePlanIsAskedWithTheBearerAndStorageGetsNone) {
  const std::string id = record_version("small");
  sync(id);
  auto init = requests_to("/v1/cloud-history/uploads/init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].authorization, "Bearer " + stand_in_.token());
  for (const auto& r : requests_to("/storage/")) EXPECT_EQ(r.authorization, "");
  auto body = nlohmann::json::parse(init[0].body);
  EXPECT_EQ(body["kind"], "full_snapshot");
  EXPECT_EQ(body["relativePath"], "poster.bin");
  EXPECT_NE(body["deviceId"].get<std::string>(), "");
}

// The init does not take the note, so a version that has one needs a second request once the
// service has given it an id. The PATCH carries the pinned flag even when it is false, and the
// trimmed note goes out twice, as note and as clientLabel.
TEST_F(CloudUploadTest, AVersionWithANoteIsPatchedAfterItsUpload) {
  const std::string id = record_version("noted");
  {
    // The block ends the write handle before the sync, which opens the same document itself to
    // store the upload state.
    auto h = history::FileHistory::open_for_write(*state_, "drive_1", history::FileKey::of("poster.bin"));
    ASSERT_TRUE(h.ok());
    for (auto& v : h->edit().versions)
      if (v.id == id) v.note = "  for the client ";
    ASSERT_TRUE(h->commit(history::load_history_storage_pools_config(data_.path())).ok());
  }
  sync(id);
  auto patches = requests_to("/v1/cloud-history/versions/cv_1");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  auto body = nlohmann::json::parse(patches[0].body);
  EXPECT_EQ(body["pinned"], false);
  EXPECT_EQ(body["note"], "for the client");  // as the history stores it
  EXPECT_EQ(body["clientLabel"], "for the client");
}

TEST_F(CloudUploadTest, SemanticOperationsGoWithTheInitAndThePatch) {
  const std::string id = record_version("layers moved");
  {
    auto h = history::FileHistory::open_for_write(*state_, "drive_1", history::FileKey::of("poster.bin"));
    ASSERT_TRUE(h.ok());
    // The bare 5 stands beside a real operation to show that entries which are no objects are
    // dropped from the init and the PATCH alike, without losing their neighbour.
    for (auto& v : h->edit().versions)
      if (v.id == id)
        v.semantic_operations = history::SemanticOperations{nlohmann::json{{"opType", "layer_moved"}}, nlohmann::json(5)};
    ASSERT_TRUE(h->commit(history::load_history_storage_pools_config(data_.path())).ok());
  }
  sync(id);
  auto inits = requests_to("/v1/cloud-history/uploads/init");
  ASSERT_EQ(inits.size(), 1u);
  const auto expected = nlohmann::json::parse(R"([{"opType":"layer_moved"}])");  // objects only
  EXPECT_EQ(nlohmann::json::parse(inits[0].body)["semanticOperations"], expected);
  auto patches = requests_to("/v1/cloud-history/versions/cv_1");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(patches[0].body)["semanticOperations"], expected);
}

TEST_F(CloudUploadTest, ARedirectIsNotFollowedAndNoBearerLeaves) {
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/cloud-history/uploads/init") return false;
    res.status = 307;
    res.set_header("Location", stand_in_.origin() + "/elsewhere/init");
    return true;
  });
  const std::string id = record_version("redirected");
  auto out = cloud_history_upload_version(*state_, "drive_1", "poster.bin", id);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "cloud_history_init_http_307");
  EXPECT_TRUE(requests_to("/elsewhere").empty());
}

TEST_F(CloudUploadTest, AStalledTransferGivesTimeoutAndTheVersionFails) {
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response&) {
    if (req.method != "PUT") return false;
    stand_in_.wait_released();
    return false;
  });
  const std::string id = record_version(std::string(8 << 20, 's'));
  sync(id);
  // The handler waits until this call, so it comes after the sync has given up; released earlier,
  // the transfer would go through.
  stand_in_.release();
  auto failed = activity("cloud_history.sync_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].second["code"], "timeout");
  EXPECT_EQ(version(id).cloud_upload_state.value_or(""), "failed");
  EXPECT_EQ(version(id).cloud_upload_error.value_or(""), "timeout");
  // The init had already named a cloud version by the time the PUT began, yet a failed transfer
  // must not leave that id in the history.
  EXPECT_EQ(version(id).cloud_version_id.value_or(""), "");
}

TEST_F(CloudUploadTest, AnEndingProgramCancelsTheTransferInProgress) {
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response&) {
    if (req.method != "PUT") return false;
    find_cloud_client(*state_)->cancel_transfers();  // as the worker's stop does
    stand_in_.wait_released();
    return false;
  });
  const std::string id = record_version(std::string(8 << 20, 'c'));
  auto out = cloud_history_upload_version(*state_, "drive_1", "poster.bin", id);
  stand_in_.release();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "cancelled");
  EXPECT_TRUE(requests_to("/v1/cloud-history/uploads/complete").empty());
}

// Each case replaces the answer of one endpoint and names the code that must reach both the
// version and the activity entry. The first body is 4 * 1048576 + 1 = 4194305 bytes, one over the
// limit. A quota refusal has two codes because at completion the bytes have already been sent. The
// completion case answers with a version id other than the planned one, so it cannot confirm this
// upload.
TEST_F(CloudUploadTest, HostileAnswersGiveTheirCodeAndNoSync) {
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {"plan over 4 MiB", "/v1/cloud-history/uploads/init", 200, std::string(4194305, ' '), "response_body_too_large"},
      {"plan not JSON", "/v1/cloud-history/uploads/init", 200, "<html>", "invalid_data"},
      {"plan to ftp", "/v1/cloud-history/uploads/init", 200,
       R"({"versionId":"cv_9","upload":{"strategy":"single_put","putUrl":"ftp://x/y"}})", "invalid_data"},
      {"plan to plain http elsewhere", "/v1/cloud-history/uploads/init", 200,
       R"({"versionId":"cv_9","upload":{"strategy":"single_put","putUrl":"http://example.com/y"}})", "insecure_url"},
      {"quota refused", "/v1/cloud-history/uploads/init", 403, R"({"code":"quota_exceeded"})", "quota_exceeded"},
      {"completion refused for quota", "/v1/cloud-history/uploads/complete", 403, R"({"code":"quota_exceeded"})",
       "quota_exceeded_after_upload"},
      {"completion of another version", "/v1/cloud-history/uploads/complete", 200,
       R"({"versionId":"cv_other","stableFileId":"x","kind":"full_snapshot","byteLength":4})", "invalid_data"},
      {"session replaced", "/v1/cloud-history/uploads/init", 401, R"({"code":"session_replaced"})",
       "cloud_history_session_replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with the good token, whatever the one before did to the stored session.
    ASSERT_TRUE(cloud_history_token_set(*state_->services->credentials, stand_in_.token()).ok());
    stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path != c.path) return false;
      res.status = c.status;
      res.set_content(c.body, "application/json");
      return true;
    });
    const std::string id = record_version("hostile " + c.name);
    sync(id);
    const auto v = version(id);
    EXPECT_EQ(v.cloud_upload_state.value_or(""), "failed");
    EXPECT_EQ(v.cloud_upload_error.value_or(""), c.expected);  // why, as the History page shows it
    EXPECT_EQ(v.cloud_version_id.value_or(""), "");
    auto failed = activity("cloud_history.sync_failed");
    ASSERT_FALSE(failed.empty());
    // Entries pile up over the cases, so the last one belongs to this case.
    EXPECT_EQ(failed.back().second["code"], c.expected);
  }
  // The handler refers to entries of the table above, so it is taken out before the table goes out
  // of scope.
  stand_in_.intercept(nullptr);
  EXPECT_FALSE(data_root_holds(stand_in_.token()));
}

TEST_F(CloudUploadTest, ASnapshotChangedWhileItIsSentIsNotCompleted) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                // The threshold of 2^40 bytes lies far above the 40 MiB version, which therefore
                // is not stored as a delta. The test needs one plain file that it can alter in
                // place.
                p.delta.min_file_bytes = uint64_t{1} << 40;  // kept whole
                return true;
              }).ok());
  const std::string id = record_version(std::string(40 << 20, 'o'));
  ASSERT_FALSE(version(id).snapshot_rel.ends_with(".manifest.json"));  // a full snapshot
  const std::string rel = version(id).snapshot_rel;
  // Staged for the cloud (cloud-primary storage) under the data root, else in the history.
  const fs::path stored = rel.starts_with("Metadata/") ? data_.path() / rel
                                                       : *history::history_rel_to_abs(history_root(data_.path()), rel);
  // The last 1 MiB is overwritten and one byte added while the upload is under way. The change
  // sits at the end because that part is sent last; the altered bytes no longer match the
  // snapshot's hash, so the upload must stop before the completion.
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response&) {
    if (req.method != "PUT") return false;
    // Before the stand-in reads the body: the end of the file changes under the sender.
    std::fstream f(stored, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-(1 << 20), std::ios::end);
    const std::string other(1 << 20, 'X');
    f.write(other.data(), static_cast<std::streamsize>(other.size()));
    f.seekp(0, std::ios::end);
    f.write("X", 1);
    return false;
  });
  ASSERT_TRUE(fs::exists(stored)) << stored;
  auto out = cloud_history_upload_version(*state_, "drive_1", "poster.bin", id);
  // A size of 41943040 + 1 shows that the handler ran and changed the right file; without this,
  // the error below could have another cause.
  EXPECT_EQ(fs::file_size(stored), (40u << 20) + 1);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "snapshot_hash_mismatch");
  EXPECT_TRUE(requests_to("/v1/cloud-history/uploads/complete").empty());
}

TEST_F(CloudUploadTest, ATamperedDownloadLeavesNoFile) {
  const std::string id = record_version("original bytes");
  sync(id);
  // A body shorter than the plan says is refused, and nothing is left behind.
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/storage/full/cv_1") return false;
    // The answer has 5 bytes where the version has 14.
    res.set_content("short", "application/octet-stream");
    return true;
  });
  const fs::path dest = data_.path() / "out" / "poster.bin";
  auto got = cloud_history_download_version(*state_, "cv_1", dest);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "download_length_mismatch");
  EXPECT_FALSE(fs::exists(dest));
  // An empty folder rules out a leftover temporary file as well as the target itself.
  EXPECT_TRUE(fs::is_empty(dest.parent_path()));
}

// One pass sends at most three versions, chosen by id as text: ver1, ver10, ver2, ver20, ver3. So
// ver10 goes before ver2, and ver20 and ver3 wait for a later pass. The cloud ids cv_1 to cv_3
// show that the sending follows the same order.
TEST_F(CloudUploadTest, TheLoopTakesTheThreeSmallestIdsOfFive) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(record_version("loop " + std::to_string(i)));
  const std::vector<std::string> names = {"ver10", "ver2", "ver1", "ver3", "ver20"};
  {
    auto h = history::FileHistory::open_for_write(*state_, "drive_1", history::FileKey::of("poster.bin"));
    ASSERT_TRUE(h.ok());
    auto& versions = h->edit().versions;
    ASSERT_EQ(versions.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      versions[i].id = names[i];
      versions[i].cloud_upload_state = std::string("pending");
      // The ids are being renamed, so parent links to the old ones would point at versions that no
      // longer exist.
      versions[i].parent_ids.clear();
    }
    ASSERT_TRUE(h->commit(history::load_history_storage_pools_config(data_.path())).ok());
  }
  CloudUploadQueue queue;
  EXPECT_EQ(cloud_history_upload_pass(*state_, queue), 3u);
  for (const char* synced : {"ver1", "ver10", "ver2"}) EXPECT_EQ(version(synced).cloud_upload_state.value_or(""), "synced") << synced;
  for (const char* waiting : {"ver3", "ver20"}) EXPECT_EQ(version(waiting).cloud_upload_state.value_or(""), "pending") << waiting;
  EXPECT_EQ(version("ver1").cloud_version_id.value_or(""), "cv_1");
  EXPECT_EQ(version("ver10").cloud_version_id.value_or(""), "cv_2");
  EXPECT_EQ(version("ver2").cloud_version_id.value_or(""), "cv_3");
  EXPECT_TRUE(activity("cloud_history.sync").empty());  // the loop appends none
}

// An old file's failed upload is sent after a restart although 5000 newer versions of
// other files fill the history index's recent list.
TEST_F(CloudUploadTest, AnOldFilesFailedUploadIsRetriedFromTheLedgerAfterARestart) {
  std::atomic<bool> refuse{true};
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (!refuse || req.path != "/v1/cloud-history/uploads/init") return false;
    res.status = 503;
    return true;
  });
  std::string old_id;
  {
    // The capture notes it and its first upload fails, as the worker sends it.
    auto queue = std::make_shared<CloudUploadQueue>();
    // The capture and the sync share this queue, so the failure is known to it. The pass further
    // down gets another queue, which has no back-off for the old version.
    state_->services->provide<history::CloudVersionUploads>(queue);
    old_id = record_version("the first words of the old file", "old.txt", "auto_saved");
    cloud_history_sync_version(*state_, queue.get(), {"drive_1", "old.txt", old_id}, SyncRecord::with_activity);
  }
  ASSERT_EQ(version(old_id, "old.txt").cloud_upload_state.value_or(""), "failed");
  {
    auto index = history::history_index_load(data_.path());
    ASSERT_TRUE(index.ok());
    const uint64_t newest = index->recent.empty() ? 0 : index->recent.front().timestamp_ms;
    std::vector<history::RecentFileItem> newer;
    for (int i = 4999; i >= 0; --i) {  // newest first, as the index keeps them
      history::RecentFileItem item;
      item.id = "ev_newer_" + std::to_string(i);
      item.drive_id = "drive_1";
      item.file_name = "newer_" + std::to_string(i) + ".txt";
      item.reason = "auto_saved";
      // The times run from newest + 5999 down to newest + 1000, so each added row is newer than
      // the old file's and the order in the index holds.
      item.timestamp_ms = newest + 1000 + static_cast<uint64_t>(i);
      newer.push_back(std::move(item));
    }
    index->recent.insert(index->recent.begin(), newer.begin(), newer.end());
    ASSERT_TRUE(history::history_index_json_write(data_.path(), *index).ok());
    // The index is loaded again to prove the set-up: with the old file still in the recent list,
    // the test would not show that the ledger found it.
    auto cut = history::history_index_load(data_.path());
    ASSERT_TRUE(cut.ok());
    for (const auto& item : cut->recent) ASSERT_NE(item.file_name, "old.txt");  // out of the recent list
  }
  refuse = false;
  CloudUploadQueue restarted;  // a new program: no back-off remembered
  // Exactly one upload: the 5000 added rows exist in the index alone and have no version to send.
  EXPECT_EQ(cloud_history_upload_pass(*state_, restarted), 1u);
  const auto synced = version(old_id, "old.txt");
  EXPECT_EQ(synced.cloud_upload_state.value_or(""), "synced");
  const auto received = stand_in_.versions();
  ASSERT_EQ(received.count(synced.cloud_version_id.value_or("")), 1u);
  EXPECT_TRUE(received.at(*synced.cloud_version_id).complete);
  EXPECT_EQ(received.at(*synced.cloud_version_id).byte_length, std::string("the first words of the old file").size());
  // A successful upload takes its entry out of the ledger, which is why the second pass finds
  // nothing.
  EXPECT_TRUE(history::cloud_upload_ledger_entries(data_.path()).empty());
  EXPECT_EQ(cloud_history_upload_pass(*state_, restarted), 0u);  // nothing is sent twice
}

// A version noted but not yet sent when the program ended is sent at the next start;
// a damaged ledger is set aside and made again from the documents.
TEST_F(CloudUploadTest, ANotedVersionAndADamagedLedgerLoseNothing) {
  std::string noted;
  {
    // A queue that nobody drains: the program ends before the noted version's turn.
    state_->services->provide<history::CloudVersionUploads>(std::make_shared<CloudUploadQueue>());
    noted = record_version("noted while ending", "noted.txt");
  }
  // The entry is already on disk although the queue has done nothing, and it is all that the next
  // start needs.
  auto entries = history::cloud_upload_ledger_entries(data_.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].version_id, noted);
  CloudUploadQueue restarted;
  EXPECT_EQ(cloud_history_upload_pass(*state_, restarted), 1u);
  EXPECT_EQ(version(noted, "noted.txt").cloud_upload_state.value_or(""), "synced");

  const std::string failed = record_version("failed once", "damaged.txt");
  // The state is set directly, without a real attempt, so the queue used below holds no back-off
  // for this version and may send it at once.
  ASSERT_TRUE(webdav::history_set_version_cloud_upload_state(*state_, "drive_1", history::FileKey::of("damaged.txt"),
                                                             failed, "failed", "network_error")
                  .ok());
  {
    // Cuts the ledger down to unfinished JSON. The block closes the stream, so the text is on disk
    // before the pass reads it.
    std::ofstream broken(resolve_data_path(data_.path(), history::kCloudUploadPendingRel).value(), std::ios::trunc);
    broken << "[{\"driveId\": ";
  }
  // Rebuilding from the documents finds only the failed version; the one sent above is marked
  // synced and does not go out again.
  EXPECT_EQ(cloud_history_upload_pass(*state_, restarted), 1u);
  EXPECT_EQ(version(failed, "damaged.txt").cloud_upload_state.value_or(""), "synced");
  bool set_aside = false;
  const fs::path ledger = resolve_data_path(data_.path(), history::kCloudUploadPendingRel).value();
  // The damaged file is kept under a longer name whose ending varies, so only the beginning is
  // compared.
  for (const auto& e : fs::directory_iterator(ledger.parent_path()))
    set_aside |= e.path().filename().string().rfind("cloud_upload_pending.json.corrupt.", 0) == 0;
  EXPECT_TRUE(set_aside);
}

// A program killed right after a capture saved its history document (before the
// version could be noted anywhere else) loses nothing: the next start sends it.
TEST_F(CloudUploadTest, AVersionSavedByAProgramKilledAtOnceIsSentAfterTheRestart) {
  (void)history::cloud_upload_ledger_entries(data_.path());  // made, as at an earlier start
  // The child uses the pipe to say that its document is saved. Killing it after a fixed wait
  // instead could hit a moment before the save.
  int saved_pipe[2];
  ASSERT_EQ(::pipe(saved_pipe), 0);
  // The child shares the data root on disk but not its memory, so the parent knows nothing of what
  // the child captured, just as a restarted program would not.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(saved_pipe[0]);
    state_->services->provide<history::CloudVersionUploads>(std::make_shared<CloudUploadQueue>());
    // The hook stops the capture between the save of the document and whatever follows it, the gap
    // this test is about. It is set in the child only.
    capture::set_after_history_save_for_testing([&] {
      (void)!::write(saved_pipe[1], "s", 1);
      // The loop is needed because pause returns after a handled signal.
      for (;;) ::pause();  // killed here
    });
    record_version("saved the instant before the kill", "killed.txt");
    ::_exit(3);
  }
  ::close(saved_pipe[1]);
  // If the child ends without the hook being reached, the last write end closes and poll returns
  // at once; the read then gives 0 bytes and fails the test without the full minute's wait.
  pollfd ready{saved_pipe[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "the capture never saved";
  char byte = 0;
  ASSERT_EQ(::read(saved_pipe[0], &byte, 1), 1);
  ::close(saved_pipe[0]);
  // SIGKILL cannot be caught, so no destructor or exit handler gets to write anything more.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells the kill apart from the child's own exit with 3, which would mean that the capture ran
  // to its end.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto doc = history::FileHistory::open_for_read(*state_, "drive_1", history::FileKey::of("killed.txt"));
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->doc().versions.size(), 1u);  // the save stands
  // The id was returned only inside the child, so it is read from the saved document.
  const std::string id = doc->doc().versions[0].id;
  CloudUploadQueue restarted;
  EXPECT_EQ(cloud_history_upload_pass(*state_, restarted), 1u);
  const auto synced = version(id, "killed.txt");
  EXPECT_EQ(synced.cloud_upload_state.value_or(""), "synced");
  const auto received = stand_in_.versions();
  ASSERT_EQ(received.count(synced.cloud_version_id.value_or("")), 1u);
  EXPECT_TRUE(received.at(*synced.cloud_version_id).complete);
  EXPECT_EQ(received.at(*synced.cloud_version_id).byte_length, std::string("saved the instant before the kill").size());
  EXPECT_TRUE(history::cloud_upload_ledger_entries(data_.path()).empty());
}

// A version announced later (a drive's write-back confirms its upload first) is held
// in the ledger: this program's loop passes over it until the announcement; the hold
// of a program that ended counts for nothing.
TEST_F(CloudUploadTest, AHeldVersionWaitsForItsAnnouncementOrARestart) {
  state_->services->provide<history::CloudVersionUploads>(std::make_shared<CloudUploadQueue>());
  capture::RecordVersionRequest request;
  request.drive_id = "drive_1";
  request.file_name = "held.txt";
  request.reason = "manual_backup";
  request.content = std::string("held until confirmed");
  // The version is still written to the ledger, but marked as held by this run, so the pass below
  // counts 0 and leaves it pending.
  request.note_cloud_upload = false;
  auto recorded = capture::record_local_version(*state_, request);
  ASSERT_TRUE(recorded.ok());
  const std::string id = recorded->item.id;
  auto entries = history::cloud_upload_ledger_entries(data_.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].held_by.value_or(""), history::cloud_upload_run_token());
  CloudUploadQueue queue;
  EXPECT_EQ(cloud_history_upload_pass(*state_, queue), 0u);
  EXPECT_EQ(version(id, "held.txt").cloud_upload_state.value_or(""), "pending");  // not sent

  // Held by a program that ended: sent.
  entries[0].held_by = std::string("1.1");
  // Only the holder is changed on disk. The same queue then sends the version, so the hold is
  // judged by comparing the entry's token with this run's, not by anything the queue remembers.
  ASSERT_TRUE(write_json_atomic(data_.path(), history::kCloudUploadPendingRel, entries).ok());
  EXPECT_EQ(cloud_history_upload_pass(*state_, queue), 1u);
  EXPECT_EQ(version(id, "held.txt").cloud_upload_state.value_or(""), "synced");

  // Held here and then announced: sent.
  request.content = std::string("held, then announced");
  auto second = capture::record_local_version(*state_, request);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(cloud_history_upload_pass(*state_, queue), 0u);
  // The announcement clears the holder and keeps the entry, so the next pass takes it like an
  // ordinary one.
  history::cloud_history_version_appended(*state_, "drive_1", "held.txt", second->item.id);
  entries = history::cloud_upload_ledger_entries(data_.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].held_by.has_value());
  EXPECT_EQ(cloud_history_upload_pass(*state_, queue), 1u);
  EXPECT_EQ(version(second->item.id, "held.txt").cloud_upload_state.value_or(""), "synced");
}

// The wait starts at 60 s and doubles: the seventh would be 60 * 64 = 3840 s and is capped at
// 3600. The thirtieth, uncapped, would no longer fit in 32 bits.
TEST_F(CloudUploadTest, AFailedVersionWaitsBeforeItsNextTry) {
  EXPECT_EQ(CloudUploadQueue::backoff_for(1).count(), 60);
  EXPECT_EQ(CloudUploadQueue::backoff_for(2).count(), 120);
  EXPECT_EQ(CloudUploadQueue::backoff_for(7).count(), 3600);
  EXPECT_EQ(CloudUploadQueue::backoff_for(30).count(), 3600);
  CloudUploadQueue queue;
  const UploadKey key{"d", "f", "v"};
  // The time points are made up and passed in, so the limit is tested without waiting: at 59 s the
  // key still backs off, at exactly 60 s it is free.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  queue.note_failure(key, t0);
  EXPECT_TRUE(queue.backing_off(key, t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(queue.backing_off(key, t0 + std::chrono::seconds(60)));
  // A claim is exclusive until it is released, which keeps two senders from uploading one version
  // at the same time.
  EXPECT_TRUE(queue.claim(key));
  EXPECT_FALSE(queue.claim(key));  // in flight: never twice at once
  queue.release(key);
  EXPECT_TRUE(queue.claim(key));
}

TEST_F(CloudUploadTest, TheWorkerUploadsWhatACaptureNotes) {
  // With an hour between rounds, the timer plays no part in this test; the upload has to come from
  // the capture's note.
  auto worker = std::make_unique<CloudUploadWorker>(state_, std::chrono::hours(1));
  const std::string id = record_version("noted by the capture");
  // The results are read right after this call, so it must not return before the noted upload is
  // finished.
  worker->drain_and_stop();
  EXPECT_EQ(version(id).cloud_upload_state.value_or(""), "synced");
  EXPECT_EQ(activity("cloud_history.sync").size(), 1u);
}

TEST_F(CloudUploadTest, TwoThreadsWithAnExpiringTokenRefreshOnce) {
  // The clock stands at second 1000000 and the token expires at 1000060. It is still valid, but
  // near enough to its end to be renewed before use.
  auto clock = std::make_shared<testing::ManualClock>(int64_t{1000000} * 1000);
  state_->services->clock = clock;
  // {"exp":1000060}
  const std::string expiring = "h.eyJleHAiOjEwMDAwNjB9.s";
  ASSERT_TRUE(cloud_history_token_set(*state_->services->credentials, expiring).ok());
  ASSERT_TRUE(desktop_session_token_set(*state_->services->credentials, "desktop-1").ok());
  stand_in_.set_next_token("fresh-token");
  std::string a, b;
  // Each thread writes a string of its own, read only after the joins, so the test itself needs no
  // lock.
  std::thread one([&] { a = cloud_history_credentials(*state_)->value().token; });
  std::thread two([&] { b = cloud_history_credentials(*state_)->value().token; });
  one.join();
  two.join();
  EXPECT_EQ(a, "fresh-token");
  EXPECT_EQ(b, "fresh-token");
  // Whichever thread comes second must take the token the first one fetched instead of asking the
  // hub again.
  EXPECT_EQ(stand_in_.hub_refreshes(), 1u);
  EXPECT_EQ(cloud_history_token_get(*state_->services->credentials).value_or(std::nullopt), "fresh-token");
}

// The hub refuses the wrong desktop token, so each real attempt fails and shows as one more
// request. After the failure at second 1000, a try at 1059 is answered without a call, and at 1060
// the hub is asked again.
TEST_F(CloudUploadTest, AFailedRefreshAfterA401WaitsSixtySeconds) {
  auto clock = std::make_shared<testing::ManualClock>(int64_t{1000} * 1000);
  state_->services->clock = clock;
  ASSERT_TRUE(desktop_session_token_set(*state_->services->credentials, "wrong-desktop").ok());
  CloudClient& client = *find_cloud_client(*state_);
  const std::string used = stand_in_.token();
  auto hub_calls = [&] { return requests_to("/api/cloud-history/connect").size(); };
  EXPECT_EQ(client.refresh_after_unauthorized(*state_, used), std::nullopt);
  EXPECT_EQ(hub_calls(), 1u);
  clock->set_wall_ms(int64_t{1059} * 1000);
  EXPECT_EQ(client.refresh_after_unauthorized(*state_, used), std::nullopt);
  EXPECT_EQ(hub_calls(), 1u);
  clock->set_wall_ms(int64_t{1060} * 1000);
  EXPECT_EQ(client.refresh_after_unauthorized(*state_, used), std::nullopt);
  EXPECT_EQ(hub_calls(), 2u);
}

// Being switched off is not a failure: the version is captured as usual, nothing is requested, and
// neither a failed state nor an activity entry appears.
TEST_F(CloudUploadTest, SwitchedOffSendsNothing) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.cloud_history.enabled = false;
                return true;
              }).ok());
  const std::string id = record_version("off");
  sync(id);
  EXPECT_TRUE(stand_in_.requests().empty());
  // Accepts a missing state or one other than failed, so the test does not fix what an unsent
  // version is marked with.
  EXPECT_FALSE(version(id).cloud_upload_state.has_value() && *version(id).cloud_upload_state == "failed");
  EXPECT_TRUE(activity("cloud_history.sync_failed").empty());
}

}  // namespace
}  // namespace kelvo::cloud
