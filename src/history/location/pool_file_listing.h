// Whether a tracked file's stored version files exist in the storage pools, for many
// versions at once: the file's history folder in each pool is listed once, on its first
// question, instead of one lstat a file a pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>
#include <vector>

#include "history/location/storage_pools_config.h"

namespace kelvo::history {

class PoolFileListing {
 public:
  // The folders of `drive_id` / `file_name` (local_history_dir_rel_path) under each
  // pool root of `config`. Nothing is read yet.
  PoolFileListing(const std::filesystem::path& data_root, const HistoryStoragePoolsConfig& config,
                  std::string_view drive_id, std::string_view file_name);

  // The answer pool_file_exists gives: `stored_rel` (trimmed) names an existing regular
  // file (a final link does not count) under the root of `pool_id`. A name directly in
  // the file's folder is looked up in that pool's listing (the folder read once, by
  // its entries' types, a type the file system does not give asked with lstat); any
  // other path, or a folder that cannot be listed for another cause than being
  // absent, is asked with lstat.
  bool exists(const std::optional<std::string>& pool_id, std::string_view stored_rel);

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Names = std::unordered_set<std::string, NameHash, std::equal_to<>>;
  // The regular files directly in the file's folder of `pool_id` as `exists` answers
  // from them (the folder listed on the first question); null when it could not be
  // listed (`exists` then asks each file).
  const Names* listed_names(const std::optional<std::string>& pool_id);

  // Called with each pool's folder opened for its listing, before it is read through
  // that descriptor (a watch of its names, folder_name_watches.h, added there misses
  // no change after the listing).
  using OnOpen = std::function<void(const std::optional<std::string>& pool_id, int dir_fd)>;
  void on_open(OnOpen hook) { on_open_ = std::move(hook); }

 private:
  struct Listing {
    bool listed = false;  // false: the folder could not be read, ask each file
    Names regular_files;
  };
  const Listing& listing_of(const std::optional<std::string>& pool_id);

  const std::filesystem::path& data_root_;
  const HistoryStoragePoolsConfig& config_;
  std::string folder_prefix_;  // "History/local/<drive segment>/<file segment>/"
  // By pool id (none for the history root), in the order first asked: a few pools.
  std::vector<std::pair<std::optional<std::string>, Listing>> listings_;
  OnOpen on_open_;
};

}  // namespace kelvo::history
