/*
 * Copies a file so that the result is proved by digest before it takes the destination's name. The
 * source is read once, each block going both to a hash and to a temporary file in the
 * destination's folder. That file is synced, closed, read back through the same hashing routine
 * that callers can use on its own, and renamed over the destination. The order matters: until the
 * rename, the work touches only the temporary file, so an earlier failure costs the destination
 * nothing.
 */
#include "history/location/verified_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "history/chunks/chunk_address.h"
#include "base/sha256.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// One mebibyte (1048576 bytes) per read, so memory use stays the same however large the file is.
constexpr size_t kVerifiedCopyBlock = 1 << 20;

IoError copy_error(IoErrorKind kind, std::string_view code) { return IoError::with_message(kind, std::string(code)); }

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is checked on the
// open descriptor, not on the path, so the file tested is the file later read. O_NOFOLLOW covers
// the last component only; links among the parent folders are still followed.
IoResult<UniqueFd> copy_open_regular(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return failure(not_a_regular_file_error());
    return failure(IoError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return failure(not_a_regular_file_error());
  return fd;
}

// Reads `fd` to its end, handing each block to `sink`; the bytes read.
template <class Sink>
IoResult<uint64_t> copy_read_all(int fd, Sink&& sink) {
  std::string block(kVerifiedCopyBlock, '\0');
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(IoError::from_errno(errno));
    }
    if (n == 0) return total;
    total += static_cast<uint64_t>(n);
    // A read may return less than a block, so the sink gets exactly the n bytes that arrived. Its
    // first failure ends the reading and becomes the result.
    if (auto sunk = sink(std::string_view(block.data(), static_cast<size_t>(n))); !sunk.ok()) {
      return std::move(sunk).take_failure();
    }
  }
}

// A rename is lasting across a crash only once the folder holding the entry has itself been
// synced.
IoStatus copy_sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failure(IoError::from_errno(errno));
  if (::fsync(dir.get()) != 0) return failure(IoError::from_errno(errno));
  return {};
}

// The process id separates processes and the counter separates calls within one, threads included:
// the first copy to "a.bin" in process 42 uses ".a.bin.copy.42.0".
std::string copy_temp_name_for(const fs::path& destination) {
  static std::atomic<uint64_t> counter{0};
  return "." + destination.filename().string() + ".copy." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

IoResult<std::string> sha256_of_file(const fs::path& path) {
  auto fd = copy_open_regular(path);
  if (!fd.ok()) return std::move(fd).take_failure();
  Sha256 hash;
  auto read = copy_read_all(fd->get(), [&](std::string_view bytes) -> IoStatus {
    hash.update(bytes);
    return {};
  });
  if (!read.ok()) return std::move(read).take_failure();
  return hash.final_hex();
}

IoResult<VerifiedCopy> copy_file_verified(const fs::path& source, const fs::path& destination_root,
                                          const fs::path& destination,
                                          const std::optional<std::string>& expected_sha256) {
  // Opened before any folder is made, so a missing source leaves no empty folders behind.
  auto in = copy_open_regular(source);
  if (!in.ok()) {
    if (in.error().kind == IoErrorKind::not_found || is_not_a_regular_file(in.error()))
      return failure(copy_error(IoErrorKind::not_found, "snapshot_file_missing"));
    return std::move(in).take_failure();
  }
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  if (auto inside = check_path_inside_root(destination_root, destination); !inside.ok()) {
    return std::move(inside).take_failure();
  }

  // A destination already there counts only when it holds the source's bytes.
  std::optional<std::string> existing;
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // An existing file that cannot be read leaves `existing` empty, which counts as different and
    // leads to its replacement.
    if (auto digest = sha256_of_file(destination); digest.ok()) existing = std::move(*digest);
  }

  // Beside the destination, because rename cannot cross file systems.
  const fs::path temp = destination.parent_path() / copy_temp_name_for(destination);
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return failure(IoError::from_errno(errno));
  const auto drop_temp = [&] { (void)::unlink(temp.c_str()); };

  Sha256 source_hash;
  auto copied = copy_read_all(in->get(), [&](std::string_view bytes) -> IoStatus {
    // The hash covers the very bytes being written, so a source that changes meanwhile cannot make
    // the digest and the copy disagree.
    source_hash.update(bytes);
    return write_all(out.get(), bytes);
  });
  if (!copied.ok()) {
    drop_temp();
    return std::move(copied).take_failure();
  }
  const std::string source_digest = source_hash.final_hex();
  // Tested before the existing destination is considered, so a source with the wrong bytes fails
  // even when the destination holds the same ones.
  if (expected_sha256 && *expected_sha256 != source_digest) {
    drop_temp();
    return failure(copy_error(IoErrorKind::invalid_data, "version_content_corrupt"));
  }
  if (existing && *existing == source_digest) {
    drop_temp();
    return VerifiedCopy{destination, *copied, false};
  }
  if (::fsync(out.get()) != 0) {
    // Saved first, since the unlink in drop_temp may overwrite errno.
    const int err = errno;
    drop_temp();
    return failure(IoError::from_errno(err));
  }
  out.reset();
  auto written_digest = sha256_of_file(temp);
  if (!written_digest.ok() || *written_digest != source_digest) {
    drop_temp();
    return failure(copy_error(IoErrorKind::invalid_data, "storage_pool_copy_mismatch"));
  }
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    const int err = errno;
    drop_temp();
    return failure(IoError::from_errno(err));
  }
  if (auto synced = copy_sync_folder(destination.parent_path()); !synced.ok()) return std::move(synced).take_failure();
  return VerifiedCopy{destination, *copied, true};
}

}  // namespace kelvo::history
