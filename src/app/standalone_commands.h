// The commands that need neither the data root nor a service of the program: a greeting,
// the platform's fixed answers and the choosers this platform does not have. kelvo-invoke
// answers them itself, before the program's libraries load (app/invoke_front.cc); the
// program's table holds them too (app/command_registry.h).
#pragma once

#include <optional>
#include <string>

#include "base/record_kit/fields.h"
#include "core/command_table.h"

namespace kelvo {

// A chosen folder, as a folder chooser would answer it; this platform's choosers
// answer none.
struct PickedFolder {
  std::string path;
  std::optional<std::string> bookmark;
};

// Adds every such command to `table`.
void register_standalone_commands(CommandTable& table);

namespace kit {
template <>
struct RecordSpec<PickedFolder> {
  using R = PickedFolder;
  static constexpr std::string_view name = "PickedFolder";
  static constexpr auto fields = std::tuple{field("path", &R::path), field("bookmark", &R::bookmark)};
};
}  // namespace kit

}  // namespace kelvo
