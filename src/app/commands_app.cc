// Commands of start-up and dispatch that need no body of another subsystem.
#include "core/command_binding.h"
#include "app/command_registry.h"
#include "settings/app_preferences.h"
#include "base/utf8.h"

namespace kelvo {

namespace {

std::string greet(std::string name) {
  return "안녕하세요, " + truncate_utf8_to(name, 256) + "! KELVO에서 인사드려요.";
}

bool is_macos() { return false; }

}  // namespace

void register_app_commands(CommandTable& table) {
  table.add("greet", bind_command<&greet>({"name"}));
  table.add("is_macos", bind_command<&is_macos>());
}

}  // namespace kelvo
