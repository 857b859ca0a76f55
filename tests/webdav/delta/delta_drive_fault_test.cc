// Delta commits against the in-memory WebDAV stand-in, for answers a real server does
// not give on request: a refused MOVE, bodies read back short or wrong. Each failed
// check names its stage in "delta.drive.verify_failed", fails the commit with
// "delta_remote_verify_failed" and records no commit.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "webdav/delta/delta_documents.h"
#include "webdav/delta/delta_drive_commit.h"
#include "webdav/delta/delta_file_ids.h"
#include "webdav/delta/delta_test_support.h"
#include "webdav/delta/memory_dav_server.h"

namespace kelvo::webdav {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::activity_metas;
using kelvo::testing::DavRequest;
using kelvo::testing::DavResponse;
using kelvo::testing::MemoryDavServer;
using kelvo::testing::seeded_bytes;

// Each test gets its own server and two temporary folders: the application state lives in data_,
// and the file being committed in work_, so writing that file never touches the state's root.
class DeltaDriveFaultTest : public ::testing::Test {
 protected:
  // If the server could not bind or listen, it has no thread to answer. Stopping here keeps that
  // apart from a failed commit.
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    state_.root = data_.path();
    drive_ = kelvo::testing::webdav_drive(server_.url(), "user");
  }

  // Writes `bytes` to the local file and commits it in the calling thread. Under "fixed_4m", the 5
  // MiB used by these tests are cut into a 4 MiB piece and a 1 MiB piece, so more than one object
  // is stored.
  IoResult<bool> commit(const std::string& bytes, const std::string& mode = "fixed_4m") {
    const fs::path local = work_.path() / "f.bin";
    kelvo::testing::put(local, bytes);
    DeltaDriveCommitRequest r;
    r.drive = &drive_;
    r.local_path = local;
    r.remote_path = "f.bin";
    r.password = "pw";
    r.policy = kelvo::testing::delta_everything(mode);
    return delta_drive_commit(state_, r);
  }

  // Looks the id up in the local map under drive id, underscore and path, here "drv_delta_f.bin".
  // An unreadable map or a missing entry gives an empty string, so the callers' path checks fail
  // instead of throwing.
  std::string file_id() {
    auto ids = load_delta_file_ids(state_);
    return ids.ok() && ids->contains(drive_.id + "_f.bin") ? ids->at(drive_.id + "_f.bin") : "";
  }

  MemoryDavServer server_;
  kelvo::testing::TempFolder data_;
  kelvo::testing::TempFolder work_;
  AppState state_;
  Drive drive_;
};

TEST_F(DeltaDriveFaultTest, AServerThatRefusesMoveStillGetsTheHeadAndNoTemporary) {
  // Returning true sends `res` as filled in here and leaves the stored files alone, so nothing is
  // renamed. Returning false lets the server answer in its usual way.
  server_.set_intercept([](const DavRequest& req, DavResponse& res) {
    if (req.method != "MOVE") return false;
    res.status = 405;
    return true;
  });
  // An error and a successful result of false both fail here.
  ASSERT_TRUE(commit(seeded_bytes(5u << 20, 1)).value_or(false));
  const std::string id = file_id();
  const auto files = server_.files();
  ASSERT_TRUE(files.contains("/" + delta_head_path(id)));
  // With MOVE refused, the head has to arrive by another request, and the temporary written for
  // the rename must still be gone.
  EXPECT_FALSE(files.contains("/" + delta_head_path(id) + ".tmp"));
  auto head = json_deserialize_single_root(files.at("/" + delta_head_path(id)));
  ASSERT_TRUE(head.ok());
  EXPECT_TRUE(files.contains("/" + delta_manifest_path(id, delta_head_manifest_id(*head).value_or(""))));
  EXPECT_EQ(activity_metas(state_.root, "delta.drive.commit").size(), 1u);
  // Each collection is asked for once in the commit.
  std::map<std::string, int> mkcols;
  // A repeated MKCOL is answered 405 and changes nothing in the stored collections, so it shows
  // only in the request log.
  for (const auto& [method, path] : server_.requests())
    if (method == "MKCOL") ++mkcols[path];
  // Without this check the loop below would pass on an empty map.
  EXPECT_TRUE(mkcols.contains("/_delta/objects"));
  for (const auto& [path, count] : mkcols) EXPECT_EQ(count, 1) << path;
}

// The objects are checked against the bytes read under the plan's hashes; a file
// written to meanwhile is refused before a manifest names it.
TEST_F(DeltaDriveFaultTest, AFileChangedWhileItIsStoredIsRefusedBeforeAnyManifest) {
  const fs::path local = work_.path() / "f.bin";
  // Runs on a server thread while the commit waits for its PUT. Each object PUT appends 17 bytes
  // to the local file, then is stored unchanged because the intercept returns false. The objects
  // on the server are therefore good, and only the local file differs from what was planned.
  server_.set_intercept([&](const DavRequest& req, DavResponse&) {
    if (req.method == "PUT" && req.path.starts_with("/_delta/objects/")) {
      std::ofstream(local, std::ios::binary | std::ios::app) << "written meanwhile";
    }
    return false;
  });
  auto result = commit(seeded_bytes(5u << 20, 3));
  ASSERT_FALSE(result.ok());
  // The code differs from "delta_remote_verify_failed" because the local file is at fault here,
  // not what the server returned.
  EXPECT_EQ(io_error_code(result.error()), "delta_write_verify_failed");
  for (const auto& [path, stored] : server_.files()) EXPECT_FALSE(path.starts_with("/_delta/manifests/")) << path;
  EXPECT_FALSE(server_.files().contains("/f.bin"));
  EXPECT_TRUE(activity_metas(state_.root, "delta.drive.commit").empty());
}

// Runs one commit per table row, each with a new server and data root, so objects or log entries
// of one case cannot affect the next.
TEST(DeltaDriveFaults, EachBadReadBackFailsAtItsStageAndRecordsNoCommit) {
  // 4 MiB plus 100 bytes gives a full first piece and a 100-byte second one. The object path below
  // is worked out from the first piece alone, so it must match the "fixed_4m" cut.
  const std::string bytes = seeded_bytes((4u << 20) + 100, 2);
  const std::string first_hash = sha256_hex(std::string_view(bytes).substr(0, 4u << 20));
  const std::string first_object = "/_delta/objects/" + first_hash.substr(0, 2) + "/" + first_hash;
  using Fault = std::function<bool(MemoryDavServer&, const DavRequest&, DavResponse&)>;
  struct Case {
    const char* name;
    // Null where the planted bytes are themselves the fault.
    Fault fault;
    std::string planted;  // bytes stored at the first piece's object before the commit
    const char* stage;
    bool manifest_left;   // the commit's manifest stays on the server
  };
  // The planted rows differ in what exposes them. 4194304 bytes of 'x' have the right size, so
  // only reading them shows the difference. 4194305 or 4194303 bytes are already caught by the
  // size from HEAD.
  const Case cases[] = {
      {"manifest read back one byte short",
       [](MemoryDavServer& s, const DavRequest& req, DavResponse& res) {
         if (req.method != "GET" || !req.path.starts_with("/_delta/manifests/")) return false;
         // Reading the server's files from an intercept works because the server does not hold its
         // mutex during the call. at() relies on the manifest having been stored before it is read
         // back.
         const std::string stored = s.files().at(req.path);
         // Content-Length is taken from this shortened body, so the transfer looks complete and
         // only a comparison with the length sent reveals the missing byte.
         res.body = stored.substr(0, stored.size() - 1);
         return true;
       },
       "", "manifest_get_len", false},
      {"an object present with other bytes", nullptr, std::string(4u << 20, 'x'), "chunk_cas_get", false},
      {"an object present one byte longer", nullptr, bytes.substr(0, 4u << 20) + "x", "chunk_head_size", false},
      {"an object present one byte shorter", nullptr, bytes.substr(1, (4u << 20) - 1), "chunk_head_size", false},
      {"a chunk stored truncated",
       [&](MemoryDavServer& s, const DavRequest& req, DavResponse& res) {
         const auto stored = s.files();
         // Until the object is stored, a GET gets the usual 404, so the commit still uploads it.
         // Only the read after the PUT loses its first byte.
         if (req.method != "GET" || req.path != first_object || !stored.contains(req.path)) return false;
         res.body = stored.at(req.path).substr(1);
         return true;
       },
       "", "chunk_put_roundtrip", false},
      {"a head naming another manifest",
       [](MemoryDavServer&, const DavRequest& req, DavResponse& res) {
         if (req.method != "GET" || !req.path.starts_with("/_delta/heads/")) return false;
         res.body = delta_head_json(std::string(64, 'a'));
         return true;
       },
       "", "head_manifest_id", true},
      {"a pointer whose mtime reads back as a float of the same length",
       [](MemoryDavServer& s, const DavRequest& req, DavResponse& res) {
         if (req.method != "GET" || req.path != "/f.bin") return false;
         std::string body = s.files().at(req.path);
         // The 9 skips the quoted key, the colon and the space, leaving `at` on the first digit.
         // The value must be followed by a comma.
         const size_t at = body.find("\"mtime\": ") + 9;
         const size_t end = body.find(',', at);
         // Keeps the length: a ten-digit value becomes eight ones and ".0". A length check passes,
         // so the pointer's content has to be compared.
         body.replace(at, end - at, std::string(end - at - 2, '1') + ".0");
         res.body = body;
         return true;
       },
       "", "pointer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDavServer server;
    ASSERT_TRUE(server.running());
    kelvo::testing::TempFolder data;
    AppState state;
    state.root = data.path();
    const Drive drive = kelvo::testing::webdav_drive(server.url(), "user");
    // Planted before the commit starts, so the commit finds the object already present.
    if (!c.planted.empty()) server.put_file(first_object, c.planted);
    if (c.fault) {
      server.set_intercept([&server, &c](const DavRequest& req, DavResponse& res) { return c.fault(server, req, res); });
    }
    const fs::path local = data.path() / "f.bin";
    kelvo::testing::put(local, bytes);
    DeltaDriveCommitRequest r;
    r.drive = &drive;
    r.local_path = local;
    r.remote_path = "f.bin";
    r.password = "pw";
    r.policy = kelvo::testing::delta_everything("fixed_4m");
    auto result = delta_drive_commit(state, r);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(io_error_code(result.error()), "delta_remote_verify_failed");
    const auto failed = activity_metas(state.root, "delta.drive.verify_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["stage"], c.stage);
    EXPECT_EQ(failed[0]["fileName"], "f.bin");
    EXPECT_EQ(failed[0]["driveId"], drive.id);
    // Pieces are checked before there is a manifest, so the "chunk_" stages log an empty manifest
    // id and the later stages log a real one.
    EXPECT_EQ(failed[0]["manifestId"].get<std::string>().empty(), std::string_view(c.stage).starts_with("chunk_"));
    EXPECT_TRUE(activity_metas(state.root, "delta.drive.commit").empty());
    bool manifest_on_server = false;
    for (const auto& [path, stored] : server.files())
      if (path.starts_with("/_delta/manifests/")) manifest_on_server = true;
    // A manifest that fails its own read-back is not left behind, while a failure at the head or
    // the pointer leaves it on the server.
    EXPECT_EQ(manifest_on_server, c.manifest_left);
  }
}

}  // namespace
}  // namespace kelvo::webdav
