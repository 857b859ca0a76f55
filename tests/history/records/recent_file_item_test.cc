/*
 * Follows a recent-file entry from JSON to record and back, then through the limits applied to a
 * loaded index. The reader and writer keep an absent member apart from an empty one where the
 * member is optional, and leave out plain strings and lists that are empty. The load limits work
 * on the record in place and are stricter: they can turn a blank or empty optional into an absent
 * one.
 */
#include "history/records/recent_file_item.h"

#include <gtest/gtest.h>

#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"

namespace kelvo::history {
namespace {

// Just the required keys, in the order the writer puts them and without braces, so cases can
// append members and compare the output as text.
const std::string kRequired = R"("id":"ev_1","driveId":"d","fileName":"a.psd","reason":"saved","timestampMs":7)";

RecentFileItem full_item() {
  RecentFileItem it;
  it.id = "ev_1";
  it.drive_id = "__cloud_history_server__";
  it.file_name = "폴더/a.psd";
  it.reason = "saved";
  it.timestamp_ms = 7;
  it.reason_label = "저장";
  it.risk_detail = "덮어쓰기 복구 전에 현재 파일을 자동 백업했어요.";
  it.drive_name = "클라우드 히스토리";
  // Present but empty, which has to read back as an empty string and not as absent.
  it.source = "";
  it.stable_file_id = "01234567-89ab-cdef-0123-456789abcdef";
  it.cloud_version_id = "c1";
  it.storage = RecentItemStorage{"cloud", "dev", "hot"};
  it.semantic_mode = "full";
  it.semantic_operations = SemanticOperations{};
  it.summary = "s";
  it.milestone_title = "m";
  it.branch_id = "main";
  it.commit_kind = "snapshot";
  it.parent_ids = {"ev_0"};
  it.branch_type = "main";
  it.is_milestone = true;
  it.status = "ready";
  it.kind = "delta";
  it.pinned = true;
  it.client_label = "l";
  // The largest 64-bit unsigned value, which a detour through a double or a signed integer would
  // change.
  it.byte_length = 18446744073709551615ull;
  it.manifest_id = std::string(64, 'f');
  it.storage_tier = "hot";
  it.storage_pool_id = "primary";
  it.note = "n";
  it.tags = {"t"};
  return it;
}

TEST(RecentFileItem, BothFormsReadBackEqual) {
  // The default item has empty required strings and absent optionals, so the two items cover both
  // ends in one array.
  const std::vector<RecentFileItem> items = {full_item(), RecentFileItem{}};
  for (const std::string& text : {kit::to_json_pretty(items), kit::to_json_compact(items)}) {
    auto back = kit::read_json_text<std::vector<RecentFileItem>>(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, items) << text;
  }
  EXPECT_EQ(kit::to_json_compact(std::vector<RecentFileItem>{}), "[]");
}

TEST(RecentFileItem, WrittenBackAsRead) {
  struct Case {
    std::string extra;
    std::string written;
  };
  // The two flags are written even when false, unlike the empty strings and lists.
  const std::string flags = R"(,"isMilestone":false,"pinned":false)";
  // Null for driveName or byteLength reads as absent, and Id or drive_id are unknown keys because
  // names match exactly. An empty source or semanticOperations is kept since it was given, but
  // empty parentIds, tags, note and reasonLabel vanish on writing.
  const Case cases[] = {
      {"", flags},
      {R"(,"driveName":null,"byteLength":null,"Id":"x","drive_id":"y")", flags},
      {R"(,"source":"")", R"(,"source":"")" + flags},
      {R"(,"semanticOperations":[],"parentIds":[],"tags":[],"note":"","reasonLabel":"")",
       R"(,"semanticOperations":[])" + flags},
      {R"(,"byteLength":18446744073709551615)", R"(,"isMilestone":false,"pinned":false,"byteLength":18446744073709551615)"},
      // The version's detail sentence, beside its reason (an item stored before it had
      // one reads as above, without it).
      {R"(,"pinned":true,"riskDetail":"작업 파일을 버전(v_1)으로 복구했어요.")",
       R"(,"riskDetail":"작업 파일을 버전(v_1)으로 복구했어요.","isMilestone":false,"pinned":true)"},
  };
  for (const auto& c : cases) {
    auto item = kit::read_json_text<RecentFileItem>("{" + kRequired + c.extra + "}");
    ASSERT_TRUE(item.ok()) << c.extra << " -> " << item.error();
    EXPECT_EQ(kit::to_json_compact(*item), "{" + kRequired + c.written + "}") << c.extra;
  }
}

TEST(RecentFileItem, ReadFailuresNameTheKey) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Null is refused for note, tags and reasonLabel, which are not optional in the record. A
  // negative time is a wrong value, a fraction a wrong type. In the last case two good items come
  // first, and the third still fails the whole list.
  const Case cases[] = {
      {R"([{"id":"e","driveId":"d","fileName":"f","reason":"r"}])", "missing field `timestampMs`"},
      {R"([{"id":"e","reason":"r","timestampMs":1}])", "missing field `driveId`"},
      {R"([{"id":"e","drive_id":"d","fileName":"f","reason":"r","timestampMs":1}])", "missing field `driveId`"},
      {"[{" + kRequired + R"(,"note":null}])", "invalid type: null"},
      {"[{" + kRequired + R"(,"tags":null}])", "invalid type: null"},
      {"[{" + kRequired + R"(,"reasonLabel":null}])", "invalid type: null"},
      {R"([{"id":"e","driveId":"d","fileName":"f","reason":"r","timestampMs":-1}])", "invalid value"},
      {R"([{"id":"e","driveId":"d","fileName":"f","reason":"r","timestampMs":1.5}])", "invalid type"},
      {"[{" + kRequired + R"(,"byteLength":"1"}])", "invalid type: string"},
      {"[{" + kRequired + R"(,"tags":[],"tags":[]}])", "duplicate field `tags`"},
      {"[{" + kRequired + "},{" + kRequired + R"(},{"id":"e","driveId":"d","fileName":"f","timestampMs":1}])",
       "missing field `reason`"},
  };
  for (const auto& c : cases) {
    auto items = kit::read_json_text<std::vector<RecentFileItem>>(c.text);
    ASSERT_FALSE(items.ok()) << c.text;
    EXPECT_EQ(items.error().rfind(c.message, 0), 0u) << c.text << " -> " << items.error();
  }
}

TEST(RecentFileItem, IndexLoadLimits) {
  RecentFileItem it = full_item();
  it.id = std::string(9000, 'i');
  it.file_name = std::string(262145, 'f');
  it.reason = std::string(127, 'r') + "é";  // 129 bytes: the last character straddles 128
  // A string of nothing but spaces becomes absent, while the spaces around " local " below are
  // kept.
  it.drive_name = std::string(600, ' ');
  it.source = " local ";
  it.semantic_operations = SemanticOperations{};
  it.parent_ids.assign(200, " ");
  // Both limits apply: the list goes from 200 entries to 128, and this entry from 9000 bytes to
  // 8192. Blank entries stay and count.
  it.parent_ids[0] = std::string(9000, 'p');
  // Each member is limited by itself: 65 bytes become 64, and the lone tab becomes absent without
  // dropping the whole storage.
  it.storage = RecentItemStorage{std::string(65, 't'), "\t", std::nullopt};
  // Neither the note nor the tags are cut here, so both sizes must come through unchanged.
  it.note = std::string(70000, 'n');
  it.tags.assign(300, "t");

  kit::apply_load_limits(it);

  EXPECT_EQ(it.id.size(), 8192u);
  EXPECT_EQ(it.file_name.size(), 262144u);
  EXPECT_EQ(it.reason, std::string(127, 'r'));
  EXPECT_FALSE(it.drive_name.has_value());
  EXPECT_EQ(it.source, " local ");
  EXPECT_FALSE(it.semantic_operations.has_value());
  ASSERT_EQ(it.parent_ids.size(), 128u);
  EXPECT_EQ(it.parent_ids[0].size(), 8192u);
  EXPECT_EQ(it.parent_ids[1], " ");
  EXPECT_EQ(it.storage, (RecentItemStorage{std::string(64, 't'), std::nullopt, std::nullopt}));
  EXPECT_EQ(it.note.size(), 70000u);
  EXPECT_EQ(it.tags.size(), 300u);
  EXPECT_EQ(it.manifest_id, std::string(64, 'f'));
}

}  // namespace
}  // namespace kelvo::history
