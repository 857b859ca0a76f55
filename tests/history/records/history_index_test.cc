/*
 * Checks the history index as stored text, as loaded data and as a source of safety statuses.
 * Small JSON fragments are joined into whole documents, read into the structs and written again,
 * which shows the defaults filled in and the keys left out. Other tests cover refused input, the
 * size limits applied to an index in memory, and the level and subtitle chosen for a save reason.
 * The subtitles are compared letter for letter, and one of them also decides how a stored status
 * is read.
 */
#include "history/records/history_index.h"

#include <gtest/gtest.h>

#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"

namespace kelvo::history {
namespace {

// A key with its value but no outer braces, so it can be placed inside a larger object. The time
// and count match what the compact writer gives back, which lets the same text serve as input and
// expected output.
const std::string kSafety = R"("safety":{"level":"safe","subtitle":"s","lastUpdatedMs":5,"protectedFileCount":0})";
// The keys a slot cannot be read without; a test below removes the size and expects a failure. The
// braces are left to the caller so that more keys can follow.
const std::string kSlotRequired =
    R"("eventId":"e","driveId":"d","fileName":"f","lastCheckpointMs":9,"sizeBytes":3)";

// The extra text is pasted directly after the safety object, so it must be empty or begin with a
// comma.
std::string index_with(const std::string& extra) {
  return R"({"v":1,"recent":[],)" + kSafety + extra + "}";
}

// Fixes the two-space indent, the empty array kept on one line, the lack of a final newline, and
// the null written for an absent slot.
TEST(HistoryIndex, NewIndexPrettyText) {
  HistoryIndex index;
  index.safety = safety_status_new(5);
  auto text = history_index_write_json(index);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            "{\n"
            "  \"v\": 1,\n"
            "  \"recent\": [],\n"
            "  \"safety\": {\n"
            "    \"level\": \"safe\",\n"
            "    \"subtitle\": \"드라이브를 추가하고 파일을 저장하면 보호가 시작돼요.\",\n"
            "    \"lastUpdatedMs\": 5,\n"
            "    \"protectedFileCount\": 0\n"
            "  },\n"
            "  \"liveGuard\": null,\n"
            "  \"liveGuardLayerMigrated\": false\n"
            "}");
}

TEST(HistoryIndex, WrittenBackAsRead) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string no_slot = R"(,"liveGuard":null,"liveGuardLayerMigrated":false})";
  const std::string head = R"({"v":1,"recent":[],)" + kSafety;
  // Keys match by exact spelling, so "LiveGuard" and "live_guard" are ignored and not written
  // back. An unfamiliar version number such as 7 is kept as read, and a missing protected file
  // count becomes 0.
  const Case cases[] = {
      {index_with(""), head + no_slot},
      {index_with(R"(,"liveGuard":null)"), head + no_slot},
      {index_with(R"(,"LiveGuard":{"x":1},"live_guard":{})"), head + no_slot},
      {R"({"v":7,"recent":[],"safety":{"level":"l","subtitle":"s","lastUpdatedMs":1},"liveGuardLayerMigrated":true})",
       R"({"v":7,"recent":[],"safety":{"level":"l","subtitle":"s","lastUpdatedMs":1,"protectedFileCount":0},)"
       R"("liveGuard":null,"liveGuardLayerMigrated":true})"},
      // Empty, zero and false values leave seven keys out; the two times stay.
      {index_with(R"(,"liveGuard":{)" + kSlotRequired +
                  R"(,"snapshotRel":"","thumbRel":"","sourceKind":"","sourceRemoteEtag":"","sessionId":"",)"
                  R"("deltaChainLength":0,"recoveryPending":false,"manifestId":null,"stableFileId":""})"),
       head + R"(,"liveGuard":{"eventId":"e","driveId":"d","fileName":"f","lastCheckpointMs":9,)"
              R"("lastFullSnapshotMs":0,"sizeBytes":3,"sourceMtimeMs":0,"stableFileId":""},)"
              R"("liveGuardLayerMigrated":false})"},
  };
  for (const auto& c : cases) {
    auto index = kit::read_json_text<HistoryIndex>(c.in);
    ASSERT_TRUE(index.ok()) << c.in << " -> " << index.error();
    EXPECT_EQ(kit::to_json_compact(*index), c.out) << c.in;
  }
}

TEST(HistoryIndex, FullIndexReadsBackEqual) {
  HistoryIndex index;
  index.v = 3;
  index.recent = {RecentFileItem{.id = "ev_1", .drive_id = "d", .file_name = "f", .reason = "saved"}};
  index.safety = safety_status_after_save("risk_checkpoint", 11);
  // Values are given by position, so adding or moving a member of the slot means changing this
  // list too. Most are distinct, so a swapped or forgotten key shows up in the comparison.
  index.live_guard = LiveGuardSlot{"e", "d", "f", 1, 2, "s", "t", 3, 4, "k", "etag", "m", "", "b", 5,
                                   "sf", "sess", true, "ev_1", "/home/u/slot"};
  index.live_guard_layer_migrated = true;
  auto text = history_index_write_json(index);
  ASSERT_TRUE(text.ok()) << text.error();
  auto back = kit::read_json_text<HistoryIndex>(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, index);

  // The byte 0xFF never occurs in valid UTF-8, so this path cannot be put into JSON text. The
  // writer must return an error instead of altered text, since a changed path would name another
  // place.
  index.live_guard->slot_root_abs = "/home/u/\xff";
  auto refused = history_index_write_json(index);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

TEST(HistoryIndex, ReadFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Null is accepted for the slot itself but not for the flag or the session id. 4294967296 is one
  // past the largest 32-bit unsigned value, so it is refused and not wrapped to 0. The last case
  // repeats a key that index_with has already written.
  const Case cases[] = {
      {index_with(R"(,"liveGuardLayerMigrated":null)"), "invalid type: null"},
      {R"({"v":1,"recent":[],"safety":{"level":"l","subtitle":"s","lastUpdatedMs":1,"protectedFileCount":4294967296}})",
       "invalid value"},
      {R"({"v":1,"recent":[],"safety":{"level":"l","subtitle":"s","lastUpdatedMs":-1}})", "invalid value"},
      {R"({"v":1,"safety":{"level":"l","subtitle":"s","lastUpdatedMs":1}})", "missing field `recent`"},
      {R"({"v":1,"recent":[]})", "missing field `safety`"},
      {index_with(R"(,"liveGuard":{"eventId":"e","driveId":"d","fileName":"f","lastCheckpointMs":9})"),
       "missing field `sizeBytes`"},
      {index_with(R"(,"liveGuard":{)" + kSlotRequired + R"(,"sessionId":null})"), "invalid type: null"},
      {index_with(R"(,"recent":[])"), "duplicate field `recent`"},
  };
  for (const auto& c : cases) {
    auto index = kit::read_json_text<HistoryIndex>(c.text);
    ASSERT_FALSE(index.ok()) << c.text;
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the message and leaves its remaining detail free.
    EXPECT_EQ(index.error().rfind(c.message, 0), 0u) << c.text << " -> " << index.error();
  }
  // The required keys alone are enough for a slot, and the missing snapshot time reads as 0.
  auto slot = kit::read_json_text<LiveGuardSlot>("{" + kSlotRequired + "}");
  ASSERT_TRUE(slot.ok()) << slot.error();
  EXPECT_EQ(slot->last_full_snapshot_ms, 0u);
}

TEST(HistoryIndex, LoadLimits) {
  HistoryIndex index;
  // One item over the bound of 5000, so exactly the item at index 5000 has to go.
  index.recent.resize(5001);
  index.recent[0].reason = std::string(200, 'r');
  index.recent[5000].id = "last";
  index.safety = {std::string(100, 'l'), std::string(3000, 's'), 1, 2};
  index.live_guard = LiveGuardSlot{.event_id = std::string(9000, 'e'), .session_id = std::string(9000, 's')};
  index.live_guard->manifest_id = "   ";
  index.live_guard->stable_file_id = std::string(300, 'i');
  // Far longer than the other strings, yet it must come through whole: a shortened path would
  // point somewhere else.
  index.live_guard->slot_root_abs = std::string(300000, 'p');

  kit::apply_load_limits(index);

  ASSERT_EQ(index.recent.size(), 5000u);
  EXPECT_EQ(index.recent[0].reason.size(), 128u);
  EXPECT_EQ(index.safety.level.size(), 64u);
  EXPECT_EQ(index.safety.subtitle.size(), 2048u);
  EXPECT_EQ(index.live_guard->event_id.size(), 8192u);
  EXPECT_EQ(index.live_guard->session_id.size(), 8192u);
  EXPECT_EQ(index.live_guard->manifest_id, "   ");  // only cut, never made absent
  EXPECT_EQ(index.live_guard->stable_file_id->size(), 256u);
  EXPECT_EQ(index.live_guard->slot_root_abs->size(), 300000u);
}

// The level and the subtitle vary separately: a risk checkpoint has its own subtitle but stays
// "safe", and a work error gets the same pair as a plain save. The time is passed through and the
// protected count starts at 0.
TEST(SafetyStatus, PairForSaveReason) {
  struct Case {
    const char* reason;
    const char* level;
    const char* subtitle;
  };
  const Case cases[] = {
      {"saved", "safe", "보호 상태가 안정적이에요."},
      {"work_error_saved", "safe", "보호 상태가 안정적이에요."},
      {"conflict_saved", "risky", "충돌이 감지되어 안전하게 보관했어요."},
      {"risk_checkpoint", "safe", "위험 작업 감지: 보호 스냅샷을 생성했어요."},
      {"large_change", "safe", "보호 상태가 안정적이에요."},
      {"network_error_saved", "risky", "네트워크 오류가 있었지만 로컬에서 보호 중이에요."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safety_status_after_save(c.reason, 42), (SafetyStatus{c.level, c.subtitle, 42, 0})) << c.reason;
  }
  EXPECT_EQ(kit::to_json_compact(safety_status_after_save("saved", 1)),
            R"({"level":"safe","subtitle":"보호 상태가 안정적이에요.","lastUpdatedMs":1,"protectedFileCount":0})");
}

TEST(SafetyStatus, TheDangerOlderProgramsStoredForAKeptStepReadsSafe) {
  // The level alone does not decide the change. "danger" turns into "safe" only together with this
  // subtitle, as the failure below shows, and the time 7 and count 3 are kept.
  const SafetyStatus older{"danger", std::string(kRiskCheckpointSubtitle), 7, 3};
  EXPECT_EQ(safety_status_as_read(older), (SafetyStatus{"safe", std::string(kRiskCheckpointSubtitle), 7, 3}));
  // A failure stays one; other statuses read as stored.
  const SafetyStatus failed{"danger", "버전 내용을 저장하지 못했어요. 저장 공간을 확인해 주세요.", 7, 3};
  EXPECT_EQ(safety_status_as_read(failed), failed);
  const SafetyStatus conflict = safety_status_after_save("conflict_saved", 9);
  EXPECT_EQ(safety_status_as_read(conflict), conflict);
}

}  // namespace
}  // namespace kelvo::history
