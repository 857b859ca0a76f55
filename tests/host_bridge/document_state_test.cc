// The document-state route and the host hints file.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "core/json_file.h"
#include "history/records/pending_semantic_merge_records.h"
#include "host_bridge/host_hints_file.h"
#include "host_routes_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::HostRoutesTest;
using testing::HttpReply;

// Sends requests to the document-state route and checks both the JSON reply and the files a
// request leaves under the root folder: the host hints and the pending semantic merge. Tests that
// need an open context first capture a file and then open a context on it, because hints are
// stored under the context's drive and file name. Merge sessions are written straight to disk,
// where the route picks them up on the next request. The last test skips HTTP and calls the hint
// update directly.
class DocumentStateTest : public HostRoutesTest {
 protected:
  // The query is appended as given, so callers percent-encode it themselves. Tests that expect an
  // error status make the request directly, since this helper expects 200.
  nlohmann::json state_of(const std::string& query = "") {
    HttpReply reply = get("document-state" + (query.empty() ? "" : "?" + query));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_of(reply);
  }
  fs::path hints() const { return root_.path() / kHostHintsRel; }
  // A missing entry makes at() throw, which fails the calling test.
  nlohmann::json hint_of(const std::string& drive, const std::string& file) const {
    return nlohmann::json::parse(testing::slurp(hints())).at("byTarget").at(host_hint_key(drive, file));
  }
  // Writes a session for drive d1 whose file and age the caller picks. The assertion returns from
  // this helper only, so the test itself would run on after a failed write.
  void prepare_session(const std::string& file, int64_t prepared_at) {
    history::PendingSemanticMergeSession s;
    s.drive_id = "d1";
    s.file_name = file;
    s.source_version_id = "ev_src";
    s.target_version_id = "ev_tgt";
    s.save_mode = "new_version";
    s.branch_id = "main";
    // The blank preset and the count of 3 are there to be looked for in the reply: the first is
    // left out, the second is passed on.
    s.semantic_operations = {nlohmann::json{{"opType", "semantic_merge_session"},
                                            {"selectionPreset", "   "},
                                            {"previewRegionCount", 3}}};
    s.prepared_at_ms = static_cast<uint64_t>(prepared_at);
    ASSERT_TRUE(write_json_atomic(root_.path(), kPendingSemanticMergeRel, s).ok());
  }
  // A sparse file of `size` bytes.
  static void sparse(const fs::path& path, uint64_t size) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extending the empty file sets its length without writing data, so the 100 MiB cases stay
    // cheap where the file system supports holes.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
};

TEST_F(DocumentStateTest, NothingKnownGivesNullsAndNoHint) {
  nlohmann::json body = state_of();
  EXPECT_EQ(body.at("ok"), true);
  EXPECT_EQ(body.at("liveGuardEnabled"), false);
  // The key is left out altogether, unlike the context and merge below, which are present as null.
  EXPECT_FALSE(body.contains("teamFileLock"));
  const nlohmann::json& doc = body.at("documentState");
  EXPECT_EQ(doc.at("hasPendingSemanticMerge"), false);
  EXPECT_TRUE(doc.at("openContext").is_null());
  EXPECT_TRUE(doc.at("pendingSemanticMerge").is_null());
  // With no open context there is no target to file a hint under, so the file is not even created.
  EXPECT_FALSE(fs::exists(hints()));
}

TEST_F(DocumentStateTest, TheHostsFlagsAndTimesBecomeItsHint) {
  capture("poster.txt", "poster");
  open_context("d1", "poster.txt");
  struct Case {
    std::string query;
    bool dirty;
    nlohmann::json ms;
  };
  // Only the word "false" marks the document dirty, in whatever case and with blanks around it;
  // "no" and "0" do not. The time must be a whole number that is not negative: "+1500" gives 1500,
  // while -5, 1.5, an empty value and a 20-digit number too big for 64 bits give null.
  const std::vector<Case> cases = {
      {"photoshopDocumentSaved=%20FALSE%20&photoshopMsSinceSaveNotification=%2B1500", true, 1500},
      {"photoshopDocumentSaved=no&photoshopMsSinceSaveNotification=-5", false, nullptr},
      {"photoshopDocumentSaved=0&photoshopMsSinceSaveNotification=1.5", false, nullptr},
      {"photoshopMsSinceSaveNotification=", false, nullptr},
      {"photoshopMsSinceSaveNotification=99999999999999999999", false, nullptr},
  };
  for (const Case& c : cases) {
    // "Yes" counts as true in the hint, while "y" does not.
    state_of(c.query + "&photoshopSaveInProgress=Yes&photoshopModalBusy=y");
    nlohmann::json hint = hint_of("d1", "poster.txt");
    EXPECT_EQ(hint.at("documentDirty"), c.dirty) << c.query;
    EXPECT_EQ(hint.at("msSinceSaveNotification"), c.ms) << c.query;
    EXPECT_EQ(hint.at("saveInProgress"), true);
    EXPECT_EQ(hint.at("modalBusy"), false);
    EXPECT_TRUE(hint.at("msSinceLastUserEdit").is_null());
    EXPECT_EQ(hint.at("updatedAtMs"), now());
  }
  // The key joins drive and file with the control character U+001F, which JSON text has to hold in
  // escaped form.
  EXPECT_NE(testing::slurp(hints()).find("d1\\u001fposter.txt"), std::string::npos);
}

TEST_F(DocumentStateTest, AKeyGivenTwiceIsRefusedInPlainTextBeforeTheToken) {
  HttpReply reply = testing::http_request("GET", route("document-state?photoshopModalBusy=1&photoshopModalBusy=0"),
                                          {"Authorization: Bearer wrong"});
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.headers.find("text/plain"), std::string::npos);
  // The same wrong token without the repeated key gives 401, so the 400 above shows that the query
  // is checked first.
  EXPECT_EQ(testing::http_request("GET", route("document-state"), {"Authorization: Bearer wrong"}).status, 401);
}

TEST_F(DocumentStateTest, APendingMergeForAnotherFileRewritesTheContext) {
  capture("poster.txt", "poster");
  open_context("d1", "poster.txt");
  // The open context is for poster.txt while the session names art.psd. The reply's context takes
  // the session's file and target version, and its opened path becomes empty.
  prepare_session("art.psd", now());
  nlohmann::json doc = state_of().at("documentState");
  EXPECT_EQ(doc.at("hasPendingSemanticMerge"), true);
  EXPECT_EQ(doc.at("openContext").at("fileName"), "art.psd");
  EXPECT_EQ(doc.at("openContext").at("openedFromVersionId"), "ev_tgt");
  EXPECT_EQ(doc.at("openContext").at("openedPath"), "");
  const nlohmann::json& merge = doc.at("pendingSemanticMerge");
  EXPECT_EQ(merge.at("previewRegionCount"), 3);
  EXPECT_FALSE(merge.contains("selectionPreset"));
  // The session sets no apply status, layers or placements; they appear as null, an empty array
  // and 0, so a reader can rely on the keys.
  EXPECT_TRUE(merge.at("applyStatus").is_null());
  EXPECT_EQ(merge.at("selectedLayers"), nlohmann::json::array());
  EXPECT_EQ(merge.at("groupPlacementCount"), 0);
  EXPECT_EQ(merge.at("targetVersionId"), "ev_tgt");
}

// The bridge reads the session as a capture does: its fields clamped, and a file over
// the 2 MiB guard set aside unread instead of served.
TEST_F(DocumentStateTest, ThePendingMergeIsReadWithTheCapturesGuardAndClamps) {
  history::PendingSemanticMergeSession s;
  s.drive_id = "d1";
  s.file_name = "art.psd";
  s.source_version_id = "ev_src";
  s.target_version_id = "ev_tgt";
  s.save_mode = "new_version";
  // 9000 bytes is over the clamp, so the reply carries the first 8192 and the session is still
  // served.
  s.branch_id = std::string(9000, 'b');
  s.prepared_at_ms = static_cast<uint64_t>(now());
  ASSERT_TRUE(write_json_atomic(root_.path(), kPendingSemanticMergeRel, s).ok());
  nlohmann::json doc = state_of().at("documentState");
  ASSERT_EQ(doc.at("hasPendingSemanticMerge"), true);
  EXPECT_EQ(doc.at("pendingSemanticMerge").at("branchId").get<std::string>().size(), 8192u);

  s.branch_id = "main";
  ASSERT_TRUE(write_json_atomic(root_.path(), kPendingSemanticMergeRel, s).ok());
  {
    // The 3 145 728 added spaces alone pass the guard of 2 097 152 bytes. The inner scope closes
    // the stream, so the bytes are on disk before the next request.
    std::ofstream grow(root_.path() / kPendingSemanticMergeRel, std::ios::app);
    grow << std::string(3 << 20, ' ');  // white space after the value: still a whole session
  }
  doc = state_of().at("documentState");
  EXPECT_EQ(doc.at("hasPendingSemanticMerge"), false);
  EXPECT_FALSE(fs::exists(root_.path() / kPendingSemanticMergeRel));
  // The session must be gone from its own name but survive beside it under a name with the
  // oversized prefix; the rest of that name is not checked.
  bool set_aside = false;
  for (const auto& e : fs::directory_iterator((root_.path() / kPendingSemanticMergeRel).parent_path()))
    set_aside |= e.path().filename().string().rfind("pending_semantic_merge.json.oversized.", 0) == 0;
  EXPECT_TRUE(set_aside);
}

TEST_F(DocumentStateTest, AnExpiredMergeIsNoneAndDeletedWhenThereIsAContext) {
  // Eight hours are 28 800 000 ms, so this session is one millisecond older than that.
  prepare_session("art.psd", now() - 28'800'001);
  EXPECT_TRUE(state_of().at("documentState").at("pendingSemanticMerge").is_null());
  EXPECT_TRUE(fs::exists(root_.path() / kPendingSemanticMergeRel));  // no context: left
  capture("poster.txt", "poster");
  open_context("d1", "poster.txt");
  EXPECT_TRUE(state_of().at("documentState").at("pendingSemanticMerge").is_null());
  EXPECT_FALSE(fs::exists(root_.path() / kPendingSemanticMergeRel));
}

TEST_F(DocumentStateTest, AnUnsavedDocumentGetsAnEphemeralContextOnTheFirstLocalOnlineDrive) {
  testing::TempFolder other;
  // Each unsuitable drive starts as a good local one and has a single field changed, so that field
  // alone rules it out. Both stand before "b" in the list, so taking the first entry would fail.
  Drive webdav = testing::mounted_local_drive("a", "Remote", other.path());
  webdav.type = "webdav";
  Drive offline = testing::mounted_local_drive("c", "Off", other.path());
  offline.status = "offline";
  DrivesFile drives;
  drives.drives = {offline, webdav, testing::mounted_local_drive("b", "Work", work_.path())};
  ASSERT_TRUE(drives_json_write(root_.path(), kDrivesFileRel, drives).ok());
  // The id decodes to "Doc 42/α"; the space, the slash and the Greek letter are dropped, which
  // leaves Doc42 for the file name.
  nlohmann::json context = state_of("photoshopDocumentId=Doc%2042%2F%CE%B1").at("documentState").at("openContext");
  EXPECT_EQ(context.at("driveId"), "b");
  EXPECT_EQ(context.at("fileName"), "_kelvo/unsaved/ps-Doc42.psd");
  // Saved: nothing is written.
  ASSERT_TRUE(history::open_context_clear(*state_).ok());
  // The context from the earlier request was cleared just before, so null here means that this
  // request opened none.
  EXPECT_TRUE(state_of("photoshopDocumentId=x&photoshopDocumentSaved=TRUE").at("documentState").at("openContext").is_null());

  DrivesFile empty;
  ASSERT_TRUE(drives_json_write(root_.path(), kDrivesFileRel, empty).ok());
  // An unsaved document with no drive to put it on is an error for the caller, not a reply with a
  // null context.
  HttpReply none = get("document-state?photoshopDocumentId=x");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(code_of(none), "no_drive_for_ephemeral_context");
}

TEST_F(DocumentStateTest, ALargeOpenedCopyInAnotherFolderStopsLiveGuardForIt) {
  capture("poster.psd", "poster");
  testing::TempFolder elsewhere;
  // 104 857 600 bytes is 100 MiB, and the limit includes that exact size. The folder mismatch
  // holds in both rounds, so size alone decides whether live guard stops.
  for (const auto& [size, stopped] : std::vector<std::pair<uint64_t, bool>>{{104'857'600, true}, {104'857'599, false}}) {
    const fs::path copy = elsewhere.path() / "copy" / "poster.psd";
    sparse(copy, size);
    nlohmann::json context =
        state_of("activeDocumentPath=" + (work_.path() / "poster.psd").string()).at("documentState").at("openContext");
    open_context("d1", "poster.psd", copy.string());
    context = state_of().at("documentState").at("openContext");
    EXPECT_EQ(context.at("openedFileSizeBytes"), size);
    EXPECT_EQ(context.at("workFolderMismatch"), true);
    EXPECT_EQ(context.at("liveGuardStoppedForWorkFolderMismatch"), stopped) << size;
  }
}

TEST_F(DocumentStateTest, AReportedPathOfATrackedFileOpensItsContext) {
  capture("art/poster.psd", "poster");
  // The absolute path is turned back into a drive and a name relative to that drive's folder. No
  // context was opened beforehand, so this one comes from the reported path.
  nlohmann::json context = state_of("activeDocumentPath=" + (work_.path() / "art/poster.psd").string())
                               .at("documentState")
                               .at("openContext");
  EXPECT_EQ(context.at("driveId"), "d1");
  EXPECT_EQ(context.at("fileName"), "art/poster.psd");
  EXPECT_EQ(context.at("workFolderMismatch"), false);
  // The size is that of the captured text "poster", 6 bytes.
  EXPECT_EQ(context.at("openedFileSizeBytes"), 6);
}

TEST_F(DocumentStateTest, AHintsFileThatIsNotJsonIsSetAsideAndReplaced) {
  capture("poster.txt", "poster");
  open_context("d1", "poster.txt");
  testing::put(hints(), "not json at all");
  state_of("photoshopModalBusy=1");
  nlohmann::json file = nlohmann::json::parse(testing::slurp(hints()));
  // The unreadable file adds nothing to the new map, which holds just this request's entry, while
  // its old bytes survive in the file set aside.
  EXPECT_EQ(file.at("byTarget").size(), 1u);
  EXPECT_EQ(testing::set_aside_contents(hints()), std::vector<std::string>{"not json at all"});
}

TEST_F(DocumentStateTest, TheThousandAndFirstDocumentDropsTheOldestEntry) {
  // Counting from 0 through 1000 makes 1001 entries, one over the 1000 that are kept.
  for (int i = 0; i <= 1000; ++i) {
    // Each entry is one millisecond newer than the one before, so f0.psd is clearly the oldest and
    // the one to be dropped.
    clock_->set_wall_ms(testing::kRoutesNow + i);
    ASSERT_TRUE(upsert_live_guard_host_hint(*state_, "d1", "f" + std::to_string(i) + ".psd", {}).ok());
  }
  nlohmann::json by_target = nlohmann::json::parse(testing::slurp(hints())).at("byTarget");
  EXPECT_EQ(by_target.size(), 1000u);
  EXPECT_FALSE(by_target.contains(host_hint_key("d1", "f0.psd")));
  EXPECT_TRUE(by_target.contains(host_hint_key("d1", "f1.psd")));
  EXPECT_TRUE(by_target.contains(host_hint_key("d1", "f1000.psd")));
}

}  // namespace
}  // namespace kelvo
