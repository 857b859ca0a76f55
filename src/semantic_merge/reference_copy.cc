/*
 * Names, creates and later clears the temporary copies of a merge's source version. Creation
 * reserves an empty file and hands back its path, leaving the content to the caller. Clean-up
 * finds copies again by the shared name prefix and judges their age by modification time.
 */
#include "semantic_merge/reference_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io_error.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace kelvo::semantic_merge {
namespace {

// The last path component split at its last dot (a leading dot starts no extension).
std::pair<std::string, std::optional<std::string>> stem_and_extension(std::string_view file_name) {
  const size_t slash = file_name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const size_t dot = last.rfind('.');
  // "art.v2.psd" splits into "art.v2" and "psd", while ".psd" is all stem and gets the default
  // extension later.
  if (dot == std::string_view::npos || dot == 0) return {std::string(last), std::nullopt};
  return {std::string(last.substr(0, dot)), std::string(last.substr(dot + 1))};
}

}  // namespace

std::string reference_copy_name(std::string_view file_name, uint64_t ms) {
  const auto [stem, ext] = stem_and_extension(file_name);
  const std::string stem_part = stem.empty() ? std::string("merge-source") : sanitize_key_component(stem);
  return std::string(kReferenceCopyPrefix) + stem_part + "_" + std::to_string(ms) + "." + ext.value_or("psd");
}

Result<std::filesystem::path> create_reference_copy_file(const std::filesystem::path& folder,
                                                         std::string_view file_name, uint64_t ms) {
  const std::string base = reference_copy_name(file_name, ms);
  // reference_copy_name puts a dot before the extension, so one is found here; for n = 2 a base
  // ending in "_1700.psd" becomes "_1700-2.psd".
  const size_t dot = base.rfind('.');
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? base : base.substr(0, dot) + "-" + std::to_string(n) + base.substr(dot);
    const std::filesystem::path candidate = folder / name;
    // O_EXCL makes the test for a taken name and the creation one step, so two callers cannot get
    // the same file.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return failure(io_error_code(IoError::from_errno(errno)));
  }
  return failure("already_exists");
}

size_t remove_stale_reference_copies(const std::filesystem::path& folder, const std::optional<std::string>& keep,
                                     uint64_t now_ms) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return 0;
  // closedir closes the descriptor its stream was given, so the stream gets a duplicate and `dir`
  // stays usable for fstatat and unlinkat.
  DIR* listing = ::fdopendir(::dup(dir.get()));
  if (!listing) return 0;
  size_t removed = 0;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kReferenceCopyPrefix)) continue;
    // Compared as whole path text, so `keep` must spell the folder just as `folder` does.
    if (keep && (folder / std::string(name)).string() == *keep) continue;
    struct stat st {};
    if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const uint64_t modified_ms = uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1'000'000;
    // Adding on the left avoids an unsigned wrap when a file's time lies ahead of `now_ms`; such a
    // file is kept, as is one exactly 86,400,000 ms old.
    if (modified_ms + kReferenceCopyMaxAgeMs >= now_ms) continue;
    if (::unlinkat(dir.get(), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace kelvo::semantic_merge
