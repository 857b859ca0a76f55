/*
 * Proves that chunk bytes match a manifest entry by length and SHA-256. Both file checks go
 * through read_chunk_bytes, which validates the entry, resolves and opens its path, reads the
 * entry's size and passes the bytes to verify_chunk_bytes. They differ only in whether a file
 * longer than the entry is refused. The descriptor is closed before the hash is computed.
 */
#include "history/chunks/chunk_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "history/chunks/chunk_address.h"
#include "base/sha256.h"

namespace kelvo::history {

namespace {

// Owns nothing by itself: whoever receives it must close `fd`. `length` is the size at open time,
// so a later read can still come up short.
struct OpenedChunk {
  int fd = -1;
  uint64_t length = 0;
};

// Opens the chunk file read-only, non-blocking and without following a final link;
// anything but a regular file is "path_not_found".
IoResult<OpenedChunk> open_chunk(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer and never reach the regular-file
  // check below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives for a final link and ENXIO what a socket gives, so both count
    // as no regular file.
    if (errno == ELOOP || errno == ENXIO || errno == ENOENT || errno == ENOTDIR) {
      return failure(chunk_store_error(IoErrorKind::not_found, "path_not_found"));
    }
    return failure(IoError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Taken before close, which may overwrite errno.
    IoError e = IoError::from_errno(errno);
    ::close(fd);
    return failure(std::move(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(chunk_store_error(IoErrorKind::not_found, "path_not_found"));
  }
  return OpenedChunk{fd, static_cast<uint64_t>(st.st_size)};
}

// Reads exactly `size` bytes from the start of `fd`; fewer is "chunk_size_mismatch".
IoResult<std::string> read_exactly(int fd, uint64_t size) {
  std::string bytes;
  bytes.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(IoError::from_errno(errno));
    }
    // End of file before `size` bytes, also when the file shrank after it was opened.
    if (n == 0) return failure(chunk_store_error(IoErrorKind::invalid_data, "chunk_size_mismatch"));
    done += static_cast<size_t>(n);
  }
  return bytes;
}

IoResult<std::string> read_chunk_bytes(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                       const ChunkEntry& entry, bool exact_length) {
  if (!is_valid_chunk_hash(entry.hash)) {
    return failure(chunk_store_error(IoErrorKind::invalid_input, "chunk_hash_invalid"));
  }
  // Bounds the buffer read_exactly allocates, since the size comes from the entry and not from the
  // file.
  if (entry.size > kMaxChunkBytes) return failure(chunk_store_error(IoErrorKind::invalid_data, "invalid_data"));
  auto path = resolve_chunk_path(root, chunk_dir_rel, entry.hash);
  if (!path.ok()) return std::move(path).take_failure();
  auto opened = open_chunk(*path);
  if (!opened.ok()) return std::move(opened).take_failure();
  const int fd = opened->fd;
  // For an entry of 100 bytes and a file of 120, exact_length fails here before reading; otherwise
  // the first 100 bytes are read and hashed.
  if (exact_length && opened->length != entry.size) {
    ::close(fd);
    return failure(chunk_store_error(IoErrorKind::invalid_data, "chunk_size_mismatch"));
  }
  auto bytes = read_exactly(fd, entry.size);
  ::close(fd);
  if (!bytes.ok()) return bytes;
  if (IoStatus v = verify_chunk_bytes(entry, *bytes); !v.ok()) return std::move(v).take_failure();
  return bytes;
}

}  // namespace

IoStatus verify_chunk_bytes(const ChunkEntry& entry, std::string_view bytes) {
  if (!is_valid_chunk_hash(entry.hash)) {
    return failure(chunk_store_error(IoErrorKind::invalid_input, "chunk_hash_invalid"));
  }
  // The length comparison comes first because it spares hashing bytes that cannot match.
  if (bytes.size() != entry.size) return failure(chunk_store_error(IoErrorKind::invalid_data, "chunk_size_mismatch"));
  if (sha256_hex(bytes) != entry.hash) {
    return failure(chunk_store_error(IoErrorKind::invalid_data, "chunk_content_hash_mismatch"));
  }
  return {};
}

IoStatus verify_chunk_file(const std::filesystem::path& root, std::string_view chunk_dir_rel, const ChunkEntry& entry) {
  auto bytes = read_chunk_bytes(root, chunk_dir_rel, entry, true);
  if (!bytes.ok()) return std::move(bytes).take_failure();
  return {};
}

IoResult<std::string> read_verified_chunk(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                          const ChunkEntry& entry) {
  return read_chunk_bytes(root, chunk_dir_rel, entry, false);
}

}  // namespace kelvo::history
