// The folders the cloud spill-over has brought versions back into,
// Metadata/cloud_spillover_folders.json: a JSON array of absolute folder paths, only
// ever appended to, written whole and atomically by this program alone.
//
// A version brought back records its folder as the pool id "cloud_spillover:<n>" (n the
// folder's place in the list), so its files are found where they were written even
// after the spill-over folder setting or the storage pools change; the id only picks
// one of the folders this program wrote, never a folder of a document's own text.
// The older id "cloud_spillover" names the spill-over folder as set at read time.
//
// The list's lock (an in-process mutex paired with the flock of
// ".locks/cloud_spillover_folders.json.lock") is innermost.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::history {

inline constexpr std::string_view kSpilloverFoldersRel = "Metadata/cloud_spillover_folders.json";
inline constexpr std::string_view kSpilloverFolderIdPrefix = "cloud_spillover:";

// Whether `pool_id` (trimmed) names a spill-over copy: "cloud_spillover" or
// "cloud_spillover:<anything>".
bool is_spillover_pool_id(std::string_view pool_id);

// The pool id that records `folder` ("cloud_spillover:<n>"), the folder appended to the
// list when it is not in it yet; none when the list cannot be read or written (the
// caller then keeps the version where it was).
std::optional<std::string> spillover_pool_id_for_folder(const std::filesystem::path& data_root,
                                                        const std::filesystem::path& folder);

// The folder a "cloud_spillover:<n>" id records; none for any other id, an n the list
// does not hold, or a list that cannot be read.
std::optional<std::filesystem::path> spillover_folder_of_pool_id(const std::filesystem::path& data_root,
                                                                 std::string_view pool_id);

}  // namespace kelvo::history
