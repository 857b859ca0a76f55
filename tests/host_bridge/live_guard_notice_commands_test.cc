// The Live Guard migration notice's commands, through the program's command table.
#include "host_bridge/commands/live_guard_notice_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/commands_fixture.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

// Runs the notice's two commands by name and checks both the reply and what is left on disk, with
// the flag file under root_ as the shared state. Each test puts something in the flag file's
// place, sends a command through the fixture, then looks at the path again. Acknowledging rewrites
// a pending notice as settled, leaves a settled one byte for byte, and answers with an error code
// when the content can't be read. The question command answers false with or without a pending
// flag stored.
class LiveGuardNoticeTest : public testing::CommandsTest {
 protected:
  std::filesystem::path flag_file() const { return root_.path() / kLiveGuardWipedFlagRel; }
};

TEST_F(LiveGuardNoticeTest, TheAcknowledgementTable) {
  struct Case {
    std::optional<std::string> stored;  // none: no file
    std::optional<std::string> error;   // none: success
    std::optional<std::string> after;   // the file afterwards; none: unchanged
  };
  // The form a rewrite takes: two-space indent, a fixed key order and no newline at the end. The
  // shuffled object with its extra key and the positional array [2,-5,true] both end as these
  // bytes, so the unknown key is dropped.
  const std::string pretty_cleared = "{\n  \"v\": 2,\n  \"wiped_at_ms\": -5,\n  \"user_notice_pending\": false\n}";
  // A missing or false user_notice_pending means nothing to acknowledge, which is a success
  // without a write. The last three rows fail for text after the value, a missing wiped_at_ms and
  // a repeated v.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {R"({"user_notice_pending":true,"wiped_at_ms":-5,"v":2,"extra":[1]})", std::nullopt, pretty_cleared},
      {R"([2,-5,true])", std::nullopt, pretty_cleared},
      {R"({"v":2,"wiped_at_ms":-5})", std::nullopt, std::nullopt},
      {R"({"v":2,"wiped_at_ms":-5,"user_notice_pending":false})", std::nullopt, std::nullopt},
      {R"({"v":2,"wiped_at_ms":-5,"user_notice_pending":true} x)", "invalid_json", std::nullopt},
      {R"({"v":2,"user_notice_pending":true})", "invalid_json", std::nullopt},
      {R"({"v":2,"v":3,"wiped_at_ms":1,"user_notice_pending":true})", "invalid_json", std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Clears the previous row's file, so the row with no stored text really runs without one.
    std::filesystem::remove(flag_file());
    if (c.stored) testing::put(flag_file(), *c.stored);
    ::testing::internal::CaptureStderr();
    CommandReply reply = call("ack_live_guard_v2_migration_notice", nlohmann::json::object());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.error) {
      EXPECT_FALSE(reply.ok) << i;
      // The reply is JSON text, so an error code arrives as a quoted string and has to be parsed
      // before it is compared.
      EXPECT_EQ(nlohmann::json::parse(reply.json), *c.error) << i;
      EXPECT_NE(err.find("read_json parse error ("), std::string::npos) << i << err;
    } else {
      EXPECT_TRUE(reply.ok) << i << " " << reply.json;
      EXPECT_EQ(reply.json, "null") << i;
    }
    if (!c.stored) {
      EXPECT_FALSE(std::filesystem::exists(flag_file())) << i;
    } else {
      // A refused file must come back exactly as it was stored, so refused rows leave c.after
      // empty too.
      EXPECT_EQ(testing::slurp(flag_file()), c.after ? *c.after : *c.stored) << i;
    }
  }
}

TEST_F(LiveGuardNoticeTest, AFileOverTheReadersCapIsRefusedAndKept) {
  testing::put(flag_file(), R"({"v":2,"wiped_at_ms":1,"user_notice_pending":true})");
  // One byte over 64 MiB, 67108865 in all. The zero bytes after the object are not valid JSON
  // either, so file_too_large rather than invalid_json shows that the size decides first.
  std::filesystem::resize_file(flag_file(), (64ull << 20) + 1);  // sparse: nothing written
  CommandReply reply = call("ack_live_guard_v2_migration_notice", nlohmann::json::object());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(nlohmann::json::parse(reply.json), "file_too_large");
  EXPECT_EQ(std::filesystem::file_size(flag_file()), (64ull << 20) + 1);
}

TEST_F(LiveGuardNoticeTest, AFolderOrALinkInTheFilesPlaceIsLeftAlone) {
  // Also makes the parent folders, which the link created further down needs.
  std::filesystem::create_directories(flag_file());
  EXPECT_TRUE(call("ack_live_guard_v2_migration_notice", nlohmann::json::object()).ok);
  std::filesystem::remove(flag_file());
  const auto target = root_.path() / "elsewhere.json";
  testing::put(target, R"({"v":2,"wiped_at_ms":1,"user_notice_pending":true})");
  // The target holds a valid pending notice, so following the link would rewrite it. Its unchanged
  // text shows that the link was not followed for writing.
  std::filesystem::create_symlink(target, flag_file());
  EXPECT_TRUE(call("ack_live_guard_v2_migration_notice", nlohmann::json::object()).ok);
  EXPECT_EQ(testing::slurp(target), R"({"v":2,"wiped_at_ms":1,"user_notice_pending":true})");
}

TEST_F(LiveGuardNoticeTest, TheQuestionIsAlwaysNo) {
  EXPECT_EQ(ok("get_live_guard_v2_migration_notice", nlohmann::json::object()), false);
  testing::put(flag_file(), R"({"v":2,"wiped_at_ms":1,"user_notice_pending":true})");
  EXPECT_EQ(ok("get_live_guard_v2_migration_notice", nlohmann::json::object()), false);
}

}  // namespace
}  // namespace kelvo
