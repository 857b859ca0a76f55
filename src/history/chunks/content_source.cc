#include "history/chunks/content_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/atomic_file.h"

namespace kelvo::history {

IoResult<size_t> read_fully(ContentSource& source, uint64_t offset, char* out, size_t want) {
  size_t done = 0;
  while (done < want) {
    auto n = source.read_at(offset + done, out + done, want - done);
    if (!n.ok()) return n;
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

IoResult<size_t> MemoryContentSource::read_at(uint64_t offset, char* out, size_t max) {
  if (offset >= bytes_.size()) return size_t{0};
  const size_t n = std::min<uint64_t>(max, bytes_.size() - offset);
  std::memcpy(out, bytes_.data() + offset, n);
  return n;
}

namespace {

// The source over `fd`, which it owns from here: only a regular file is read.
IoResult<FileContentSource> judged(IoResult<FileContentSource> source, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return failure(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return failure(not_a_regular_file_error());
  return source;
}

}  // namespace

IoResult<FileContentSource> FileContentSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) return failure(not_a_regular_file_error());
    return failure(IoError::from_errno(errno));
  }
  return judged(FileContentSource(fd), fd);
}

IoResult<FileContentSource> FileContentSource::of_open_file(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return failure(IoError::from_errno(errno));
  return judged(FileContentSource(own), own);
}

FileContentSource::~FileContentSource() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<size_t> FileContentSource::read_at(uint64_t offset, char* out, size_t max) {
  while (true) {
    const ssize_t n = ::pread(fd_, out, max, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return failure(IoError::from_errno(errno));
  }
}

IoResult<FileContentStamp> FileContentSource::stamp() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return failure(IoError::from_errno(errno));
  return FileContentStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                          static_cast<uint64_t>(st.st_size),
                          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                          static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

HashingContentSource::~HashingContentSource() { wait_behind(); }

void HashingContentSource::wait_behind() { behind_.wait_idle(); }

// A read of [offset, offset + n) that reaches past the hashed part and leaves no gap
// before it (a second pass over the content picks up where the first one stopped).
bool HashingContentSource::continues_hashed(uint64_t offset, size_t n) const {
  return n > 0 && offset <= hashed_ && offset + n > hashed_;
}

IoResult<size_t> HashingContentSource::read_at(uint64_t offset, char* out, size_t max) {
  auto n = inner_.read_at(offset, out, max);
  if (!n.ok() || !continues_hashed(offset, *n)) return n;
  // The caller may change `out` once this returns: the bytes are hashed from a copy, on
  // the hash thread, while the caller goes on (a copy costs far less than the hash).
  wait_behind();
  const size_t skip = static_cast<size_t>(hashed_ - offset);
  copy_.assign(out + skip, *n - skip);
  hashed_ = offset + *n;
  behind_.submit([this] { hasher_.update(copy_); });
  return n;
}

IoResult<size_t> HashingContentSource::read_at_hashing_behind(uint64_t offset, char* out, size_t max) {
  // The read overlaps the previous block's hash; the hashes themselves follow in order.
  auto n = inner_.read_at(offset, out, max);
  wait_behind();
  if (!n.ok() || !continues_hashed(offset, *n)) return n;
  const size_t skip = static_cast<size_t>(hashed_ - offset);
  const std::string_view bytes(out + skip, *n - skip);
  hashed_ = offset + *n;
  behind_.submit([this, bytes] { hasher_.update(bytes); });
  return n;
}

IoResult<std::string> HashingContentSource::finish() {
  wait_behind();
  if (auto whole = inner_.contiguous()) {
    if (hashed_ < whole->size()) hasher_.update(whole->substr(hashed_));
    hashed_ = whole->size();
    return hasher_.final_hex();
  }
  constexpr size_t kBlock = 4u << 20;
  std::unique_ptr<char[]> buffer;
  while (true) {
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kBlock);
    auto n = inner_.read_at(hashed_, buffer.get(), kBlock);
    if (!n.ok()) return std::move(n).take_failure();
    if (*n == 0) break;
    hasher_.update(std::string_view(buffer.get(), *n));
    hashed_ += *n;
  }
  return hasher_.final_hex();
}

}  // namespace kelvo::history
