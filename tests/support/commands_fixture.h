// A fixture for command tests: the program's full command table, an application state
// on a temporary data root (default services with the WebDAV client installed; tests
// replace members such as the mount table), and calls made through the real
// dispatcher. Its member functions are compiled once, in commands_fixture.cc.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "base/json.h"

#include "app/command_registry.h"
#include "support/temp_folder.h"
#include "webdav/webdav_drive_client.h"

namespace kelvo::testing {

class CommandsTest : public ::testing::Test {
 protected:
  // The state on root_ with the default services and the WebDAV drive client; tasks of
  // asynchronous commands run on threads of their own.
  CommandsTest();
  ~CommandsTest() override;

  // One call, waited for; the command must exist.
  CommandReply call(const std::string& name, nlohmann::json args);
  // The reply of a call that must succeed (null JSON when it did not).
  nlohmann::json ok(const std::string& name, nlohmann::json args);
  // The rejection text of a call that must fail.
  std::string rejected(const std::string& name, nlohmann::json args);

  TempFolder root_;
  CommandTable table_;
  CommandEnv env_;
};

}  // namespace kelvo::testing
