// A fixture for command tests: the program's full command table, an application state
// on a temporary data root (default services with the WebDAV client installed; tests
// replace members such as the mount table), and calls made through the real
// dispatcher.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "support/temp_folder.h"
#include "webdav/webdav_drive_client.h"

namespace kelvo::testing {

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    env_.state = make_app_state(root_.path());
    webdav::provide_webdav_drive_client(*env_.state->services);
    env_.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }

  // One call, waited for; the command must exist.
  CommandReply call(const std::string& name, nlohmann::json args) {
    auto replied = std::make_shared<std::promise<CommandReply>>();
    auto answer = replied->get_future();
    Invocation inv{name, std::move(args), [replied](CommandReply r) { replied->set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(table_, env_, std::move(inv))) << name;
    return answer.get();
  }
  // The reply of a call that must succeed (null JSON when it did not).
  nlohmann::json ok(const std::string& name, nlohmann::json args) {
    CommandReply r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return r.ok ? nlohmann::json::parse(r.json) : nlohmann::json();
  }
  // The rejection text of a call that must fail.
  std::string rejected(const std::string& name, nlohmann::json args) {
    CommandReply r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << ": " << r.json;
    return nlohmann::json::parse(r.json).get<std::string>();
  }

  TempFolder root_;
  CommandTable table_ = make_command_table();
  CommandEnv env_;
};

}  // namespace kelvo::testing
