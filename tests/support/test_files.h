// Small file helpers for tests: write a file (with its folders), read it back whole,
// read what was set aside beside it, tell whether it was replaced (its inode), and
// everything below a folder with its content, the files below a folder holding a text.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kelvo::testing {

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The contents of the files set aside beside `file` as "<its name>.corrupt.<…>"
// (move_aside), in the order the folder lists them.
inline std::vector<std::string> set_aside_contents(const std::filesystem::path& file) {
  std::vector<std::string> kept;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(file.filename().string() + ".corrupt.")) {
      kept.push_back(slurp(entry.path()));
    }
  }
  return kept;
}

inline ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Every entry below `folder` with its content (links shown by their target, folders as
// "<folder>"), leaving out the drive folder's own ".kelvo" marker.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    if (rel.starts_with(".kelvo")) continue;
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = slurp(it->path());
    else out[rel] = "<folder>";
  }
  return out;
}

// The files below `folder` whose bytes hold `needle`, by relative path (a secret that
// must not be kept on disk: none).
inline std::vector<std::string> files_holding(const std::filesystem::path& folder, const std::string& needle) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && slurp(it->path()).find(needle) != std::string::npos) {
      found.push_back(fs::relative(it->path(), folder).string());
    }
  }
  return found;
}

}  // namespace kelvo::testing
