#include "app/standalone_commands.h"

#include <memory>
#include <vector>

#include "base/utf8.h"
#include "core/command_binding.h"

namespace kelvo {
namespace {

std::string greet(std::string name) {
  return "안녕하세요, " + truncate_utf8_to(name, 256) + "! KELVO에서 인사드려요.";
}

bool is_macos() { return false; }

// Desktop facilities this platform lacks: fixed answers, no dialog.
std::vector<nlohmann::json> list_file_provider_domains() { return {}; }
std::optional<std::string> pick_macos_application_bundle(std::shared_ptr<AppHandle>) { return std::nullopt; }
std::optional<std::vector<std::string>> pick_local_folder(std::shared_ptr<AppHandle>) { return std::nullopt; }
std::optional<PickedFolder> pick_history_folder(std::shared_ptr<AppHandle>) { return std::nullopt; }

}  // namespace

void register_standalone_commands(CommandTable& table) {
  table.add("greet", bind_command<&greet>({"name"}));
  table.add("is_macos", bind_command<&is_macos>());
  table.add("list_file_provider_domains", bind_command<&list_file_provider_domains>());
  table.add("pick_macos_application_bundle", bind_command<&pick_macos_application_bundle>());
  table.add("pick_local_folder", bind_command<&pick_local_folder>());
  table.add("pick_history_folder", bind_command<&pick_history_folder>());
}

}  // namespace kelvo
