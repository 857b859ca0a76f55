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

// The folder the placeholder drive shows its WebDAV drives' files in, computed afresh
// on each call: local_app_data_dir() / "KELVO" (or "KELVON" when only that entry
// exists there) / "CloudFiles" / "SyncRoot". Creates nothing.
std::filesystem::path cloud_files_sync_root();

}  // namespace kelvo
