/*
 * Sends commands through the dispatcher and blocks on a future until the reply comes, whichever
 * thread gives it; the checking helpers build on that call and parse the reply's JSON text.
 */
#include "support/commands_fixture.h"

namespace kelvo::testing {

CommandsTest::CommandsTest() : table_(make_command_table()) {
  env_.state = make_app_state(root_.path());
  webdav::provide_webdav_drive_client(*env_.state->services);
  env_.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

CommandsTest::~CommandsTest() = default;

CommandReply CommandsTest::call(const std::string& name, nlohmann::json args) {
  // Shared with the reply function, because a command's thread may still be inside set_value()
  // when get() returns here and this frame ends.
  auto replied = std::make_shared<std::promise<CommandReply>>();
  auto answer = replied->get_future();
  Invocation inv{name, std::move(args), [replied](CommandReply r) { replied->set_value(std::move(r)); }};
  EXPECT_TRUE(dispatch_command(table_, env_, std::move(inv))) << name;
  return answer.get();
}

nlohmann::json CommandsTest::ok(const std::string& name, nlohmann::json args) {
  CommandReply r = call(name, std::move(args));
  EXPECT_TRUE(r.ok) << name << ": " << r.json;
  return r.ok ? nlohmann::json::parse(r.json) : nlohmann::json();
}

std::string CommandsTest::rejected(const std::string& name, nlohmann::json args) {
  CommandReply r = call(name, std::move(args));
  EXPECT_FALSE(r.ok) << name << ": " << r.json;
  return nlohmann::json::parse(r.json).get<std::string>();
}

}  // namespace kelvo::testing
