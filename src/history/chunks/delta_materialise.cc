/*
 * Rebuilds content from a manifest's chunks: whole in memory, whole into a file, or one byte
 * range. Each way verifies the manifest, then joins chunks obtained from read_verified_chunk in
 * content order, and gives an error instead of partial content. A file is first written under a
 * temporary name beside the destination and renamed once the byte count and the optional check
 * agree. With several hash threads, workers read ahead inside a bounded window while the calling
 * thread alone writes.
 */
#include "history/chunks/delta_materialise.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/create_dirs.h"
#include "base/saturating.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunk_verify.h"
#include "history/chunks/chunk_workers.h"

namespace kelvo::history {

namespace fs = std::filesystem;

namespace {

// How many bytes of chunks may be read ahead of the one being written.
constexpr uint64_t kMaterialiseWindowBytes = 64ull << 20;

IoError size_mismatch() { return chunk_store_error(IoErrorKind::invalid_data, "materialized_size_mismatch"); }

IoResult<LocalDeltaManifest> load_checked(const fs::path& manifest_path) {
  auto manifest = load_local_delta_manifest(manifest_path);
  if (!manifest.ok()) return manifest;
  if (IoStatus v = verify_local_delta_manifest(*manifest); !v.ok()) return std::move(v).take_failure();
  return manifest;
}

}  // namespace

// On success `temp` names the new file and the caller owns the descriptor. Being in the
// destination's folder lets the later rename replace the name in one step, without a copy across
// file systems.
IoResult<int> create_temp_beside(const fs::path& destination, fs::path& temp) {
  const fs::path first =
      destination.parent_path() /
      atomic_temp_name(destination.filename().string(), static_cast<int>(::getpid()), now_ms());
  temp = first;
  for (int attempt = 1;; ++attempt) {
    // O_EXCL makes an existing name fail with EEXIST instead of opening someone else's file.
    const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt > 64) return failure(IoError::from_errno(errno));
    // Starts again from the first name so suffixes do not pile up: after the plain name come .1 to
    // .64, 65 tries in all, and then EEXIST is returned.
    temp = first;
    temp += "." + std::to_string(attempt);
  }
}

// Takes over `fd`: it is closed on success and on failure, so the caller must not close it again.
// Any failure up to the rename also removes the temporary file.
IoStatus finish_temp_file(int fd, const fs::path& temp, const fs::path& destination, Durability durability) {
  const auto fail = [&](IoError e) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return failure(std::move(e));
  };
  // The bytes are synced before the rename, so that the destination name does not reach the disk
  // ahead of its content.
  if (durability_syncs_bytes(durability) && ::fsync(fd) != 0) {
    // Taken before close, which may overwrite errno.
    IoError e = IoError::from_errno(errno);
    ::close(fd);
    return fail(std::move(e));
  }
  // On Linux the descriptor is released even when close reports EINTR, so that counts as closed
  // and is not retried.
  if (::close(fd) != 0 && errno != EINTR) return fail(IoError::from_errno(errno));
  if (::rename(temp.c_str(), destination.c_str()) != 0) return fail(IoError::from_errno(errno));
  if (!durability_syncs_name(durability)) return {};
  // A bare file name has an empty parent path, which open would refuse; its folder is the current
  // one.
  const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already taken effect, so the outcome of syncing the folder does not change the
  // result.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

IoResult<std::string> materialize_manifest_in_memory(const fs::path& root, std::string_view chunk_dir_rel,
                                                     const LocalDeltaManifest& manifest) {
  if (IoStatus v = verify_local_delta_manifest(manifest); !v.ok()) return std::move(v).take_failure();
  std::string out;
  try {
    // Reserving first turns a size that memory cannot hold into an error before a chunk is read. A
    // verified manifest may claim up to 250000 * 16777216 = 4194304000000 bytes.
    out.reserve(static_cast<size_t>(manifest.size));
  } catch (const std::bad_alloc&) {
    return failure(chunk_store_error(IoErrorKind::invalid_data, "invalid_data"));
  } catch (const std::length_error&) {
    return failure(chunk_store_error(IoErrorKind::invalid_data, "invalid_data"));
  }
  for (const ChunkEntry& entry : manifest.chunks) {
    auto bytes = read_verified_chunk(root, chunk_dir_rel, entry);
    if (!bytes.ok()) return std::move(bytes).take_failure();
    out += *bytes;
  }
  if (out.size() != manifest.size) return failure(size_mismatch());
  return out;
}

IoResult<uint64_t> materialize_manifest_to_path(const fs::path& root, std::string_view chunk_dir_rel,
                                                const fs::path& manifest_path, const fs::path& destination,
                                                WrittenContentCheck* check, ChunkPipeline pipeline,
                                                Durability durability) {
  auto manifest = load_checked(manifest_path);
  if (!manifest.ok()) return std::move(manifest).take_failure();
  if (!destination.parent_path().empty()) {
    if (IoStatus made = create_dir_all(destination.parent_path()); !made.ok()) return std::move(made).take_failure();
  }
  fs::path temp;
  auto fd = create_temp_beside(destination, temp);
  if (!fd.ok()) return std::move(fd).take_failure();
  // For use only while this function owns the descriptor. Once finish_temp_file has been called,
  // errors are returned directly, or the descriptor would be closed twice.
  const auto fail = [&](IoError e) {
    ::close(*fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return failure(std::move(e));
  };
  uint64_t total = 0;
  // Runs only on the calling thread, in content order, so `check` needs no lock and sees just the
  // bytes that were written.
  const auto take = [&](IoResult<std::string>& bytes) -> IoStatus {
    if (!bytes.ok()) return std::move(bytes).take_failure();
    if (IoStatus w = write_all(*fd, *bytes); !w.ok()) return w;
    if (check != nullptr) check->written(*bytes);
    total = add_saturating(total, bytes->size());
    return {};
  };
  const std::vector<ChunkEntry>& chunks = manifest->chunks;
  // An empty manifest also comes this way and gives an empty file.
  if (pipeline.hash_threads <= 1 || chunks.size() < 2) {
    for (const ChunkEntry& entry : chunks) {
      auto bytes = read_verified_chunk(root, chunk_dir_rel, entry);
      if (IoStatus taken = take(bytes); !taken.ok()) return fail(std::move(taken).error());
    }
  } else {
    // The chunks are read and checked on the workers, a window of them ahead; this
    // thread takes each in content order, writes it and shows it to `check`. The
    // first failure in content order is the one returned, as on the sequential path.
    struct Slot {
      bool done = false;
      std::optional<IoResult<std::string>> bytes;
    };
    // Sized once and never resized, so workers can fill their own slot by index. `mu` guards both
    // members of a slot.
    std::vector<Slot> slots(chunks.size());
    std::mutex mu;
    std::condition_variable ready;
    IoStatus outcome;
    {
      detail::ChunkWorkers workers(pipeline.hash_threads);  // joined before the slots go
      size_t next = 0;
      uint64_t ahead_bytes = 0;
      for (size_t i = 0; i < chunks.size(); ++i) {
        // The chunk waited for next is submitted whatever its size, so the loop cannot stall. With
        // 16 MiB chunks the first round submits four (64 MiB); a fifth would make 80 and waits
        // until chunk 0 is taken.
        while (next < chunks.size() &&
               (next == i || add_saturating(ahead_bytes, chunks[next].size) <= kMaterialiseWindowBytes)) {
          ahead_bytes = add_saturating(ahead_bytes, chunks[next].size);
          // `next` is copied because it moves on before the task runs; the rest is captured by
          // reference and must outlive the workers.
          workers.submit([&, n = next] {
            // Read outside the lock, so workers do not hold each other up.
            auto bytes = read_verified_chunk(root, chunk_dir_rel, chunks[n]);
            std::lock_guard lock(mu);
            slots[n].bytes.emplace(std::move(bytes));
            slots[n].done = true;
            ready.notify_all();
          });
          ++next;
        }
        std::optional<IoResult<std::string>> bytes;
        {
          std::unique_lock lock(mu);
          ready.wait(lock, [&] { return slots[i].done; });
          bytes = std::move(slots[i].bytes);
          // Leaves the slot empty, so memory follows the window and not the whole content.
          slots[i].bytes.reset();
        }
        ahead_bytes -= std::min<uint64_t>(ahead_bytes, chunks[i].size);
        outcome = take(*bytes);
        // The error is handled after the block, when no worker is using the slots any more.
        if (!outcome.ok()) break;
      }
      // Leaving the block waits for the chunks still in the window (at most its size).
    }
    if (!outcome.ok()) return fail(std::move(outcome).error());
  }
  if (total != manifest->size) return fail(size_mismatch());
  if (check != nullptr) {
    if (IoStatus checked = check->finish(); !checked.ok()) return fail(std::move(checked).error());
  }
  if (IoStatus done = finish_temp_file(*fd, temp, destination, durability); !done.ok()) {
    return std::move(done).take_failure();
  }
  // Looks at the size through the destination's name. By now an earlier file there has been
  // replaced, so a mismatch removes the new one and does not bring the old one back.
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
  if (static_cast<uint64_t>(st.st_size) != manifest->size) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    return failure(size_mismatch());
  }
  return total;
}

// Walks the chunks with [s, e) as the current one's place in the content. Three chunks of 4 bytes,
// offset 3 and length 6 give range_end 9 and pieces of 1 byte (from 3 in chunk 0), 4 bytes and 1
// byte.
IoResult<std::vector<ManifestRangePiece>> plan_manifest_range(const LocalDeltaManifest& manifest, uint64_t offset,
                                                              uint64_t length) {
  if (IoStatus v = verify_local_delta_manifest(manifest); !v.ok()) return std::move(v).take_failure();
  std::vector<ManifestRangePiece> out;
  if (length == 0 || offset >= manifest.size) return out;
  // The length is cut to what remains before adding, so a huge length means "to the end" and
  // cannot wrap.
  const uint64_t range_end = add_saturating(offset, std::min(manifest.size - offset, length));
  uint64_t s = 0;
  for (size_t i = 0; i < manifest.chunks.size(); ++i) {
    const uint64_t e = add_saturating(s, manifest.chunks[i].size);
    if (e <= offset) {
      s = e;
      continue;
    }
    if (s >= range_end) break;
    const uint64_t in_chunk = offset > s ? offset - s : 0;
    const uint64_t file_offset = s + in_chunk;
    const uint64_t piece_end = std::min(e, range_end);
    // A chunk of size 0 inside the range yields no piece.
    if (piece_end > file_offset) out.push_back({i, file_offset, in_chunk, piece_end - file_offset});
    s = e;
  }
  return out;
}

IoResult<std::string> read_manifest_range(const fs::path& root, std::string_view chunk_dir_rel,
                                          const fs::path& manifest_path, uint64_t offset, uint64_t length) {
  auto manifest = load_checked(manifest_path);
  if (!manifest.ok()) return std::move(manifest).take_failure();
  // The same cut as in the plan, needed here to size the buffer: size 10, offset 8, length 5 gives
  // 2. An offset at or past the end gives an empty string, not an error.
  const uint64_t effective =
      length != 0 && offset < manifest->size ? std::min(manifest->size - offset, length) : 0;
  auto plan = plan_manifest_range(*manifest, offset, effective);
  if (!plan.ok()) return std::move(plan).take_failure();
  std::string out;
  try {
    out.reserve(static_cast<size_t>(effective));
  } catch (const std::exception&) {
    return failure(chunk_store_error(IoErrorKind::invalid_data, "invalid_data"));
  }
  for (const ManifestRangePiece& piece : *plan) {
    if (piece.length == 0) continue;
    const ChunkEntry& entry = manifest->chunks[piece.chunk_index];
    if (add_saturating(piece.offset_in_chunk, piece.length) > entry.size) {
      return failure(chunk_store_error(IoErrorKind::invalid_input, "invalid_data"));
    }
    // Reads the whole chunk even for one byte of it, since its hash covers the whole chunk.
    auto bytes = read_verified_chunk(root, chunk_dir_rel, entry);
    if (!bytes.ok()) return std::move(bytes).take_failure();
    out.append(*bytes, piece.offset_in_chunk, piece.length);
  }
  return out;
}

}  // namespace kelvo::history
