// The placeholder drive's commands: the item store report for support, and the test
// command for adding a file provider domain, which this platform does not have.
#pragma once

#include <string>

#include "core/command_table.h"

namespace kelvo {

struct AppState;

namespace cloud_files {

// At most this many entry lines in the report.
inline constexpr size_t kDiagnosticMaxEntries = 10000;

// "store_root=<data root>", "items_dir=<data root>/Metadata/Items",
// "items_dir_exists=true|false", then one line per entry of that folder ("  <name>
// size=<bytes> is_file=true|false", "?" for a name that is not UTF-8; a link is not a
// file), joined by line feeds. Reads no file's content; never fails.
std::string file_provider_items_diagnostic(const AppState& state);

}  // namespace cloud_files

void register_cloud_files_commands(CommandTable& table);

}  // namespace kelvo
