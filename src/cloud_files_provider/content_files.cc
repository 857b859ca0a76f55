/*
 * Builds each content file under a temporary name beside its target and renames it over, so the
 * target name never shows a half-written file. store_content_from tries a hard link first and
 * falls back to copy_into when the link or its rename fails. unshare_content runs the same copy
 * from the target onto itself, which gives that name a new inode.
 */
#include "cloud_files_provider/content_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/unique_fd.h"

namespace kelvo::cloud_files_provider {

namespace {

std::atomic<uint64_t> g_temp_counter{0};

// The temporary stays in the target's folder because rename cannot cross file systems. In process
// 120 the first name for target "7" is ".7.tmp-120-1"; the atomic counter keeps concurrent threads
// apart.
std::filesystem::path temp_beside(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(g_temp_counter.fetch_add(1) + 1));
}

IoResult<uint64_t> copy_into(int in, uint64_t size, const std::filesystem::path& target,
                             const ContentCopyHooks& hooks) {
  const std::filesystem::path temp = temp_beside(target);
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return failure(IoError::from_errno(errno));
  std::vector<char> buffer(1 << 20);
  uint64_t done = 0;
  const auto fail = [&](int err) -> IoResult<uint64_t> {
    ::unlink(temp.c_str());
    return failure(IoError::from_errno(err));
  };
  while (done < size) {
    // A size of 2,500,000 is read as 1,048,576 twice, then 402,848. A short read only advances
    // `done`, and size 0 skips the loop, leaving an empty file.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    const ssize_t got = hooks.pread ? hooks.pread(in, buffer.data(), want, static_cast<off_t>(done))
                                    : ::pread(in, buffer.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    if (got == 0) return fail(EIO);  // shorter than it was: never a partial content
    if (auto wrote = write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(got))); !wrote.ok()) {
      return fail(EIO);
    }
    done += static_cast<uint64_t>(got);
  }
  struct stat st {};
  // The loop stops at `size`, so only this check notices a source that grew during the copy.
  if (::fstat(in, &st) != 0 || static_cast<uint64_t>(st.st_size) != size) return fail(EIO);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return size;
}

}  // namespace

IoResult<uint64_t> store_content_from(const std::filesystem::path& source, const std::filesystem::path& target,
                                      const ContentCopyHooks& hooks) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then refuses.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.valid()) return failure(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return failure(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return failure(not_a_regular_file_error());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!(hooks.refuse_link && hooks.refuse_link())) {
    const std::filesystem::path temp = temp_beside(target);
    // Linked through the open descriptor, so the file judged is the file linked.
    const std::string fd_path = "/proc/self/fd/" + std::to_string(in.get());
    // The /proc entry is itself a symlink, so AT_SYMLINK_FOLLOW is needed to link the file behind
    // it.
    if (::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (::rename(temp.c_str(), target.c_str()) == 0) return size;
      ::unlink(temp.c_str());
    }
  }
  return copy_into(in.get(), size, target, hooks);
}

IoStatus unshare_content(const std::filesystem::path& target) {
  UniqueFd in(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return failure(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return failure(IoError::from_errno(errno));
  if (st.st_nlink <= 1) return {};
  // The rename moves only this name to the copy. Descriptors opened earlier still reach the shared
  // inode, so call this before opening for writing.
  auto copied = copy_into(in.get(), static_cast<uint64_t>(st.st_size), target, {});
  if (!copied.ok()) return failure(copied.error());
  return {};
}

}  // namespace kelvo::cloud_files_provider
