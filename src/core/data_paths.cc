/*
 * Maps data paths to real ones, creates the folder tree they rely on and shortens paths for log
 * lines. Resolving and creating both ask history_root() for the history folder, so they agree on
 * its place when it has been moved.
 */
#include "core/data_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "base/create_dirs.h"
#include "base/relative_path.h"
#include "core/history_root.h"
#include "base/utf8.h"

namespace kelvo {
namespace {

// The slash is part of the match: "History" alone, or "History\x", is joined to the data root like
// other names.
constexpr std::string_view kHistoryPrefix = "History/";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The pieces between separators, empty ones included.
std::vector<std::string_view> split_at_separators(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Running to i == size emits the last piece as well: "a//b" gives "a", "" and "b", and an empty
  // text gives one empty piece.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace

IoResult<std::filesystem::path> resolve_data_path(const std::filesystem::path& base,
                                                  std::string_view rel) {
  // Checked before the prefix is looked at, so the part after "History/" is covered too.
  if (!relative_path_is_safe(rel)) {
    return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_path"));
  }
  if (rel.empty()) return base;
  if (rel.starts_with(kHistoryPrefix)) {
    std::string_view rest = rel.substr(kHistoryPrefix.size());
    // "History//x" names History/x; joining "/x" would replace the root instead.
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::filesystem::path root = history_root(base);
    if (rest.empty()) return root;
    return root / rest;
  }
  return base / rel;
}

IoStatus ensure_data_layout(const std::filesystem::path& base) {
  static constexpr std::array<std::string_view, 8> kDataFolders = {
      "Cache",           "Queue",             "Queue/Staging",  "Logs",
      "Metadata/Policies", "Metadata/Projects", "Metadata/Items", "Metadata/Listings",
  };
  for (std::string_view folder : kDataFolders) {
    IoStatus made = create_dir_all(base / folder);
    if (!made) return made;
  }
  // One change of the data root's own mode closes everything beneath it to others.
  struct stat st {};
  // lstat does not follow a link, so a data root that is itself a link keeps its mode. The mask
  // clears the group and other bits: 0755 becomes 0700. A failed chmod does not fail the layout.
  if (::lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    (void)::chmod(base.c_str(), st.st_mode & 07700);
  }
  const std::filesystem::path root = history_root(base);
  for (const std::filesystem::path& folder : {root, root / "local", root / "tmp"}) {
    IoStatus made = create_dir_all(folder);
    if (!made) return made;
  }
  return {};
}

std::string log_path_label(std::string_view rel) {
  const std::string_view trimmed = trim_unicode_whitespace(rel);
  if (trimmed.empty()) return "(empty)";
  std::vector<std::string_view> pieces;
  for (std::string_view piece : split_at_separators(trimmed)) {
    // Dropping empty pieces lets "Logs/" count as the single piece "Logs", and
    // "Metadata/Items/a.json" gives ".../a.json".
    if (!piece.empty()) pieces.push_back(piece);
  }
  if (pieces.empty()) return "(root)";
  if (pieces.size() == 1) return std::string(pieces.front());
  return ".../" + std::string(pieces.back());
}

}  // namespace kelvo
