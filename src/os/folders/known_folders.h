// The per-user folders the program keeps its files in (XDG base directories).
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvo {

// Names the per-user folders of the program.
inline constexpr std::string_view kAppIdentifier = "app.kelvo.desktop";

// $XDG_DATA_HOME (default ~/.local/share) / app.kelvo.desktop: the roaming data.
std::filesystem::path roaming_app_data_dir();
// $XDG_STATE_HOME (default ~/.local/state) / app.kelvo.desktop: local state.
std::filesystem::path local_app_data_dir();
// $XDG_CONFIG_HOME (default ~/.config).
std::filesystem::path user_config_dir();

// The folder set the desktop program and the placeholder drive's provider share (the
// queue inbox, the write-back copies, the content cache, the seed manifest), computed
// afresh on each call: local_app_data_dir() / "KELVO", or / "KELVON" when only an
// entry of that name exists there. Both programs take it from here. Creates nothing.
std::filesystem::path cloud_files_data_root();

// The folder the placeholder drive shows its WebDAV drives' files in:
// cloud_files_data_root() / "CloudFiles" / "SyncRoot". Creates nothing.
std::filesystem::path cloud_files_sync_root();

// The one rule for an id or a name that becomes one component of a path below the
// Cloud Files data root (drive and item ids, item names, a drive's folder): not empty,
// not "." or "..", and no "/", "\", ":", NUL or other control character (U+0000 to
// U+001F and U+007F).
bool is_cloud_files_path_component(std::string_view text);

}  // namespace kelvo
