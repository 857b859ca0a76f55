/*
 * Builds the help text of kelvo-invoke from the command table itself, so a newly registered
 * command appears in the list without any change here.
 */
#include "app/command_line_help.h"

#include <algorithm>

namespace kelvo {

std::string kelvo_invoke_usage() { return "usage: kelvo-invoke NAME [ARGS_JSON]\n       kelvo-invoke --help\n"; }

std::string kelvo_invoke_help(const CommandTable& table) {
  std::string text = kelvo_invoke_usage();
  text.append(
      "\nRuns the command NAME with the arguments object ARGS_JSON (default {}) and prints\n"
      "its reply. The registered commands, with how each runs:\n");
  std::vector<std::string_view> names = table.names();
  std::sort(names.begin(), names.end());
  // Measured over all names before the first line is written, so every line gets the same width:
  // longest name 9, width 11.
  size_t width = 0;
  for (std::string_view name : names) width = std::max(width, name.size() + 2);
  for (std::string_view name : names) {
    const CommandTable::Entry* entry = table.find(name);
    append_help_line(text, name, entry != nullptr && entry->mode == CommandMode::async ? "async" : "sync", width);
  }
  return text;
}

}  // namespace kelvo
