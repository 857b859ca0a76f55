// The project commands through the real dispatcher on a real data root: replies,
// the file they leave, argument rejections and the broken I/O lock.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/commands_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Tests drive the commands through send() and look at the disk through file() and slurp(), so a
// reply can be compared with what was really stored. The root and the command state come from the
// base fixture.
class ProjectCommands : public testing::CommandsTest {
 protected:
  // One call with its arguments as JSON text.
  CommandReply send(const std::string& name, const std::string& args_json) {
    // Parsing throws on malformed text, so a slip in a literal ends the test instead of being sent
    // as a bad argument.
    return call(name, nlohmann::json::parse(args_json));
  }

  // Spelled out rather than taken from the code under test, so moving the stored file makes these
  // tests fail.
  fs::path file() const { return root_.path() / "Metadata" / "Projects" / "projects.json"; }
  // A missing file also gives an empty string here, so absence has to be checked with fs::exists.
  std::string slurp() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// A refusal is nothing but the code as a JSON string: for path_not_found the reply is that word
// inside double quotes. Comparing the whole text also catches added detail.
void expect_rejected(const CommandReply& r, const std::string& code) {
  EXPECT_FALSE(r.ok) << r.json;
  EXPECT_EQ(r.json, nlohmann::json(code).dump());
}

TEST_F(ProjectCommands, CreateListUpdateDelete) {
  auto empty = send("list_projects", "{}");
  ASSERT_TRUE(empty.ok) << empty.json;
  EXPECT_EQ(empty.json, "[]");
  // Listing alone has created the file on a fresh root: two-space indent, an empty array and no
  // final newline.
  EXPECT_EQ(slurp(), "{\n  \"v\": 1,\n  \"projects\": []\n}");

  // A drive that no registry knows is accepted.
  auto made = send("create_project",
                     R"({"project":{"name":" Poster ","driveId":"drive_nowhere","rootPrefix":"  \\Design\\\\Final\\  ","orgId":"org1","other":1}})");
  ASSERT_TRUE(made.ok) << made.json;
  auto p = nlohmann::json::parse(made.json);
  const std::string id = p["id"];
  // The time comes from the clock, so it is read from the reply and the expected text is built
  // around it.
  const uint64_t t = p["createdAtMs"];
  EXPECT_EQ(made.json, R"({"id":")" + id + R"(","name":"Poster","driveId":"drive_nowhere","rootPrefix":"Design/Final/",)"
                       R"("status":"active","orgId":"org1","createdAtMs":)" + std::to_string(t) +
                       R"(,"updatedAtMs":)" + std::to_string(t) + "}");
  // The id is built from the creation time. The list was empty, so no taken id could push the
  // number higher.
  EXPECT_EQ(id, "project_" + std::to_string(t));

  auto listed = send("list_projects", "{}");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.json, "[" + made.json + "]");

  // Leaving out rootPrefix and orgId clears them.
  auto updated = send("update_project", R"({"id":" )" + id + R"( ","project":{"name":"Poster 2","driveId":"d2"}})");
  ASSERT_TRUE(updated.ok) << updated.json;
  auto u = nlohmann::json::parse(updated.json);
  // The id was sent with a space on each side, so it must be trimmed before the lookup.
  EXPECT_EQ(u["id"], id);
  EXPECT_EQ(u["name"], "Poster 2");
  EXPECT_TRUE(u["rootPrefix"].is_null());
  EXPECT_TRUE(u["orgId"].is_null());
  EXPECT_EQ(u["createdAtMs"], t);
  // Both calls can fall in the same millisecond, so equal times are allowed.
  EXPECT_GE(u["updatedAtMs"].get<uint64_t>(), t);

  auto deleted = send("delete_project", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(deleted.json, "null");
  EXPECT_EQ(send("list_projects", "{}").json, "[]");
}

TEST_F(ProjectCommands, RefusalsLeaveTheFileAsItWas) {
  // No file: update and delete do not create one.
  expect_rejected(send("update_project", R"({"id":"p","project":{"name":"n","driveId":"d"}})"), "path_not_found");
  expect_rejected(send("delete_project", R"({"id":"p"})"), "path_not_found");
  // There is still no file, yet the answer is invalid_input: a blank id is refused before the file
  // is looked for.
  expect_rejected(send("update_project", R"({"id":"  ","project":{"name":"n","driveId":"d"}})"), "invalid_input");
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(send("create_project", R"({"project":{"name":"n","driveId":"d"}})").ok);
  const std::string before = slurp();
  const std::string id = nlohmann::json::parse(send("list_projects", "{}").json)[0]["id"];
  struct Case {
    const char* name;
    std::string args;
    const char* code;
  };
  // The pairing of codes shows the order of checks. A blank name with an unknown id gives
  // project_not_found, and the same blank name with the stored id gives invalid_input, so the
  // record is looked up before the fields are checked. The ideographic space U+3000 counts as
  // blank.
  const Case cases[] = {
      {"create_project", R"({"project":{"name":"   ","driveId":"d"}})", "invalid_input"},
      {"create_project", R"({"project":{"name":"n","driveId":"\u3000"}})", "invalid_input"},
      {"update_project", R"({"id":"nobody","project":{"name":" ","driveId":"d"}})", "project_not_found"},
      {"update_project", R"({"id":")" + id + R"(","project":{"name":" ","driveId":"d"}})", "invalid_input"},
      {"update_project", R"({"id":"PROJECT_1","project":{"name":"n","driveId":"d"}})", "project_not_found"},
      {"delete_project", R"({"id":"nobody"})", "project_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    expect_rejected(send(c.name, c.args), c.code);
  }
  // Comparing bytes would also reveal a rewrite that changed only updatedAtMs.
  EXPECT_EQ(slurp(), before);

  // Undecodable arguments never reach a body.
  for (const auto& [name, args] : std::vector<std::pair<const char*, std::string>>{
           {"create_project", R"({})"},
           {"create_project", R"({"project":{"name":"n"}})"},
           {"create_project", R"({"project":{"name":5,"driveId":"d"}})"},
           {"create_project", R"({"project":{"name":"n","driveId":"d","orgId":7}})"},
           {"update_project", R"({"project":{"name":"n","driveId":"d"}})"},
           {"update_project", R"({"id":3,"project":{"name":"n","driveId":"d"}})"},
           {"delete_project", R"({})"},
       }) {
    auto r = send(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args;
    // These replies carry a message instead of a bare code, so only its fixed opening is matched.
    EXPECT_NE(r.json.find("invalid args `"), std::string::npos) << r.json;
  }
  EXPECT_EQ(slurp(), before);

  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // next command reads them.
  std::ofstream(file(), std::ios::binary) << "{broken";
  expect_rejected(send("list_projects", "{}"), "invalid_json");
}

// Names and paths are capped as the drive records' are, and hold no control
// character; the prefix is a path inside the drive. Nothing is stored on a refusal,
// and a missing file is not created by one.
TEST_F(ProjectCommands, OverlongTextsControlCharactersAndEscapingPrefixesAreRefused) {
  const std::string name_at_cap(512, 'n');
  const std::string prefix_at_cap(8192, 'p');
  struct Case {
    // Kept as a JSON value rather than text, so raw NUL bytes and very long strings need no
    // escaping by hand.
    nlohmann::json project;
    const char* code;
  };
  // Strings with a NUL are given an explicit length, since a plain literal would end at that byte.
  // A prefix has two codes: too long is invalid_input, while a control character or a climb out of
  // the drive is invalid_path. In a\..\..\b the backslashes separate parts: the first .. cancels a
  // and the second leaves the root.
  const std::vector<Case> cases = {
      {{{"name", std::string(513, 'n')}, {"driveId", "d"}}, "invalid_input"},
      {{{"name", std::string(10 << 20, 'n')}, {"driveId", "d"}}, "invalid_input"},
      {{{"name", "n"}, {"driveId", std::string(8193, 'd')}}, "invalid_input"},
      {{{"name", "n"}, {"driveId", "d"}, {"rootPrefix", std::string(8193, 'p')}}, "invalid_input"},
      {{{"name", "n"}, {"driveId", "d"}, {"orgId", std::string(8193, 'o')}}, "invalid_input"},
      {{{"name", std::string("a\0b", 3)}, {"driveId", "d"}}, "invalid_input"},
      {{{"name", "a\u009bb"}, {"driveId", "d"}}, "invalid_input"},
      {{{"name", "n"}, {"driveId", std::string("d\0", 2)}}, "invalid_input"},
      {{{"name", "n"}, {"driveId", "d"}, {"orgId", "o\x01"}}, "invalid_input"},
      {{{"name", "n"}, {"driveId", "d"}, {"rootPrefix", std::string("..\0", 3)}}, "invalid_path"},
      {{{"name", "n"}, {"driveId", "d"}, {"rootPrefix", std::string("a\0b", 3)}}, "invalid_path"},
      {{{"name", "n"}, {"driveId", "d"}, {"rootPrefix", "Design/\x7f"}}, "invalid_path"},
      {{{"name", "n"}, {"driveId", "d"}, {"rootPrefix", "../outside"}}, "invalid_path"},
      {{{"name", "n"}, {"driveId", "d"}, {"rootPrefix", "a\\..\\..\\b"}}, "invalid_path"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 80 characters because one case holds a 10 MiB name.
    SCOPED_TRACE(c.project.dump().substr(0, 80));
    expect_rejected(call("create_project", {{"project", c.project}}), c.code);
  }
  EXPECT_FALSE(fs::exists(file()));

  // All four fields sit exactly at their caps and must pass together, one byte below the refused
  // lengths.
  auto made = call("create_project", {{"project", {{"name", name_at_cap}, {"driveId", std::string(8192, 'd')},
                                                   {"rootPrefix", prefix_at_cap}, {"orgId", std::string(8192, 'o')}}}});
  ASSERT_TRUE(made.ok) << made.json.substr(0, 80);
  const std::string id = nlohmann::json::parse(made.json)["id"];
  const std::string before = slurp();
  // The same cases run against a stored id, because an unknown one would answer project_not_found
  // before the fields were checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project.dump().substr(0, 80));
    expect_rejected(call("update_project", {{"id", id}, {"project", c.project}}), c.code);
  }
  EXPECT_EQ(slurp(), before);
  // The texts at their caps add up to 512 + 3 * 8192 = 25088 bytes, so the file stays well below
  // 64 KiB.
  EXPECT_LT(before.size(), 64u * 1024);
}

TEST_F(ProjectCommands, ABrokenLockAnswersIoErrorAndWritesNothing) {
  // Broken before the first command, so even listing, which otherwise creates the file, has to
  // stop at the lock.
  env_.state->io_lock->mark_broken();
  expect_rejected(send("list_projects", "{}"), "io_error");
  expect_rejected(send("create_project", R"({"project":{"name":"n","driveId":"d"}})"), "io_error");
  // Without a file this would be path_not_found, so io_error shows that the lock is tried before
  // the file is looked for.
  expect_rejected(send("update_project", R"({"id":"p","project":{"name":"n","driveId":"d"}})"), "io_error");
  expect_rejected(send("delete_project", R"({"id":"p"})"), "io_error");
  EXPECT_FALSE(fs::exists(file()));
  // Not even the folder may be made before the lock is held.
  EXPECT_FALSE(fs::exists(file().parent_path()));
}

}  // namespace
}  // namespace kelvo
