/*
 * Covers the per-file history document from creation through writing, reading and limiting.
 * Compact fragments are joined into documents, read, and written again, so the tests show which
 * keys are required, which get defaults and which vanish when empty. A fully filled document is
 * sent through both text forms to catch lost fields. The last group applies the load limits, which
 * cut long lists and strings and turn some blank values into absent ones, and checks that the
 * variant reporting a change does the same work.
 */
#include "history/records/local_history_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"

namespace kelvo::history {
namespace {

// The five keys a version must have, in the order the writer puts them. Since no braces are
// included, tests can add keys behind them or wrap them alone.
const std::string kVersionKeys =
    R"("id":"e1","timestampMs":5,"reason":"saved","sizeBytes":2,"snapshotRel":"History/a")";

// The extra text lands inside the single version, before its closing brace, so it must be empty or
// start with a comma.
std::string doc_with_version(const std::string& extra) {
  return R"({"v":1,"driveId":"d","fileName":"f","versions":[{)" + kVersionKeys + extra + "}]}";
}

// Fills the document with values that are easy to lose on the way through text: the largest 64-bit
// size, quotes, a line break and a control character, and optionals that are present but empty. A
// new field should be set here too, or the round trip would not notice it missing.
LocalHistory full_document() {
  LocalHistory doc = new_local_history("drive_local_1", "작업/포스터.psd");
  doc.thumb_frame_w = 320;
  doc.thumb_frame_h = 180;
  // The first branch leaves its optional members unset, while the second sets them and ends with
  // an empty string. The two must still differ after reading.
  doc.branches = {{"main", "main", std::nullopt, "ev_2", std::nullopt, std::nullopt},
                  {"take/a", "take", "ev_1", "ev_2", "첫 테이크", ""}};
  LocalHistoryVersion v;
  v.id = "ev_1700000000000_0123456789abcdef0123456789abcdef";
  v.timestamp_ms = 1700000000000;
  v.saved_at_ms = 1699999000000;
  v.reason = "risk_checkpoint";
  v.size_bytes = 18446744073709551615ull;
  v.snapshot_rel = "History/local/d/f/1.manifest.json";
  v.reason_label = "위험 체크포인트";
  v.risk_detail = "줄\n바꿈 \"따옴표\" \\ \x01";
  v.pinned = true;
  v.note = "n";
  v.tags = {"t1", "t2"};
  v.annotations = {{"ann_x", 7, "", {}}, {"ann_y", 8, "n", {"t1", "t2"}}};
  v.thumb_rel = "History/t.png";
  // A present but empty list, which has to come back as present and not as unset.
  v.fonts_snapshot = std::vector<std::string>{};
  v.linked_assets = std::vector<LinkedAssetInfo>{{"a/b.png", std::nullopt}, {"c.psd", "ab"}};
  v.cloud_version_id = "";
  v.source = "local";
  v.storage = RecentItemStorage{"cloud", "dev", "hot"};
  v.parent_ids = {"ev_0"};
  v.branch_id = "take/a";
  v.commit_kind = "delta";
  v.semantic_mode = "adapter";
  v.summary = "";
  v.change_summary = "c";
  v.ai_summary = "a";
  v.is_milestone = true;
  v.milestone_title = "m";
  v.semantic_operations = SemanticOperations{nlohmann::json::parse(R"({"opType":"x","a":[1]})"), 3};
  v.storage_pool_id = "primary";
  v.content_hash = std::string(64, 'a');
  v.cloud_upload_state = "failed";
  v.cloud_upload_error = "quota_exceeded";
  // Both entries are the same apart from the id changed below, so a field that is read properly
  // only in the first element would show.
  doc.versions = {v, v};
  doc.versions[1].id = "ev_2";
  return doc;
}

TEST(LocalHistoryDocument, NewDocumentCompactText) {
  // A new document names "main" as its active branch but has no branches key, while the empty
  // versions list is written because the reader requires that key.
  EXPECT_EQ(kit::to_json_compact(new_local_history("d", "f")),
            R"({"v":1,"driveId":"d","fileName":"f","activeBranchId":"main","versions":[]})");
}

TEST(LocalHistoryDocument, BothFormsReadBackEqual) {
  const LocalHistory doc = full_document();
  const std::string pretty = kit::to_json_pretty(doc);
  const std::string compact = kit::to_json_compact(doc);
  // Spacing must carry no meaning, so either form has to give back an equal document.
  for (const std::string& text : {pretty, compact}) {
    auto back = kit::read_json_text<LocalHistory>(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, doc) << text;
  }
  // The same version alone, and as a list.
  auto one = kit::read_json_text<LocalHistoryVersion>(kit::to_json_pretty(doc.versions[0]));
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, doc.versions[0]);
  auto list = kit::read_json_text<std::vector<LocalHistoryVersion>>(kit::to_json_compact(doc.versions));
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, doc.versions);
}

TEST(LocalHistoryVersion, OnlyRequiredKeysReadWithDefaults) {
  auto v = kit::read_json_text<LocalHistoryVersion>("{" + kVersionKeys + "}");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, (LocalHistoryVersion{.id = "e1", .timestamp_ms = 5, .reason = "saved",
                                      .size_bytes = 2, .snapshot_rel = "History/a"}));
  // The pinned flag, the note and the milestone flag are written even at their defaults. The other
  // members left at their defaults add no key, including the save time of 0.
  EXPECT_EQ(kit::to_json_compact(*v),
            "{" + kVersionKeys + R"(,"pinned":false,"note":"","isMilestone":false})");
}

// The time the file was saved: written when known, right after the capture time; a
// version stored before it was kept reads without it and is shown at its capture time.
TEST(LocalHistoryVersion, TheSaveTimeIsKeptAndOlderVersionsFallBackToTheCaptureTime) {
  auto older = kit::read_json_text<LocalHistoryVersion>("{" + kVersionKeys + "}");
  ASSERT_TRUE(older.ok()) << older.error();
  // 0 stands for an unknown save time, so the helper answers with the capture time 5 instead.
  EXPECT_EQ(older->saved_at_ms, 0u);
  EXPECT_EQ(version_saved_ms(*older), 5u);

  auto saved = kit::read_json_text<LocalHistoryVersion>(
      R"({"id":"e1","timestampMs":5,"savedAtMs":3,"reason":"saved","sizeBytes":2,"snapshotRel":"History/a"})");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->saved_at_ms, 3u);
  EXPECT_EQ(saved->timestamp_ms, 5u);
  // Once a save time is known it wins over the capture time: 3 is returned although the capture
  // time is 5.
  EXPECT_EQ(version_saved_ms(*saved), 3u);
  EXPECT_EQ(kit::to_json_compact(*saved),
            R"({"id":"e1","timestampMs":5,"savedAtMs":3,"reason":"saved","sizeBytes":2,"snapshotRel":"History/a",)"
            R"("pinned":false,"note":"","isMilestone":false})");
}

// Each document is read and written back in the compact form.
TEST(LocalHistoryDocument, WrittenBackAsRead) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string tail = R"(,"pinned":false,"note":"","isMilestone":false)";
  // A null or missing active branch stays absent and does not become "main", which only a new
  // document gets. Input keys may come in any order, but output order is fixed. Empty tags, parent
  // ids and reason label are dropped, while an empty font or asset list is kept. Operations may be
  // any JSON value; their object keys come out sorted, so "format" precedes "opType".
  const Case cases[] = {
      {R"({"v":2,"driveId":"d","fileName":"f","activeBranchId":null,"thumbFrameW":null,"versions":[]})",
       R"({"v":2,"driveId":"d","fileName":"f","versions":[]})"},
      {R"({"versions":[],"thumbFrameH":180,"fileName":"f","thumbFrameW":320,"V":9,"driveId":"d","v":1})",
       R"({"v":1,"driveId":"d","fileName":"f","versions":[],"thumbFrameW":320,"thumbFrameH":180})"},
      {R"({"v":1,"driveId":"d","fileName":"f","branches":[{"branchId":"x","branchType":""}],"versions":[]})",
       R"({"v":1,"driveId":"d","fileName":"f","branches":[{"branchId":"x","branchType":""}],"versions":[]})"},
      {doc_with_version(R"(,"annotations":[{"id":"a","createdAt":3}],"linkedAssets":[{"path":"p"}])"
                        R"(,"storage":{"type":"local"})"),
       doc_with_version(R"(,"pinned":false,"note":"","annotations":[{"id":"a","createdAt":3,"note":""}])"
                        R"(,"linkedAssets":[{"path":"p"}],"storage":{"type":"local"},"isMilestone":false)")},
      {doc_with_version(R"(,"cloudVersionId":null,"storage":null,"Pinned":true,"is_milestone":true)"),
       doc_with_version(tail)},
      {doc_with_version(R"(,"fontsSnapshot":[],"linkedAssets":[],"tags":[],"parentIds":[],"reasonLabel":"")"),
       doc_with_version(R"(,"pinned":false,"note":"","fontsSnapshot":[],"linkedAssets":[],"isMilestone":false)")},
      {doc_with_version(R"(,"summary":"","semanticOperations":[1,"s",{"opType":"o","format":"f"}])"),
       doc_with_version(R"(,"pinned":false,"note":"","summary":"","isMilestone":false,)"
                        R"("semanticOperations":[1,"s",{"format":"f","opType":"o"}])")},
  };
  for (const auto& c : cases) {
    auto doc = kit::read_json_text<LocalHistory>(c.in);
    ASSERT_TRUE(doc.ok()) << c.in << " -> " << doc.error();
    EXPECT_EQ(kit::to_json_compact(*doc), c.out) << c.in;
  }
  // The largest unsigned 64-bit number. Passing it through a double would round it to 2^64, so the
  // reader has to keep it as an integer all the way.
  auto big = kit::read_json_text<LocalHistoryVersion>(
      R"({"id":"e","timestampMs":0,"reason":"r","sizeBytes":18446744073709551615,"snapshotRel":""})");
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->size_bytes, 18446744073709551615ull);
}

TEST(LocalHistoryDocument, ReadFailuresNameTheKey) {
  struct Case {
    std::string text;
    std::string message;  // the start of the reader's message
  };
  // When several keys are missing, the one named is the first in the record's own order: without
  // both "v" and "versions" the message names "v". Null fails for lists, the note and the pinned
  // flag, though it is accepted for optional members such as the active branch. In the last case
  // the first version is good and the second is not, and the whole document is refused.
  const Case cases[] = {
      {R"({"v":1,"driveId":"d","fileName":"f","branches":null,"versions":[]})",
       "invalid type: null, expected a sequence"},
      {R"({"v":1,"driveId":"d","fileName":"f"})", "missing field `versions`"},
      {R"({"driveId":"d","fileName":"f"})", "missing field `v`"},
      {R"({"v":-1,"driveId":"d","fileName":"f","versions":[]})", "invalid value: integer `-1`"},
      {R"({"v":1.5,"driveId":"d","fileName":"f","versions":[]})", "invalid type: floating point"},
      {R"({"v":4294967296,"driveId":"d","fileName":"f","versions":[]})", "invalid value: integer"},
      {R"({"v":1,"driveId":"d","fileName":"f","branches":[{"branchId":"x"}],"versions":[]})",
       "missing field `branchType`"},
      {doc_with_version(R"(,"annotations":[{"id":"a"}])"), "missing field `createdAt`"},
      {doc_with_version(R"(,"annotations":[{"id":"a","createdAt":-5}])"), "invalid value: integer `-5`"},
      {doc_with_version(R"(,"storage":{"deviceId":"x"})"), "missing field `type`"},
      {R"([{"id":"e","timestampMs":1,"reason":"r","sizeBytes":1}])", "missing field `snapshotRel`"},
      {R"([{"timestampMs":1,"sizeBytes":1,"snapshot_rel":"s"}])", "missing field `id`"},
      {R"([{"id":"e","timestampMs":1,"reason":"r","sizeBytes":1,"snapshot_rel":"s"}])",
       "missing field `snapshotRel`"},
      {doc_with_version(R"(,"note":null)"), "invalid type: null"},
      {doc_with_version(R"(,"tags":null)"), "invalid type: null"},
      {doc_with_version(R"(,"annotations":null)"), "invalid type: null"},
      {doc_with_version(R"(,"pinned":null)"), "invalid type: null"},
      {doc_with_version(R"(,"tags":["a"],"tags":["b"])"), "duplicate field `tags`"},
      {R"([{"id":"e","timestampMs":-1,"reason":"r","sizeBytes":1,"snapshotRel":"s"}])", "invalid value"},
      {R"([{"id":"e","timestampMs":1.5,"reason":"r","sizeBytes":1,"snapshotRel":"s"}])", "invalid type"},
      {R"([{"id":"e","timestampMs":1,"reason":"r","sizeBytes":"1","snapshotRel":"s"}])", "invalid type"},
      {R"([{"id":"a","timestampMs":1,"reason":"r","sizeBytes":1,"snapshotRel":"s"},)"
       R"({"id":"b","timestampMs":1,"sizeBytes":1,"snapshotRel":"s"}])",
       "missing field `reason`"},
  };
  for (const auto& c : cases) {
    // Lists are read as the versions of a document; objects as a document.
    const std::string text =
        c.text[0] == '[' ? R"({"v":1,"driveId":"d","fileName":"f","versions":)" + c.text + "}" : c.text;
    // Wrapping a bare list makes it pass through the document reader, so failures inside a version
    // are tested on the same path as failures in the document itself.
    auto doc = kit::read_json_text<LocalHistory>(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_EQ(doc.error().rfind(c.message, 0), 0u) << text << " -> " << doc.error();
  }
}

TEST(LocalHistoryDocument, LoadLimits) {
  LocalHistory doc = new_local_history("d", "f");
  // Newest first, as stored: the bound cuts the oldest.
  for (uint64_t i = 50001; i >= 1; --i) {
    doc.versions.push_back({.id = "ev_" + std::to_string(i), .timestamp_ms = i, .reason = "   "});
  }
  // One branch over the bound of 4096; the last one, b4097, is cut.
  for (int i = 1; i <= 4097; ++i) doc.branches.push_back({"b" + std::to_string(i), "experiment"});
  doc.active_branch_id = " \t";
  // Taken only after the last push_back, since a growing vector may move its elements and leave an
  // earlier reference dangling.
  LocalHistoryVersion& v = doc.versions.front();
  v.tags.assign(200, "t");
  v.tags[0] = std::string(254, 'x') + "한";  // 257 bytes; the last character straddles 256
  v.tags[1] = " ";
  v.summary = "   ";
  // Has text between its spaces, so it is not blank. It must come back with those spaces, as the
  // limit tests for blankness without trimming the stored value.
  v.milestone_title = "  m ";
  // Neither entry is an object, and the expected result is no list at all.
  v.semantic_operations = SemanticOperations{1, "s"};
  v.linked_assets = std::vector<LinkedAssetInfo>{{"p", "  "}};
  v.storage = RecentItemStorage{"local", " ", ""};
  // Over both bounds at once: 600 entries against 512, and 3000 bytes each against 2048.
  v.fonts_snapshot = std::vector<std::string>(600, std::string(3000, 'f'));
  v.change_summary = " ";
  v.cloud_upload_error = " \t";
  // Index 49998 holds ev_3 and index 49999 holds ev_2, the last two versions kept. Setting values
  // there shows that the limits reach the end of the list and not just its front.
  doc.versions[49998].cloud_upload_error = std::string(3000, 'r');
  doc.versions[49999].semantic_operations = SemanticOperations{};

  kit::apply_load_limits(doc);

  ASSERT_EQ(doc.versions.size(), 50000u);
  EXPECT_EQ(doc.versions.front().id, "ev_50001");
  EXPECT_EQ(doc.versions.back().id, "ev_2");
  ASSERT_EQ(doc.branches.size(), 4096u);
  EXPECT_EQ(doc.branches.back().branch_id, "b4096");
  EXPECT_FALSE(doc.active_branch_id.has_value());
  const LocalHistoryVersion& c = doc.versions.front();
  ASSERT_EQ(c.tags.size(), 128u);
  // A cut at 256 bytes would leave two of the three bytes of the last character. The whole
  // character goes instead, leaving 254 bytes of valid UTF-8.
  EXPECT_EQ(c.tags[0], std::string(254, 'x'));
  // Blank text becomes absent only in certain optional members. Tags and the reason are plain
  // strings, so they keep their spaces.
  EXPECT_EQ(c.tags[1], " ");
  EXPECT_EQ(c.reason, "   ");
  EXPECT_FALSE(c.summary.has_value());
  EXPECT_EQ(c.milestone_title, "  m ");
  EXPECT_FALSE(c.semantic_operations.has_value());
  EXPECT_FALSE(doc.versions[49999].semantic_operations.has_value());
  // The blank second member is cleared, but the entry stays because its path is still of use.
  EXPECT_EQ(c.linked_assets, (std::vector<LinkedAssetInfo>{{"p", std::nullopt}}));
  EXPECT_EQ(c.storage, (RecentItemStorage{"local", std::nullopt, std::nullopt}));
  ASSERT_EQ(c.fonts_snapshot->size(), 512u);
  EXPECT_EQ(c.fonts_snapshot->front().size(), 2048u);
  EXPECT_EQ(c.change_summary, " ");  // not limited
  // An upload failure reason: blank is none, a long one is cut.
  EXPECT_FALSE(c.cloud_upload_error.has_value());
  EXPECT_EQ(*doc.versions[49998].cloud_upload_error, std::string(2048, 'r'));
}

// A version written before upload failures were kept reads with none, and a version
// without one writes no key for it.
// The clamp that tells whether it changed a document says so for each kind of cut,
// and for nothing else: what it calls unchanged is exactly as it was.
TEST(LocalHistoryDocument, TheTellingClampSaysWhetherItChangedTheDocument) {
  struct Case {
    std::string what;
    std::function<void(LocalHistory&)> edit;
    bool changed;
  };
  // Pairs on both sides of a limit fix where it lies: a note of 65536 bytes is left alone and one
  // of 65537 is cut. Some edits touch the first version and others the second, so the answer has
  // to be gathered over all versions and not taken from the last one looked at.
  const std::vector<Case> cases = {
      {"nothing over a limit", [](LocalHistory&) {}, false},
      {"a note at its limit", [](LocalHistory& d) { d.versions[0].note = std::string(65536, 'n'); }, false},
      {"a note past its limit", [](LocalHistory& d) { d.versions[0].note = std::string(65537, 'n'); }, true},
      {"a blank summary", [](LocalHistory& d) { d.versions[1].summary = "  "; }, true},
      {"a present summary", [](LocalHistory& d) { d.versions[1].summary = "요약"; }, false},
      {"too many tags", [](LocalHistory& d) { d.versions[1].tags.assign(129, "t"); }, true},
      {"a blank active branch", [](LocalHistory& d) { d.active_branch_id = " "; }, true},
      {"a long branch title", [](LocalHistory& d) { d.branches = {{"main", "main"}}; d.branches[0].title = std::string(3000, 't'); }, true},
      {"an empty list of semantic operations (the hook drops it)",
       [](LocalHistory& d) { d.versions[0].semantic_operations = SemanticOperations{}; }, true},
      {"semantic operations within bounds",
       [](LocalHistory& d) { d.versions[0].semantic_operations = SemanticOperations{nlohmann::json{{"op", "x"}}}; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalHistory doc = new_local_history("d", "f");
    doc.versions.push_back({.id = "a", .timestamp_ms = 2, .reason = "saved"});
    doc.versions.push_back({.id = "b", .timestamp_ms = 1, .reason = "saved"});
    // Runs once both versions are in place, because the edits address them by index 0 and 1.
    c.edit(doc);
    // A second copy goes through the ordinary clamp and serves as the expected result, so the two
    // functions cannot drift apart unnoticed.
    LocalHistory plain = doc;
    kit::apply_load_limits(plain);
    // Kept from before the clamp, since the call below changes the document in place.
    const LocalHistory before = doc;
    EXPECT_EQ(kit::apply_load_limits_telling(doc), c.changed);
    EXPECT_EQ(doc, plain) << "the same clamp";
    // Ties the answer to the data itself: the document must differ from its earlier copy exactly
    // when a change is reported. A caller can then rely on false meaning that nothing was altered.
    EXPECT_EQ(doc == before, !c.changed);
  }
}

TEST(LocalHistoryVersion, AnUploadFailureReasonIsOptional) {
  auto older = kit::read_json_text<LocalHistoryVersion>("{" + kVersionKeys + R"(,"cloudUploadState":"failed"})");
  ASSERT_TRUE(older.ok()) << older.error();
  EXPECT_FALSE(older->cloud_upload_error.has_value());
  // Looks for the bare key name, so even a null or empty value written for a missing reason would
  // fail.
  EXPECT_EQ(kit::to_json_compact(*older).find("cloudUploadError"), std::string::npos);
  auto failed = kit::read_json_text<LocalHistoryVersion>(
      "{" + kVersionKeys + R"(,"cloudUploadState":"failed","cloudUploadError":"timeout"})");
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(*failed->cloud_upload_error, "timeout");
  // The search text spans both keys, so it also requires the reason to follow the upload state
  // directly.
  EXPECT_NE(kit::to_json_compact(*failed).find(R"("cloudUploadState":"failed","cloudUploadError":"timeout")"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvo::history
