#include "analysis/psd/psd_file_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io_error.h"

namespace kelvo::analysis::psd {
namespace {

constexpr size_t kWindowBytes = 64 * 1024;
constexpr size_t kJumpBytes = 4 * 1024;

}  // namespace

bool PsdFileWindow::fill(uint64_t offset, size_t length, uint8_t* out) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_.get(), out + done, length - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

std::span<const uint8_t> PsdFileWindow::read(uint64_t offset, size_t length) {
  if (length == 0 || !holds(offset, length)) return {};
  if (offset >= window_offset_ && offset - window_offset_ <= window_length_ &&
      length <= window_length_ - (offset - window_offset_)) {
    return {window_.data() + (offset - window_offset_), length};
  }
  // A read that continues the window (rows one after another) reads ahead a whole
  // window; one that jumps (sampled rows, skipped sections) reads little more than it
  // needs.
  const bool continues = window_length_ > 0 && offset >= window_offset_ && offset - window_offset_ <= window_length_;
  const uint64_t ahead = std::min<uint64_t>(continues ? kWindowBytes : kJumpBytes, size_ - offset);
  const size_t want = size_t(std::max<uint64_t>(length, ahead));
  // The buffer only grows: shrinking and growing it again would clear its bytes anew.
  if (window_.size() < want) window_.resize(want);
  window_length_ = 0;
  if (!fill(offset, want, window_.data())) return {};
  window_offset_ = offset;
  window_length_ = want;
  return {window_.data(), length};
}

Result<PsdFileWindow> open_psd_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failure(io_error_code(IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) return failure("not_a_regular_file");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return failure(io_error_code(IoError::from_errno(errno)));
  if (::fstat(fd.get(), &st) != 0) return failure(io_error_code(IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) return failure("not_a_regular_file");
  return PsdFileWindow(std::move(fd), uint64_t(st.st_size));
}

}  // namespace kelvo::analysis::psd
