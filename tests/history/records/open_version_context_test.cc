/*
 * Reads, writes and trims the record of an opened file, then checks how long it counts as fresh.
 * JSON text goes through the strict reader and back out through the pretty writer, while the load
 * cuts work in place on a record already in memory.
 */
#include "history/records/open_version_context.h"

#include <gtest/gtest.h>

#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"

namespace kelvo::history {
namespace {

TEST(OpenContext, RequiredKeysOnlyWriteBackAllEight) {
  auto ctx = kit::read_json_text<OpenContext>(
      R"({"later":{"x":[1]},"openedAtMs":12,"fileName":"a/b.psd","driveId":"d"})");
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(*ctx, (OpenContext{.drive_id = "d", .file_name = "a/b.psd", .opened_at_ms = 12}));
  EXPECT_EQ(kit::to_json_pretty(*ctx),
            "{\n"
            "  \"driveId\": \"d\",\n"
            "  \"fileName\": \"a/b.psd\",\n"
            "  \"openedAtMs\": 12,\n"
            "  \"openedFromVersionId\": \"\",\n"
            "  \"branchId\": \"\",\n"
            "  \"openedPath\": \"\",\n"
            "  \"ignoreInitialMaterializationWrite\": false,\n"
            "  \"stableFileId\": \"\"\n"
            "}");
  // Each field holds a value other than its default, so a field lost by the reader or the writer
  // breaks the equality below.
  const OpenContext full{"d", "f", 1, "ev_1", "take/x", "/tmp/KELVON_f", true, "sf"};
  auto back = kit::read_json_text<OpenContext>(kit::to_json_pretty(full));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(OpenContext, ReadFailures) {
  // Each text breaks one rule: a required key left out, null for an optional string, a negative
  // time, a fractional time, a repeated key.
  for (const char* text : {
           R"({"driveId":"d","fileName":"f"})",
           R"({"driveId":"d","fileName":"f","openedAtMs":1,"branchId":null})",
           R"({"driveId":"d","fileName":"f","openedAtMs":-1})",
           R"({"driveId":"d","fileName":"f","openedAtMs":1.5})",
           R"({"driveId":"d","fileName":"f","openedAtMs":1,"stableFileId":"a","stableFileId":"b"})",
       }) {
    EXPECT_FALSE(kit::read_json_text<OpenContext>(text).ok()) << text;
  }
}

TEST(OpenContext, LoadCuts) {
  OpenContext ctx;
  ctx.drive_id.assign(9000, 'd');
  ctx.file_name.assign(262150, 'f');
  ctx.opened_from_version_id.assign(8193, 'v');
  // Exactly 8192 bytes must stay whole, while the 8193 above loses one.
  ctx.branch_id.assign(8192, 'b');
  ctx.opened_path.assign(262145, 'p');
  ctx.stable_file_id.assign(255, 's');
  // The character takes three UTF-8 bytes, making 258, and the cut falls inside it.
  ctx.stable_file_id += "한";
  kit::apply_load_limits(ctx);
  EXPECT_EQ(ctx.drive_id.size(), 8192u);
  EXPECT_EQ(ctx.file_name.size(), 262144u);
  EXPECT_EQ(ctx.opened_from_version_id.size(), 8192u);
  EXPECT_EQ(ctx.branch_id.size(), 8192u);
  EXPECT_EQ(ctx.opened_path.size(), 262144u);
  EXPECT_EQ(ctx.stable_file_id, std::string(255, 's'));  // the straddling character goes whole
}

// The window is 28800000 ms, eight hours, with its last millisecond included.
TEST(OpenContext, Freshness) {
  const OpenContext ctx{.opened_at_ms = 1000};
  EXPECT_TRUE(open_context_is_fresh(ctx, 1000 + 28800000));
  EXPECT_FALSE(open_context_is_fresh(ctx, 1000 + 28800001));
  EXPECT_TRUE(open_context_is_fresh(ctx, 10));  // opened "in the future"
}

}  // namespace
}  // namespace kelvo::history
