/*
 * Opens derived files, rewrites their text in place, and converts stamps field by field between
 * the general and the recorded form.
 */
#include "history/documents/derived_beside_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::history {

DerivedFileStamp derived_stamp_of(const FileStamp& stamp) {
  return {stamp.device, stamp.inode, stamp.size, stamp.mtime_ns, stamp.ctime_ns};
}

FileStamp file_stamp_of_derived(const DerivedFileStamp& stamp) {
  return {stamp.device, stamp.inode, stamp.size, stamp.mtime_ns, stamp.ctime_ns};
}

UniqueFd open_derived_beside(const std::filesystem::path& path, int flags) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before fstat can reject it.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st {};
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

bool write_derived_in_place(int fd, const std::string& text) {
  if (::ftruncate(fd, 0) != 0) return false;
  size_t at = 0;
  while (at < text.size()) {
    // A write may be short, so the loop resumes at `at`; explicit offsets matter because ftruncate
    // leaves the descriptor's position alone.
    const ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    // Zero counts as failure too, or the loop might never end.
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kelvo::history
