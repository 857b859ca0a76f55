// What a folder tree looks like, to tell afterwards whether anything in it changed:
// every entry's type, size, modification time, mode and link target, without
// following links.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace kelvo::testing {

using FolderSnapshot = std::map<std::string, std::string>;

// The entries of `root` down to `max_depth` levels below it (0: its children only),
// leaving out the subtrees in `skip`.
inline FolderSnapshot snapshot_folder(const std::filesystem::path& root,
                                      const std::vector<std::filesystem::path>& skip = {},
                                      int max_depth = 64) {
  FolderSnapshot out;
  std::error_code ec;
  auto describe = [](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("gone");
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      std::error_code ignored;
      d += " -> " + std::filesystem::read_symlink(p, ignored).string();
    }
    return d;
  };
  out[root.string()] = describe(root);
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || it->path() == s;
    if (skipped) {
      it.disable_recursion_pending();
      continue;
    }
    out[it->path().string()] = describe(it->path());
    if (it.depth() >= max_depth) it.disable_recursion_pending();
  }
  return out;
}

// The paths that differ between two snapshots (added, removed or changed).
inline std::vector<std::string> snapshot_changes(const FolderSnapshot& before, const FolderSnapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [path, what] : before) {
    auto it = after.find(path);
    if (it == after.end()) changed.push_back("removed " + path);
    else if (it->second != what) changed.push_back("changed " + path);
  }
  for (const auto& [path, what] : after) {
    if (!before.count(path)) changed.push_back("added " + path);
  }
  return changed;
}

}  // namespace kelvo::testing
