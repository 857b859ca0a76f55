// The local-history, preview, restore and semantic routes, asked over HTTP.
#include <atomic>
#include <future>
#include <thread>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "core/json_file.h"
#include "history/documents/document_get.h"
#include "history/index/history_index_file.h"
#include "history/records/pending_semantic_merge_records.h"
#include "host_bridge/local_history_reply.h"
#include "host_bridge/version_preview_reply.h"
#include "host_routes_fixture.h"
#include "previews/version_preview.h"
#include "support/image_test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::HostRoutesTest;
using testing::HttpReply;

// --- local-history -------------------------------------------------------------------

TEST_F(HostRoutesTest, LocalHistoryListsTheNewestVersionsUpToItsLimit) {
  // Filled oldest first, one second apart, so ids[149] is the newest and the expected order never
  // depends on equal times.
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(capture("poster.txt", "content " + std::to_string(i)));

  HttpReply reply = get("local-history?driveId=d1&fileName=poster.txt");
  ASSERT_EQ(reply.status, 200) << reply.body;
  nlohmann::json body = json_of(reply);
  EXPECT_EQ(body.at("ok"), true);
  EXPECT_TRUE(body.at("error").is_null());
  // versionCount is the whole history, while returnedCount is what the limit let through, 100 when
  // the query names none.
  EXPECT_EQ(body.at("versionCount"), 150);
  EXPECT_EQ(body.at("returnedCount"), 100);
  EXPECT_EQ(body.at("driveId"), "d1");
  EXPECT_EQ(body.at("fileName"), "poster.txt");
  ASSERT_EQ(body.at("versions").size(), 100u);
  EXPECT_EQ(body.at("versions")[0].at("id"), ids.back());
  // Row 0 is ids[149], so row 99 is ids[149 - 99], which is ids[50].
  EXPECT_EQ(body.at("versions")[99].at("id"), ids[50]);
  const nlohmann::json& row = body.at("versions")[0];
  // The size and the thirteen names together fix the exact set: an extra member fails here, a
  // renamed one in the loop.
  EXPECT_EQ(row.size(), 13u);
  for (const char* key : {"branchId", "commitKind", "id", "isMilestone", "milestoneTitle", "pinned", "reason",
                          "reasonLabel", "semanticMode", "sizeBytes", "source", "summary", "timestampMs"}) {
    EXPECT_TRUE(row.contains(key)) << key;
  }
  EXPECT_TRUE(row.at("milestoneTitle").is_null());
  EXPECT_EQ(reply.body.find("{\"activeBranchId\":"), 0u);  // members in byte order

  EXPECT_EQ(json_of(get("local-history?driveId=d1&fileName=poster.txt&limit=0")).at("returnedCount"), 1);
  // The limit is lowered to 400, still more than the 150 versions there are, so all of them come
  // back. The cap itself shows only in the direct calls below.
  EXPECT_EQ(json_of(get("local-history?driveId=d1&fileName=poster.txt&limit=100000")).at("returnedCount"), 150);
  EXPECT_EQ(host_history_limit(100000), 400u);
  EXPECT_EQ(host_history_limit(std::nullopt), 100u);
  EXPECT_EQ(host_history_limit(0), 1u);
  // Zero and too large values are clamped, but these are refused: a negative number, 2^32, which
  // is one more than 32 unsigned bits hold, and a repeated key. The refusal is plain text, without
  // an error code to read.
  for (const char* bad : {"limit=-1", "limit=4294967296", "limit=1&limit=2"}) {
    HttpReply refused = get(std::string("local-history?driveId=d1&fileName=poster.txt&") + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_NE(refused.headers.find("text/plain"), std::string::npos) << bad;
  }
}

TEST_F(HostRoutesTest, LocalHistoryFindsItsDocumentByIdsPathOrContext) {
  capture("poster.txt", "poster");
  capture("other.txt", "other");
  HttpReply none = get("local-history");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"error":"open_context_required","errorCode":"open_context_required","ok":false})");

  // From here on a context exists, so each query below shows whether its own parameters win over
  // it or are passed over.
  open_context("d1", "other.txt");
  EXPECT_EQ(json_of(get("local-history")).at("fileName"), "other.txt");
  // A lone drive id is ignored; ids beat the current path.
  EXPECT_EQ(json_of(get("local-history?driveId=d1")).at("fileName"), "other.txt");
  const std::string poster_path = (work_.path() / "poster.txt").string();
  EXPECT_EQ(json_of(get("local-history?currentPath=" + poster_path)).at("fileName"), "poster.txt");
  EXPECT_EQ(json_of(get("local-history?driveId=d1&fileName=other.txt&currentPath=" + poster_path)).at("fileName"),
            "other.txt");
  // The context for other.txt is still open, yet an untracked path is an error and does not fall
  // back to it.
  EXPECT_EQ(code_of(get("local-history?currentPath=/nowhere/else.txt")), "current_document_not_tracked");
  EXPECT_EQ(code_of(get("local-history?driveId=d1&fileName=../escape.txt")), "invalid_path");
  // %01 decodes to a control character, which is reported as bad input, unlike the climbing path
  // above, which is a bad path.
  EXPECT_EQ(code_of(get("local-history?driveId=d1%01&fileName=poster.txt")), "invalid_input");
  // The token is the right one, but in the query and without the Authorization header, so the
  // request is not let in.
  EXPECT_EQ(testing::http_request("GET", route("local-history?token=" + token_)).status, 401);

  // A context 8 h and 1 ms old is gone.
  clock_->set_wall_ms(now() + 28'800'001);
  EXPECT_EQ(code_of(get("local-history")), "open_context_required");
  // Asking for the stale context also removed its file.
  EXPECT_FALSE(fs::exists(root_.path() / "Metadata/OpenContext.json"));
}

TEST_F(HostRoutesTest, LocalHistoryOrdersEqualTimesAsTheHistoryAndNewerSideBranchesFirst) {
  // The clock stays put after this capture, so a and b share a timestamp. It moves on after b,
  // which makes the side branch version one second newer than both.
  const std::string a = capture("poster.txt", "a", false);
  const std::string b = capture("poster.txt", "b");
  capture::RecordVersionRequest side;
  side.drive_id = "d1";
  side.file_name = "poster.txt";
  side.reason = "saved";
  side.content = "side";
  // The first member of the patch is the branch, as the branchId in the reply shows; the other
  // four are left unset.
  side.new_version_patch = history::VersionPatch{std::string("alt"), std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt};
  auto recorded = capture::record_local_version(*state_, side);
  ASSERT_TRUE(recorded.ok());
  nlohmann::json versions = json_of(get("local-history?driveId=d1&fileName=poster.txt")).at("versions");
  ASSERT_EQ(versions.size(), 3u);
  // Versions of all branches share one list ordered by time, so the newer one on alt stands above
  // the two on the main line.
  EXPECT_EQ(versions[0].at("id"), recorded->item.id);
  EXPECT_EQ(versions[0].at("branchId"), "alt");
  EXPECT_EQ(versions[1].at("timestampMs"), versions[2].at("timestampMs"));
  // Equal times keep the order the loaded history lists them in.
  auto doc = history::local_history_get(*state_, "d1", "poster.txt", {true, true, false});
  ASSERT_TRUE(doc.ok());
  // The expected order of a and b is taken from the loaded history and not written down here, so
  // the test asks only that the route agrees with it.
  std::vector<std::string> equal;
  for (const auto& v : doc->versions) {
    if (v.id == a || v.id == b) equal.push_back(v.id);
  }
  EXPECT_EQ(versions[1].at("id"), equal[0]);
  EXPECT_EQ(versions[2].at("id"), equal[1]);
}

TEST_F(HostRoutesTest, ARequestWaitsForTheIoLockWhileTheBridgeServesOthers) {
  const std::string id = capture("photo.png", testing::make_test_png(64, 48));
  // This is the lock of the state the bridge serves, so holding it here stalls the preview inside
  // the bridge.
  auto guard = state_->io_lock->lock();
  ASSERT_TRUE(guard);
  auto waiting = std::async(std::launch::async, [&] {
    return get("local-history-preview?driveId=d1&fileName=photo.png&versionId=" + id);
  });
  // The one event loop still answers while the preview waits for the lock.
  EXPECT_EQ(get("ping").status, 200);
  // A wait of zero only asks whether the reply is there yet. While the guard is held it must not
  // be.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Must come before waiting.get(): the reply waits for the lock, and get() waits for the reply.
  guard.release();
  HttpReply reply = waiting.get();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json_of(reply).at("versionId"), id);
}

// The history is only read: it is answered while other work holds the I/O lock (a
// merge's compositing, a restore), as the history command is.
TEST_F(HostRoutesTest, TheLocalHistoryIsAnsweredWhileOtherWorkHoldsTheIoLock) {
  capture("poster.txt", "poster");
  capture("poster.txt", "poster, later");
  auto guard = state_->io_lock->lock();
  ASSERT_TRUE(guard);
  auto reading = std::async(std::launch::async, [&] { return get("local-history?driveId=d1&fileName=poster.txt"); });
  // The long limit is for slow machines; an answer normally ends the wait at once. If the route
  // did take the lock, the wait would time out and the test would fail with a message instead of
  // hanging.
  const bool answered = reading.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Released before the outcome is checked, so that a request stuck on the lock can finish. The
  // future made by std::async waits for its task when destroyed, and reading.get() below needs the
  // reply too.
  guard.release();
  EXPECT_TRUE(answered) << "the history waited for the I/O lock";
  HttpReply reply = reading.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json_of(reply).at("versionCount"), 2);
}

// --- local-history-preview -----------------------------------------------------------

TEST_F(HostRoutesTest, PreviewGivesThePngAtTheClampedSide) {
  // Larger than the highest side of 512 in both directions, so every case has to scale the picture
  // down.
  const std::string png = testing::make_test_png(1200, 900);
  const std::string id = capture("photo.png", png);
  // Without maxPx the side is 320; 0 is raised to 128 and 9000 is lowered to 512.
  for (const auto& [query, side] : std::vector<std::pair<std::string, int>>{{"", 320}, {"&maxPx=0", 128},
                                                                           {"&maxPx=9000", 512}}) {
    // The encoded spaces around the id must be trimmed: the version is found, and the reply names
    // it without them.
    HttpReply reply = get("local-history-preview?driveId=d1&fileName=photo.png&versionId=%20" + id + "%20" + query);
    ASSERT_EQ(reply.status, 200) << query << reply.body;
    nlohmann::json body = json_of(reply);
    EXPECT_EQ(body.at("maxPx"), side) << query;
    EXPECT_EQ(body.at("versionId"), id);
    const auto decoded = base64_decode(body.at("pngBase64").get<std::string>());
    ASSERT_TRUE(decoded.has_value());
    auto dims = previews::preview_png_dimensions(*decoded);
    ASSERT_TRUE(dims.has_value()) << query;
    // The longer side is only bounded from above, since the check is about the limit and not the
    // exact scaling.
    EXPECT_LE(std::max(dims->first, dims->second), static_cast<uint32_t>(side)) << query;
  }
  HttpReply missing = get("local-history-preview?driveId=d1&fileName=photo.png");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.headers.find("text/plain"), std::string::npos);
  // The version v does not exist, so this code shows that the file type is refused before the
  // version is looked up. The ending counts in capitals too.
  EXPECT_EQ(code_of(get("local-history-preview?driveId=d1&fileName=cut.PRPROJ&versionId=v")), "preview_not_supported");
  // An id that starts with path: is refused as input and is not searched for, unlike the unknown
  // id in the next check.
  EXPECT_EQ(code_of(get("local-history-preview?driveId=d1&fileName=photo.png&versionId=path:x")), "invalid_input");
  EXPECT_EQ(code_of(get("local-history-preview?driveId=d1&fileName=photo.png&versionId=nope")), "version_not_found");
  EXPECT_EQ(code_of(get("local-history-preview?versionId=x")), "open_context_required");
}

// A renderer whose shared render fails and whose fallback is always too large.
class TooLargeRenderer final : public HostPreviewRenderer {
 public:
  Result<std::string> shared(const AppState&, const history::HistoryStoragePoolsConfig&,
                             const previews::VersionPreviewTarget&, uint32_t) override {
    // Failing here makes the route go on to the fallback, which is the part under test.
    return failure("preview_failed");
  }
  Result<std::string> fallback(const AppState&, const history::HistoryStoragePoolsConfig&,
                               const previews::VersionPreviewTarget&, uint32_t side, const fs::path&, const fs::path&,
                               const fs::path& copy) override {
    sides.push_back(side);
    copies.push_back(copy);
    // One byte over the limit, so each try is refused for its size alone; the content is never a
    // real PNG.
    return std::string(kHostPreviewMaxPngBytes + 1, 'p');
  }
  // Every call leaves its side and its copy path here in order, for the test to read once the
  // reply has arrived.
  std::vector<uint32_t> sides;
  std::vector<fs::path> copies;
};

TEST_F(HostRoutesTest, TheFallbackHalvesTheSideThreeTimesAtMostThenRefuses) {
  const std::string id = capture("photo.png", testing::make_test_png(64, 64));
  auto renderer = std::make_shared<TooLargeRenderer>();
  // Provided while the bridge is already running. It still takes effect, because the service
  // belongs to the shared state and the preview is asked for afterwards.
  state_->services->provide<HostPreviewRenderer>(renderer);
  EXPECT_EQ(code_of(get("local-history-preview?driveId=d1&fileName=photo.png&maxPx=600&versionId=" + id)),
            "preview_too_large");
  // The requested 600 is first lowered to 512, then halved to 256 and 128. After the third picture
  // is too large, the route gives up with preview_too_large.
  EXPECT_EQ(renderer->sides, (std::vector<uint32_t>{512, 256, 128}));
  for (const fs::path& copy : renderer->copies) {
    EXPECT_EQ(copy.parent_path().filename(), "host_bridge_previews");
    EXPECT_EQ(copy.extension(), ".png");
  }
  // The drive becomes d_1 and the version id a single underscore. Joined by underscores with the
  // side 300 they give d_1___300, and a file name without an extension ends in .bin.
  EXPECT_EQ(host_preview_copy_name("d 1", "#!?", 300, "noext"), "host_bridge_prev_d_1___300.bin");
}

// --- restore-local-version -----------------------------------------------------------

TEST_F(HostRoutesTest, RestoreIntoTheContextsDocumentAsANewFile) {
  const std::string first = capture("poster.txt", "first");
  capture("poster.txt", "second");
  // The request names no document and no context is open yet, so there is nothing to restore into,
  // although the version exists.
  EXPECT_EQ(code_of(post("restore-local-version", {{"versionId", first}})), "open_context_required");
  open_context("d1", "poster.txt");
  // A mode of spaces only counts as no mode at all. The restore then writes a new file beside the
  // document.
  HttpReply reply = post("restore-local-version", {{"versionId", first}, {"mode", "   "}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  nlohmann::json body = json_of(reply);
  ASSERT_TRUE(body.contains("backupVersionId"));
  // The member is present but null: the current file is not replaced, as the check on poster.txt
  // below shows, so no backup version is made.
  EXPECT_TRUE(body.at("backupVersionId").is_null());
  const fs::path restored(body.at("restoredPath").get<std::string>());
  EXPECT_EQ(restored.parent_path(), work_.path());
  EXPECT_EQ(testing::slurp(restored), "first");
  EXPECT_EQ(testing::slurp(work_.path() / "poster.txt"), "second");
  EXPECT_EQ(reply.body.find("{\"backupVersionId\":null,\"error\":null,\"ok\":true,\"restoredPath\":"), 0u);
}

TEST_F(HostRoutesTest, RestoreRefusesBadInputBeforeAnyWork) {
  const std::string first = capture("poster.txt", "first");
  // Compared again after all the refusals, to show that none of them left a file in the drive's
  // folder.
  const auto tree_before = testing::tree_of(work_.path());
  const nlohmann::json doc = {{"driveId", "d1"}, {"fileName", "poster.txt"}, {"versionId", first}};
  struct Case {
    nlohmann::json patch;
    std::string code;
  };
  // Each patch spoils one field of an otherwise good request, so the code can only come from that
  // field. The padded mode is 28 + 9 + 28 = 65 characters long and is refused, though a short run
  // of spaces passes in the test above. The last id, path without a colon, is well formed and
  // fails only at the lookup.
  const std::vector<Case> cases = {
      {{{"mode", "Overwrite"}}, "invalid_input"},
      {{{"mode", std::string(28, ' ') + "overwrite" + std::string(28, ' ')}}, "invalid_input"},
      {{{"versionId", "path:x"}}, "invalid_input"},
      {{{"versionId", "   "}}, "invalid_input"},
      {{{"versionId", "ev\x01x"}}, "invalid_input"},
      {{{"fileName", "../x"}}, "invalid_path"},
      {{{"fileName", "/etc/passwd"}}, "invalid_path"},
      {{{"fileName", "C:\\x.txt"}}, "invalid_path"},
      {{{"driveId", std::string(8193, 'd')}}, "invalid_input"},
      {{{"versionId", "path"}}, "version_not_found"},
  };
  for (const Case& c : cases) {
    nlohmann::json body = doc;
    // update() replaces the field of the same name and leaves the others as they are in doc.
    body.update(c.patch);
    HttpReply reply = post("restore-local-version", body);
    EXPECT_EQ(reply.status, 400) << c.patch.dump();
    EXPECT_EQ(code_of(reply), c.code) << c.patch.dump();
  }
  EXPECT_EQ(testing::tree_of(work_.path()), tree_before);
  HttpReply missing = post("restore-local-version", {{"driveId", "d1"}});
  // A required field that is absent altogether gives 422, while a field that is present but wrong
  // gives 400.
  EXPECT_EQ(missing.status, 422);
}

TEST_F(HostRoutesTest, TheLiveGuardSlotBelongsToItsOwnDocument) {
  capture("poster.txt", "poster");
  // No document is named and no context is open, yet the answer is not open_context_required as
  // for an ordinary id. This id is looked up by itself, and no slot has been written.
  EXPECT_EQ(code_of(post("restore-local-version", {{"versionId", "live_guard_slot"}})), "version_not_found");
  history::HistoryIndex index = history::history_index_default(static_cast<uint64_t>(now()));
  history::LiveGuardSlot slot;
  slot.drive_id = "d1";
  slot.file_name = "other.txt";
  // The slot belongs to other.txt. Asking for it as a version of poster.txt must find nothing, or
  // one document would be restored with another's content.
  index.live_guard = slot;
  ASSERT_TRUE(history::history_index_json_write(root_.path(), index).ok());
  EXPECT_EQ(code_of(post("restore-local-version",
                         {{"versionId", "live_guard_slot"}, {"driveId", "d1"}, {"fileName", "poster.txt"}})),
            "version_not_found");
}

// --- semantic routes -----------------------------------------------------------------

class SemanticRoutesTest : public HostRoutesTest {
 protected:
  // Writes the session straight to its file and skips the route that would prepare it, so a test
  // can choose its age through prepared_at.
  void prepare_session(int64_t prepared_at) {
    history::PendingSemanticMergeSession s;
    s.drive_id = "d1";
    s.file_name = "art.psd";
    s.source_version_id = "ev_src";
    s.target_version_id = "ev_tgt";
    s.save_mode = "new_version";
    s.branch_id = "main";
    s.prepared_at_ms = static_cast<uint64_t>(prepared_at);
    ASSERT_TRUE(write_json_atomic(root_.path(), kPendingSemanticMergeRel, s).ok());
  }
  nlohmann::json applied(nlohmann::json body) {
    // The spaces around the drive id have to be trimmed for the report to match the session stored
    // under d1.
    body["driveId"] = " d1 ";
    body["fileName"] = "art.psd";
    HttpReply reply = post("semantic-merge-applied", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_of(reply);
  }
};

TEST_F(SemanticRoutesTest, EmptySaveOperationsDeleteThePendingRecord) {
  // The waiting record is for another document, y on drive x. A request without operations for
  // art.psd still deletes it, since there is one record file for all documents.
  testing::put(root_.path() / history::kPendingSemanticSaveOpsRel,
               R"({"driveId":"x","fileName":"y","semanticOperations":[],"preparedAtMs":1})");
  HttpReply reply = post("semantic-save-ops", {{"driveId", "d1"}, {"fileName", "art.psd"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"error":null,"ok":true})");
  EXPECT_FALSE(fs::exists(root_.path() / history::kPendingSemanticSaveOpsRel));
  EXPECT_EQ(code_of(post("semantic-save-ops", {{"driveId", "d1"}, {"fileName", "a/../../b.psd"}})), "invalid_path");
  // A drive id of spaces only is empty once trimmed, and is refused as such.
  EXPECT_EQ(code_of(post("semantic-save-ops", {{"driveId", " "}, {"fileName", "b.psd"}})), "invalid_input");
}

TEST_F(SemanticRoutesTest, TheMergeReportFillsItsCountsFromTheNames) {
  prepare_session(now());
  // No counts are sent, so they come from the lists: 3 applied and 2 missing names, and 3 + 2 = 5
  // matched.
  nlohmann::json five = applied({{"appliedLayerNames", {"a", "b", "c"}}, {"missingLayerNames", {"x", "y"}}});
  EXPECT_EQ(five.at("matchedLayerCount"), 5);
  EXPECT_EQ(five.at("appliedLayerCount"), 3);
  EXPECT_EQ(five.at("missingLayerCount"), 2);
  EXPECT_EQ(five.at("updated"), true);
  // Exact equality holds because the clock stands still unless a test moves it.
  EXPECT_EQ(five.at("applyReportedAtMs"), now());

  // More layers cannot be applied than were matched, so the 2 is raised to the applied count of 4
  // and the report is not refused.
  nlohmann::json raised = applied({{"matchedLayerCount", 2}, {"appliedLayerCount", 4}});
  EXPECT_EQ(raised.at("matchedLayerCount"), 4);
  EXPECT_EQ(raised.at("appliedLayerCount"), 4);

  // Of the 30 names only 24 are kept, and the count follows the kept ones.
  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("missing " + std::to_string(i));
  EXPECT_EQ(applied({{"missingLayerNames", thirty}}).at("missingLayerCount"), 24);

  auto session = read_json_capped<history::PendingSemanticMergeSession>(root_.path(), kPendingSemanticMergeRel);
  ASSERT_TRUE(session.ok());
  // None of the three reports named a source, so the stored session carries the default. It is
  // read back from disk to show that the reports were saved and not only answered.
  EXPECT_EQ(session->apply_source, "external_app");
}

// A session that cannot be written answers the write's code, not the system's words.
TEST_F(SemanticRoutesTest, AFailedSessionWriteAnswersItsCode) {
  prepare_session(now());
  // Clears the fault on every way out of the test. A fault left set would also break the writes of
  // tests that run later in the same process.
  struct FaultBack {
    ~FaultBack() { set_atomic_write_fault_for_testing(AtomicWriteFault::none); }
  } fault_back;
  // Set only after the session is written, since prepare_session uses the same atomic write and
  // would fail itself.
  set_atomic_write_fault_for_testing(AtomicWriteFault::write_error);
  HttpReply reply = post("semantic-merge-applied", {{"driveId", "d1"}, {"fileName", "art.psd"}});
  set_atomic_write_fault_for_testing(AtomicWriteFault::none);
  EXPECT_EQ(code_of(reply), "io_error") << reply.body;
  // The body must not carry the operating system's message, only the bridge's own code.
  EXPECT_EQ(reply.body.find("os error"), std::string::npos) << reply.body;
}

TEST_F(SemanticRoutesTest, TheMergeReportsLimitsAndAMissingSession) {
  // No session has been prepared yet, so a well-formed report has nothing to apply to.
  EXPECT_EQ(post("semantic-merge-applied", {{"driveId", "d1"}, {"fileName", "art.psd"}}).status, 404);
  EXPECT_EQ(code_of(post("semantic-merge-applied", {{"driveId", "d1"}, {"fileName", "art.psd"}})),
            "pending_semantic_merge_not_found");
  prepare_session(now());
  const nlohmann::json doc = {{"driveId", "d1"}, {"fileName", "art.psd"}};
  auto refused = [&](nlohmann::json patch) {
    nlohmann::json body = doc;
    body.update(patch);
    return code_of(post("semantic-merge-applied", body));
  };
  EXPECT_EQ(refused({{"source", std::string(1025, 's')}}), "invalid_input");
  // Compare this with the accepted report further down: both sources are 600 characters long, but
  // that one is 250 spaces, 100 letters and 250 spaces. The smaller limit therefore applies to the
  // trimmed text.
  EXPECT_EQ(refused({{"source", std::string(600, 's')}}), "invalid_input");
  EXPECT_EQ(refused({{"appliedLayerNames", {std::string(501, ' ')}}}), "invalid_input");
  // One more than the highest count allowed; 1000000 itself is accepted below.
  EXPECT_EQ(refused({{"matchedLayerCount", 1000001}}), "invalid_input");
  // A negative count gives 422 and not the 400 family of codes above, because it does not fit the
  // field's type and the body is turned down as a whole.
  EXPECT_EQ(post("semantic-merge-applied", {{"driveId", "d1"}, {"fileName", "art.psd"}, {"matchedLayerCount", -1}})
                .status,
            422);
  // The accepted side of the limits: a source that is short once trimmed, and the highest count.
  // applied() itself checks for status 200.
  applied({{"source", std::string(250, ' ') + std::string(100, 's') + std::string(250, ' ')},
           {"matchedLayerCount", 1000000}});

  // Prepared 8 hours and 1 ms ago (28,800,000 ms + 1), so the session is too old. It is answered
  // like a missing one, and its file is removed.
  prepare_session(now() - 28'800'001);
  EXPECT_EQ(post("semantic-merge-applied", doc).status, 404);
  EXPECT_FALSE(fs::exists(root_.path() / kPendingSemanticMergeRel));
}

}  // namespace
}  // namespace kelvo
