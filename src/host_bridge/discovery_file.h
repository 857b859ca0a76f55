// The discovery file: how the host applications' plug-ins find the bridge.
//
// Metadata/host_bridge.json under the data root holds the port and the token:
//   {\n  "port": 49152,\n  "token": "..."\n}   (no newline after the brace)
// Every copy is written the same way: folders missing on the way made 0700, a
// temporary file created exclusively with mode 0600 beside the target, written and
// synced, renamed over the target (a link in its place is replaced, never followed),
// and the folder synced. The token it carries never goes to a log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace kelvo {

// The main file's place under the data root.
std::filesystem::path discovery_file_path(const std::filesystem::path& data_root);

// The file's bytes for `port` and `token` (the token escaped as a JSON string).
std::string discovery_file_text(uint16_t port, std::string_view token);

// Writes `bytes` to `target` privately, as above.
IoStatus write_private_file(const std::filesystem::path& target, std::string_view bytes);

// Where the copies go, in order, read from `env` (a variable's value, none when unset):
//   $XDG_DATA_HOME/app.kelvo.desktop/Metadata/host_bridge.json,
//   $XDG_DATA_HOME/app.kelvo.desktop/KELVO/Metadata/host_bridge.json unless that is
//     the main file,
//   $KELVO_ADOBE_APPDATA/Adobe/CEP/extensions/app.kelvo.desktop.illustrator/bridge/
//     host_bridge.json when that variable is an absolute path,
//   $XDG_STATE_HOME/app.kelvo.desktop/Metadata/host_bridge.json.
// XDG_DATA_HOME and XDG_STATE_HOME fall back on HOME's .local/share and .local/state;
// a copy whose folder cannot be told is left out.
using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;
std::vector<std::filesystem::path> discovery_copy_paths(const std::filesystem::path& data_root,
                                                        const EnvironmentLookup& env);

// Writes the copies of `bytes`, each on its own: one line on standard error per copy,
// "[host_bridge] mirror ok <path>" or "[host_bridge] mirror write <path> failed:
// <message> (<kind>)". Never fails.
void write_discovery_copies(const std::vector<std::filesystem::path>& targets, std::string_view bytes);

}  // namespace kelvo
