/*
 * Takes exclusive flocks, alone or paired with an in-process mutex. Both FileLock entry points go
 * through take, which opens the lock file, creating it if need be, checks that it is a regular
 * file and locks it; the descriptor then lives in the FileLock, and closing it ends the lock.
 * ProcessFileLock takes the mutex before the flock and lets go in reverse.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/create_dirs.h"

namespace kelvo {

namespace {

IoResult<int> open_lock_file(const std::filesystem::path& lock_file) {
  auto open_once = [&] {
    int fd;
    do {
      // O_NONBLOCK keeps the open from waiting on a special file, which take then rejects; it does
      // not affect flock, whose waiting LOCK_NB decides.
      fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = open_once();
  if (fd < 0 && errno == ENOENT && lock_file.has_parent_path()) {
    // The folders are made as the atomic writer makes a file's folders; the ".locks"
    // folder itself is private.
    const auto folder = lock_file.parent_path();
    if (folder.has_parent_path()) {
      if (auto made = create_dir_all(folder.parent_path()); !made.ok()) return std::move(made).take_failure();
    }
    // EEXIST means another process made the folder meanwhile. After any other failure fd stays
    // negative and errno holds mkdir's error for the return below.
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) fd = open_once();
  }
  if (fd < 0) return failure(IoError::from_errno(errno));
  return fd;
}

// The locked descriptor; -1 when `wait` is false and another holder has the lock.
IoResult<int> take(const std::filesystem::path& lock_file, bool wait) {
  auto opened = open_lock_file(lock_file);
  if (!opened.ok()) return opened;
  const int fd = *opened;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(IoError::with_message(IoErrorKind::invalid_data, "io_error"));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (!wait && err == EWOULDBLOCK) return -1;
    return failure(IoError::from_errno(err));
  }
  return fd;
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor releases the flock
  fd_ = -1;
}

IoResult<FileLock> FileLock::acquire(const std::filesystem::path& lock_file) {
  auto fd = take(lock_file, /*wait=*/true);
  if (!fd.ok()) return std::move(fd).take_failure();
  return FileLock(*fd);
}

IoResult<FileLock> FileLock::try_acquire(const std::filesystem::path& lock_file) {
  auto fd = take(lock_file, /*wait=*/false);
  if (!fd.ok()) return std::move(fd).take_failure();
  return *fd < 0 ? FileLock() : FileLock(*fd);
}

ProcessFileLock& ProcessFileLock::operator=(ProcessFileLock&& other) noexcept {
  if (this != &other) {
    // A memberwise move would assign mutex_ first and so unlock this object's mutex while its
    // flock was still held.
    release();
    file_ = std::move(other.file_);
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

void ProcessFileLock::release() {
  // Freeing the mutex first would let another thread take it and still find the flock held here.
  file_.release();
  if (mutex_.owns_lock()) mutex_.unlock();
}

IoResult<ProcessFileLock> ProcessFileLock::acquire(std::mutex& mutex,
                                                   const std::filesystem::path& lock_file) {
  ProcessFileLock held;
  held.mutex_ = std::unique_lock<std::mutex>(mutex);
  auto file = FileLock::acquire(lock_file);
  if (!file.ok()) return std::move(file).take_failure();
  held.file_ = std::move(file).value();
  return held;
}

IoResult<ProcessFileLock> ProcessFileLock::try_acquire(std::mutex& mutex,
                                                       const std::filesystem::path& lock_file) {
  ProcessFileLock held;
  // Kept in a local until the flock is held too, so the early returns after it unlock the mutex.
  std::unique_lock<std::mutex> taken(mutex, std::try_to_lock);
  if (!taken.owns_lock()) return held;
  auto file = FileLock::try_acquire(lock_file);
  if (!file.ok()) return std::move(file).take_failure();
  if (!*file) return held;
  held.mutex_ = std::move(taken);
  held.file_ = std::move(file).value();
  return held;
}

}  // namespace kelvo
