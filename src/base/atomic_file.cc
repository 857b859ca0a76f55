#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/create_dirs.h"
#include "base/malloc_reuse.h"
#include "base/unzeroed_read.h"

namespace kelvo {
namespace {

std::atomic<AtomicWriteFault> g_fault{AtomicWriteFault::none};

IoError last_os_error() { return IoError::from_errno(errno); }

IoError invalid_path() { return IoError::with_message(IoErrorKind::invalid_input, "invalid_path"); }

// One write(2), or the injected misbehaviour of a test.
ssize_t write_once(int fd, const char* data, size_t size, bool first) {
  switch (g_fault.load(std::memory_order_relaxed)) {
    case AtomicWriteFault::write_error:
      errno = EIO;
      return -1;
    case AtomicWriteFault::write_no_progress:
      return 0;
    case AtomicWriteFault::write_interrupted_once:
      if (first) {
        errno = EINTR;
        return -1;
      }
      break;
    default:
      break;
  }
  return ::write(fd, data, size);
}

}  // namespace

IoStatus write_all(int fd, std::string_view bytes) {
  bool first = true;
  while (!bytes.empty()) {
    const ssize_t n = write_once(fd, bytes.data(), bytes.size(), first);
    first = false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(last_os_error());
    }
    if (n == 0) {
      return failure(IoError::with_message(IoErrorKind::write_zero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

IoStatus sync_file(int fd) {
  if (g_fault.load(std::memory_order_relaxed) == AtomicWriteFault::sync_error) {
    return failure(IoError::from_errno(EIO));
  }
  if (::fsync(fd) != 0) return failure(last_os_error());
  return {};
}

// Makes the rename durable. File systems that cannot sync a folder say so with
// EINVAL or ENOTSUP; that is not a failure of the write.
IoStatus sync_folder(const std::filesystem::path& folder) {
  if (g_fault.load(std::memory_order_relaxed) == AtomicWriteFault::folder_sync_error) {
    return failure(IoError::from_errno(EIO));
  }
  const char* name = folder.empty() ? "." : folder.c_str();
  const int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(last_os_error());
  IoStatus result;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) {
    result = failure(last_os_error());
  }
  ::close(fd);
  return result;
}

// Creates the temporary file with an exclusive, no-follow open. Should the name be
// taken (two unserialised writers of one file in one millisecond), ".1", ".2", ...
// is appended rather than sharing the other writer's file.
IoResult<int> create_temp_file(std::filesystem::path& temp, mode_t mode) {
  const std::filesystem::path first = temp;
  for (int attempt = 1;; ++attempt) {
    const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt > 64) return failure(last_os_error());
    temp = first;
    temp += "." + std::to_string(attempt);
  }
}

// Writes and syncs the temporary file. On any failure the file is closed and
// removed, so that a full disk does not fill further with every retry.
IoStatus fill_temp_file(std::filesystem::path& temp, std::string_view bytes, Durability durability, mode_t mode) {
  IoResult<int> created = create_temp_file(temp, mode);
  if (!created) return std::move(created).take_failure();
  const int fd = *created;
  IoStatus written = write_all(fd, bytes);
  if (written && durability_syncs_bytes(durability)) written = sync_file(fd);
  if (::close(fd) != 0 && errno != EINTR && written) written = failure(last_os_error());
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

std::string atomic_temp_name(std::string_view target_file_name, int pid, uint64_t ms) {
  const size_t dot = target_file_name.rfind('.');
  std::string name;
  if (dot == std::string_view::npos || dot == 0) {
    name.assign(target_file_name);
    name += '.';
  } else {
    name.assign(target_file_name.substr(0, dot + 1));
  }
  name += "tmp.";
  name += std::to_string(pid);
  name += '.';
  name += std::to_string(ms);
  return name;
}

IoStatus write_file_atomic_at(const std::filesystem::path& target, std::string_view bytes, Durability durability,
                              mode_t mode) {
  const std::string file_name = target.filename().string();
  if (file_name.empty() || file_name == "." || file_name == "..") return failure(invalid_path());

  const std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    // A file others may read (a mode given with group or other read bits) gets missing
    // folders they may enter (kSharedFolderMode); a private file private folders.
    IoStatus made = create_dir_all(folder, (mode & 044) != 0 ? kSharedFolderMode : kPrivateFolderMode);
    if (!made) return made;
  }

  std::filesystem::path temp =
      folder / atomic_temp_name(file_name, static_cast<int>(::getpid()), now_ms());
  IoStatus filled = fill_temp_file(temp, bytes, durability, mode);
  if (!filled) return filled;

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    IoError error = last_os_error();
    ::unlink(temp.c_str());
    return failure(std::move(error));
  }
  if (!durability_syncs_name(durability)) return {};
  return sync_folder(folder);
}

IoError not_a_regular_file_error() {
  return IoError::with_message(IoErrorKind::invalid_data, std::string(kNotARegularFile));
}

bool is_not_a_regular_file(const IoError& error) {
  return error.kind == IoErrorKind::invalid_data && error.message == kNotARegularFile;
}

namespace {

// The buffers the whole-file read fills: a std::string, or ReadBytes whose memory is
// not set before the read.
struct StringSink {
  std::string content;
  char* start(size_t expected) {
    content.reserve(expected);
    populate_for_writing(content.data(), content.capacity());
    content.resize(expected);
    return content.data();
  }
  void cut_to(size_t got) { content.resize(got); }
  void append(const char* bytes, size_t n) { content.append(bytes, n); }
  size_t size() const { return content.size(); }
};

struct ReadBytesSink {
  ReadBytes content;
  char* start(size_t expected) {
    char* room = content.room_for(expected);
    populate_for_writing(room, expected);
    return room;
  }
  void cut_to(size_t got) { content.take(got); }
  void append(const char* bytes, size_t n) {
    std::memcpy(content.room_for(n), bytes, n);
    content.take(n);
  }
  size_t size() const { return content.size(); }
};

template <class Sink>
IoResult<decltype(Sink::content)> read_open_file_into(int fd, uint64_t cap) {
  const auto file_too_large = [] {
    return IoError::with_message(IoErrorKind::invalid_data, "file_too_large");
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return failure(last_os_error());
  if (S_ISDIR(st.st_mode)) return failure(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return failure(not_a_regular_file_error());
  if (static_cast<uint64_t>(st.st_size) > cap) return failure(file_too_large());

  Sink sink;
  const size_t expected = static_cast<size_t>(st.st_size);
  // The size the file had, read straight into place; then whatever it grew by since.
  char* const into = sink.start(expected);
  size_t got = 0;
  while (got < expected) {
    const ssize_t n = ::pread(fd, into + got, expected - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(last_os_error());
    }
    if (n == 0) break;  // cut short since it was examined
    got += static_cast<size_t>(n);
  }
  sink.cut_to(got);
  char buffer[65536];
  while (true) {
    // At most one byte past the cap: enough to know that the file grew over it.
    const uint64_t room = cap + 1 - sink.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, room));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(sink.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(last_os_error());
    }
    if (n == 0) break;
    sink.append(buffer, static_cast<size_t>(n));
    if (sink.size() > cap) return failure(file_too_large());
  }
  return std::move(sink.content);
}

template <class Sink>
IoResult<decltype(Sink::content)> read_file_into(const std::filesystem::path& path, uint64_t cap) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; no final link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP: a final symbolic link (or a loop of them); ENXIO: a socket.
    if (errno == ELOOP || errno == ENXIO) return failure(not_a_regular_file_error());
    return failure(last_os_error());
  }
  auto content = read_open_file_into<Sink>(fd, cap);
  ::close(fd);
  return content;
}

}  // namespace

char* ReadBytes::room_for(size_t n) {
  if (capacity_ - size_ < n) {
    const size_t wanted = std::max(size_ + n, capacity_ + capacity_ / 2);
    std::unique_ptr<char[]> grown(new char[wanted]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = wanted;
  }
  return data_.get() + size_;
}

IoResult<std::string> read_file_capped_at(const std::filesystem::path& path, uint64_t cap) {
  return read_file_into<StringSink>(path, cap);
}

IoResult<ReadBytes> read_file_capped_unzeroed_at(const std::filesystem::path& path, uint64_t cap) {
  return read_file_into<ReadBytesSink>(path, cap);
}

IoResult<std::string> read_open_file_capped(int fd, uint64_t cap) { return read_open_file_into<StringSink>(fd, cap); }

void set_atomic_write_fault_for_testing(AtomicWriteFault fault) {
  g_fault.store(fault, std::memory_order_relaxed);
}

IoStatus sync_folder_of(const std::filesystem::path& path) { return sync_folder(path.parent_path()); }

IoStatus sync_file_and_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return failure(last_os_error());
  IoStatus synced = sync_file(fd);
  ::close(fd);
  if (!synced.ok()) return synced;
  return sync_folder(path.parent_path());
}

}  // namespace kelvo
