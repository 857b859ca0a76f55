// The drive records' JSON forms: the exact bytes of both encodings and the reader's
// acceptance rules.
#include "drives/drive_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// The name mixes Hangul with quotation marks, so the exact-bytes test covers both text written as
// plain UTF-8 and escaped quotes. Optional members not set here must appear as null.
Drive local_drive() {
  Drive d;
  d.id = "drive_local_1700000000000";
  d.name = "작업 \"폴더\"";
  d.type = "local";
  d.status = "online";
  d.local_mount_path = "/home/me/Work";
  d.backend_read_only = false;
  d.mounted = true;
  d.created_at_ms = 1700000000000;
  d.updated_at_ms = 1700000000500;
  return d;
}

// The counterpart of local_drive: it fills the server members and leaves mounted and
// backend_read_only unset, which must be written as null and not as false. Its override sets four
// of six members, so set and null ones appear side by side.
Drive webdav_drive() {
  Drive d;
  d.id = "drive_webdav_1700000001000";
  d.name = "NAS";
  d.type = "webdav";
  d.status = "offline";
  d.server_url = "https://dav.example.com/remote.php";
  d.username = "me";
  d.mount_point = "kelvo_history";
  d.webdav_usage = "cloud_history";
  d.created_at_ms = 1700000001000;
  d.updated_at_ms = 1700000001000;
  DeltaDriveOverride o;
  o.remote_upload_enabled = true;
  o.min_file_bytes = 1048576;
  o.extension_allowlist = std::vector<std::string>{"psd"};
  o.chunking_mode = "fastcdc";
  d.delta_override = o;
  return d;
}

TEST(DriveRecords, FileFormIsExactPrettyBytes) {
  DrivesFile file{1, {local_drive(), webdav_drive()}};
  // Indentation and line breaks inside the raw string are part of the expected bytes, and there is
  // no newline after the last brace. Reformatting this literal breaks the test.
  const std::string expected = R"({
  "v": 1,
  "drives": [
    {
      "id": "drive_local_1700000000000",
      "name": "작업 \"폴더\"",
      "type": "local",
      "status": "online",
      "serverUrl": null,
      "username": null,
      "mountPoint": null,
      "localMountPath": "/home/me/Work",
      "localBookmark": null,
      "systemMountPath": null,
      "webdavUsage": null,
      "backendReadOnly": false,
      "mounted": true,
      "createdAtMs": 1700000000000,
      "updatedAtMs": 1700000000500,
      "deltaOverride": null
    },
    {
      "id": "drive_webdav_1700000001000",
      "name": "NAS",
      "type": "webdav",
      "status": "offline",
      "serverUrl": "https://dav.example.com/remote.php",
      "username": "me",
      "mountPoint": "kelvo_history",
      "localMountPath": null,
      "localBookmark": null,
      "systemMountPath": null,
      "webdavUsage": "cloud_history",
      "backendReadOnly": null,
      "mounted": null,
      "createdAtMs": 1700000001000,
      "updatedAtMs": 1700000001000,
      "deltaOverride": {
        "remoteUploadEnabled": true,
        "localHistoryEnabled": null,
        "minFileBytes": 1048576,
        "extensionAllowlist": [
          "psd"
        ],
        "fullSnapshotEveryNVersions": null,
        "chunkingMode": "fastcdc"
      }
    }
  ]
})";
  std::string text = drives_file_to_pretty_json(file);
  EXPECT_EQ(text, expected);
  // Reading the text back must give an equal value, so an unset optional has to survive as unset
  // after being written as null.
  auto back = parse_drives_file(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, file);
}

TEST(DriveRecords, EmptyRegistryIs28Bytes) {
  std::string text = drives_file_to_pretty_json(DrivesFile{});
  EXPECT_EQ(text, "{\n  \"v\": 1,\n  \"drives\": []\n}");
  // Line by line with their newlines: 2 for the opening brace, 10 for "v", 15 for "drives", and 1
  // for the closing brace, 28 in all. The empty array stays on one line.
  EXPECT_EQ(text.size(), 28u);
}

TEST(DriveRecords, CompactFormHasAllSixteenKeysAndNoWhitespace) {
  Drive d;
  d.id = "drive_s3_1";
  d.name = "n";
  d.type = "s3";
  d.status = "offline";
  // Unset optionals are written as null instead of being left out, and the two times as 0, so the
  // set of keys is the same for each drive. The order of the keys is checked as well.
  EXPECT_EQ(drive_to_json(d),
            R"({"id":"drive_s3_1","name":"n","type":"s3","status":"offline","serverUrl":null,)"
            R"("username":null,"mountPoint":null,"localMountPath":null,"localBookmark":null,)"
            R"("systemMountPath":null,"webdavUsage":null,"backendReadOnly":null,"mounted":null,)"
            R"("createdAtMs":0,"updatedAtMs":0,"deltaOverride":null})");
}

TEST(DriveRecords, SerializeFieldsLetsFurtherMembersFollow) {
  Drive d = local_drive();
  std::string out;
  kit::JsonWriter w(out, kit::JsonStyle::compact);
  w.begin_object();
  // Writes the members but not the braces: the caller opens and closes the object, which is what
  // lets it add members of its own before the end.
  drive_serialize_fields(w, d);
  w.key("finderSidebarRemoved");
  w.null();
  w.end_object();
  std::string plain = drive_to_json(d);
  // The expected text is the plain form without its closing brace, then the extra member and a new
  // brace, so the shared part has to match byte for byte.
  EXPECT_EQ(out, plain.substr(0, plain.size() - 1) + ",\"finderSidebarRemoved\":null}");
}

TEST(DriveRecords, AllNullOverrideStaysAnObject) {
  auto read = parse_drives_file(
      R"({"v":1,"drives":[{"id":"a","name":"b","type":"local","status":"online","createdAtMs":1,)"
      R"("updatedAtMs":2,"deltaOverride":{"remoteUploadEnabled":null,"localHistoryEnabled":null,)"
      R"("minFileBytes":null,"extensionAllowlist":null,"fullSnapshotEveryNVersions":null,"chunkingMode":null}}]})");
  ASSERT_TRUE(read.ok()) << read.error();
  // An override whose six members are all null is not the same as no override. Reading it as
  // absent would turn it into "deltaOverride":null on the next write.
  ASSERT_TRUE(read->drives[0].delta_override.has_value());
  EXPECT_NE(drive_to_json(read->drives[0]).find(
                R"("deltaOverride":{"remoteUploadEnabled":null,"localHistoryEnabled":null,"minFileBytes":null,)"
                R"("extensionAllowlist":null,"fullSnapshotEveryNVersions":null,"chunkingMode":null})"),
            std::string::npos);
}

// A drive object with the required members; `extra` goes after them.
std::string drive_json(const std::string& extra = "") {
  // The object is left open until `extra` is added, so a non-empty `extra` must begin with its own
  // comma. It may repeat a member already present, as the "id twice" case does.
  return R"({"id":"drive_local_1","name":"N","type":"local","status":"online","createdAtMs":5,"updatedAtMs":6)" +
         extra + "}";
}
// The text is placed between the brackets unchecked, so callers can pass several drives joined by
// commas, or a value that is not a drive at all.
std::string file_json(const std::string& drives) { return R"({"v":1,"drives":[)" + drives + "]}"; }

// When parses is false, message_part must occur somewhere in the error; it is not looked at when
// the text parses.
struct ReadCase {
  const char* label;
  std::string text;
  bool parses;
  const char* message_part = "";
};

TEST(DriveRecords, ReadingRules) {
  const std::string d = drive_json();
  // Unknown keys are skipped, but a known key given twice is an error. Key case matters: "ID"
  // counts as unknown, which leaves `id` missing. Whole numbers must be written as such, so 1e3
  // fails like 1.5. For "v", 4294967296 is 2^32, one more than 32 unsigned bits hold, while 0 and
  // 7 are both read. Arrays are accepted in place of objects if they have every element in order,
  // including a final null. Values such as the type "FTP" or a repeated drive id are not judged by
  // the reader.
  const std::vector<ReadCase> cases = {
      {"plain", file_json(d), true},
      {"serverUrl null", file_json(drive_json(R"(,"serverUrl":null)")), true},
      {"no createdAtMs", file_json(d + R"(,{"id":"x","name":"N","type":"t","status":"s","updatedAtMs":1})"), false,
       "createdAtMs"},
      {"mounted as string", file_json(drive_json(R"(,"mounted":"yes")")), false},
      {"createdAtMs -1", file_json(R"({"id":"a","name":"N","type":"t","status":"s","createdAtMs":-1,"updatedAtMs":1})"),
       false},
      {"createdAtMs 1.5", file_json(R"({"id":"a","name":"N","type":"t","status":"s","createdAtMs":1.5,"updatedAtMs":1})"),
       false},
      {"createdAtMs 1e3", file_json(R"({"id":"a","name":"N","type":"t","status":"s","createdAtMs":1e3,"updatedAtMs":1})"),
       false},
      {"createdAtMs as string",
       file_json(R"({"id":"a","name":"N","type":"t","status":"s","createdAtMs":"1","updatedAtMs":1})"), false},
      {"id null", file_json(R"({"id":null,"name":"N","type":"t","status":"s","createdAtMs":1,"updatedAtMs":1})"), false},
      {"ID in capitals", file_json(R"({"ID":"a","name":"N","type":"t","status":"s","createdAtMs":1,"updatedAtMs":1})"),
       false, "missing field `id`"},
      {"id twice", file_json(drive_json(R"(,"id":"again")")), false, "duplicate"},
      {"v twice", R"({"v":1,"v":1,"drives":[]})", false, "duplicate"},
      {"extra keys", R"({"v":1,"x":{"deep":[1,2]},"drives":[)" + drive_json(R"(,"color":"red")") + "]}", true},
      {"v 0", R"({"v":0,"drives":[]})", true},
      {"v 7", R"({"v":7,"drives":[]})", true},
      {"v -1", R"({"v":-1,"drives":[]})", false},
      {"v too large", R"({"v":4294967296,"drives":[]})", false},
      {"v string", R"({"v":"1","drives":[]})", false},
      {"v null", R"({"v":null,"drives":[]})", false},
      {"no v", R"({"drives":[]})", false, "missing field `v`"},
      {"no drives", R"({"v":1})", false, "missing field `drives`"},
      {"drives object", R"({"v":1,"drives":{}})", false},
      {"drives null", R"({"v":1,"drives":null})", false},
      {"empty file", "", false},
      {"only whitespace", " \n\t\r ", false},
      {"second value", R"({"v":1,"drives":[]} {})", false},
      {"trailing text", R"({"v":1,"drives":[]}x)", false},
      {"trailing whitespace", "{\"v\":1,\"drives\":[]}\n \t", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"v\":1,\"drives\":[]}", false},
      {"trailing comma", R"({"v":1,"drives":[],})", false},
      {"top-level array", "[1, []]", true},
      {"top-level array short", "[1]", false, "struct DrivesFile with 2 elements"},
      {"drive as 16 values",
       file_json(R"(["drive_local_1","N","local","online",null,null,null,null,null,null,null,null,null,5,6,null])"),
       true},
      {"drive as 15 values",
       file_json(R"(["drive_local_1","N","local","online",null,null,null,null,null,null,null,null,null,5,6])"), false,
       "struct Drive with 16 elements"},
      {"drive not an object", file_json("1"), false, "struct Drive"},
      {"same id twice", file_json(d + "," + d), true},
      {"odd values kept", file_json(R"({"id":"","name":"","type":"FTP","status":"?","createdAtMs":0,"updatedAtMs":0,"webdavUsage":"x"})"), true},
  };
  for (const auto& c : cases) {
    auto read = parse_drives_file(c.text);
    EXPECT_EQ(read.ok(), c.parses) << c.label << ": " << (read.ok() ? "" : read.error());
    if (!read.ok()) {
      // Where a case names no message part, the empty string is found at position 0, so whatever
      // error text came back is accepted.
      EXPECT_NE(read.error().find(c.message_part), std::string::npos) << c.label << ": " << read.error();
    }
  }
}

TEST(DriveRecords, AbsentAndNullReadAlikeAndSkippedKeysAreDropped) {
  auto absent = parse_drives_file(file_json(drive_json()));
  auto null = parse_drives_file(file_json(drive_json(R"(,"serverUrl":null)")));
  auto extra = parse_drives_file(R"({"v":1,"x":true,"drives":[)" + drive_json(R"(,"color":"red")") + "]}");
  ASSERT_TRUE(absent.ok() && null.ok() && extra.ok());
  // A missing optional and an explicit null give the same value, so the reader keeps no trace of
  // which one the file had.
  EXPECT_EQ(*absent, *null);
  EXPECT_EQ(*absent, *extra);
  // Unknown keys are dropped on reading, both beside "drives" and inside a drive, so rewriting a
  // file loses them, while the absent serverUrl comes back as an explicit null.
  std::string rewritten = drives_file_to_pretty_json(*extra);
  EXPECT_NE(rewritten.find("\"serverUrl\": null"), std::string::npos);
  EXPECT_EQ(rewritten.find("color"), std::string::npos);
  EXPECT_EQ(rewritten.find("\"x\""), std::string::npos);
  // Six spaces: inside the drive object inside the drives array.
  EXPECT_NE(rewritten.find("\n      \"id\": \"drive_local_1\""), std::string::npos);

  auto array = parse_drives_file("[1, []]");
  ASSERT_TRUE(array.ok());
  // In array form the first element is "v" and the second "drives", so this equals a default
  // DrivesFile, version 1 with no drives.
  EXPECT_EQ(*array, DrivesFile{});

  std::string many;
  // The comma goes before each drive but the first. All 300 share one id, so the count below also
  // shows that repeated ids are neither merged nor dropped.
  for (int i = 0; i < 300; ++i) many += (i ? "," : "") + drive_json();
  auto big = parse_drives_file(file_json(many));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->drives.size(), 300u);
}

}  // namespace
}  // namespace kelvo
