// The project commands through the real dispatcher on a real data root: replies,
// the file they leave, argument rejections and the broken I/O lock.
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "app/command_registry.h"
#include "core/command_table.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

struct Dispatcher {
  CommandTable table = make_command_table();
  CommandEnv env;
  testing::TempFolder root;

  Dispatcher() {
    env.state = std::make_shared<AppState>();
    env.state->root = root.path();
    env.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }

  CommandReply call(const std::string& name, const std::string& args_json) {
    auto replied = std::make_shared<std::promise<CommandReply>>();
    auto answer = replied->get_future();
    Invocation inv{name, nlohmann::json::parse(args_json),
                   [replied](CommandReply r) { replied->set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(table, env, std::move(inv))) << name;
    return answer.get();
  }

  fs::path file() const { return root.path() / "Metadata" / "Projects" / "projects.json"; }
  std::string slurp() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

void expect_rejected(const CommandReply& r, const std::string& code) {
  EXPECT_FALSE(r.ok) << r.json;
  EXPECT_EQ(r.json, nlohmann::json(code).dump());
}

TEST(ProjectCommands, CreateListUpdateDelete) {
  Dispatcher d;
  auto empty = d.call("list_projects", "{}");
  ASSERT_TRUE(empty.ok) << empty.json;
  EXPECT_EQ(empty.json, "[]");
  EXPECT_EQ(d.slurp(), "{\n  \"v\": 1,\n  \"projects\": []\n}");

  // A drive that no registry knows is accepted.
  auto made = d.call("create_project",
                     R"({"project":{"name":" Poster ","driveId":"drive_nowhere","rootPrefix":"  \\Design\\\\Final\\  ","orgId":"org1","other":1}})");
  ASSERT_TRUE(made.ok) << made.json;
  auto p = nlohmann::json::parse(made.json);
  const std::string id = p["id"];
  const uint64_t t = p["createdAtMs"];
  EXPECT_EQ(made.json, R"({"id":")" + id + R"(","name":"Poster","driveId":"drive_nowhere","rootPrefix":"Design/Final/",)"
                       R"("status":"active","orgId":"org1","createdAtMs":)" + std::to_string(t) +
                       R"(,"updatedAtMs":)" + std::to_string(t) + "}");
  EXPECT_EQ(id, "project_" + std::to_string(t));

  auto listed = d.call("list_projects", "{}");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.json, "[" + made.json + "]");

  // Leaving out rootPrefix and orgId clears them.
  auto updated = d.call("update_project", R"({"id":" )" + id + R"( ","project":{"name":"Poster 2","driveId":"d2"}})");
  ASSERT_TRUE(updated.ok) << updated.json;
  auto u = nlohmann::json::parse(updated.json);
  EXPECT_EQ(u["id"], id);
  EXPECT_EQ(u["name"], "Poster 2");
  EXPECT_TRUE(u["rootPrefix"].is_null());
  EXPECT_TRUE(u["orgId"].is_null());
  EXPECT_EQ(u["createdAtMs"], t);
  EXPECT_GE(u["updatedAtMs"].get<uint64_t>(), t);

  auto deleted = d.call("delete_project", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(deleted.json, "null");
  EXPECT_EQ(d.call("list_projects", "{}").json, "[]");
}

TEST(ProjectCommands, RefusalsLeaveTheFileAsItWas) {
  Dispatcher d;
  // No file: update and delete do not create one.
  expect_rejected(d.call("update_project", R"({"id":"p","project":{"name":"n","driveId":"d"}})"), "path_not_found");
  expect_rejected(d.call("delete_project", R"({"id":"p"})"), "path_not_found");
  expect_rejected(d.call("update_project", R"({"id":"  ","project":{"name":"n","driveId":"d"}})"), "invalid_input");
  EXPECT_FALSE(fs::exists(d.file()));

  ASSERT_TRUE(d.call("create_project", R"({"project":{"name":"n","driveId":"d"}})").ok);
  const std::string before = d.slurp();
  const std::string id = nlohmann::json::parse(d.call("list_projects", "{}").json)[0]["id"];
  struct Case {
    const char* name;
    std::string args;
    const char* code;
  };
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
    expect_rejected(d.call(c.name, c.args), c.code);
  }
  EXPECT_EQ(d.slurp(), before);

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
    auto r = d.call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args;
    EXPECT_NE(r.json.find("invalid args `"), std::string::npos) << r.json;
  }
  EXPECT_EQ(d.slurp(), before);

  std::ofstream(d.file(), std::ios::binary) << "{broken";
  expect_rejected(d.call("list_projects", "{}"), "invalid_json");
}

TEST(ProjectCommands, ABrokenLockAnswersIoErrorAndWritesNothing) {
  Dispatcher d;
  d.env.state->io_lock->mark_broken();
  expect_rejected(d.call("list_projects", "{}"), "io_error");
  expect_rejected(d.call("create_project", R"({"project":{"name":"n","driveId":"d"}})"), "io_error");
  expect_rejected(d.call("update_project", R"({"id":"p","project":{"name":"n","driveId":"d"}})"), "io_error");
  expect_rejected(d.call("delete_project", R"({"id":"p"})"), "io_error");
  EXPECT_FALSE(fs::exists(d.file()));
  EXPECT_FALSE(fs::exists(d.file().parent_path()));
}

}  // namespace
}  // namespace kelvo
