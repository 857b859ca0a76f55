#include "history/chunks/delta_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/create_dirs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunk_verify.h"
#include "history/chunks/chunk_workers.h"

namespace kelvo::history {

namespace fs = std::filesystem;

namespace {

IoError verify_failed() { return chunk_store_error(IoErrorKind::invalid_data, "delta_write_verify_failed"); }

IoStatus sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(IoError::from_errno(errno));
  IoStatus out;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) {
    out = failure(IoError::from_errno(errno));
  }
  ::close(fd);
  return out;
}

bool is_damage(const IoError& e) {
  const std::string code = io_error_code(e);
  return code == "chunk_size_mismatch" || code == "chunk_content_hash_mismatch" || code == "path_not_found";
}

// Creates the missing folders up to `folder`, noting each new one: its parent's entry
// must be synced before a manifest may name anything inside it.
IoStatus make_folders(const fs::path& folder, std::set<fs::path>& to_sync) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (missing.empty()) return {};
  if (IoStatus made = create_dir_all(folder); !made.ok()) return std::move(made).take_failure();
  for (const fs::path& p : missing) to_sync.insert(p.parent_path());
  return {};
}

// The bytes of the pieces to write, each read once from the source into a buffer of
// its own that stays untouched until both the chunk's write and its hash are done: the
// hash then names exactly the bytes written (a read-back of the temporary would only
// show what the page cache holds of that same buffer). At most `kBuffers` pieces are
// in flight; a source that holds its content whole is handed out as it is.
class PieceBytes {
 public:
  static constexpr size_t kBuffers = 4;

  explicit PieceBytes(ContentSource& source) : source_(source), whole_(source.contiguous()) {}

  struct Held {
    std::string_view bytes;
    size_t slot = kBuffers;  // kBuffers: no buffer held (a whole source)
  };

  // The bytes of `p` in a free buffer (waiting for one); "delta_write_verify_failed"
  // when the source no longer has them. The buffer is held until release(slot).
  IoResult<Held> get(const PlannedPiece& p) {
    if (whole_.has_value()) {
      if (p.offset > whole_->size() || whole_->size() - p.offset < p.length) return failure(verify_failed());
      return Held{whole_->substr(p.offset, p.length), kBuffers};
    }
    if (p.length > kMaxChunkBytes) return failure(verify_failed());
    size_t slot = kBuffers;
    {
      std::unique_lock lock(mu_);
      freed_.wait(lock, [this] { return busy_.count() < kBuffers; });
      for (size_t i = 0; i < kBuffers; ++i) {
        if (!busy_.test(i)) {
          slot = i;
          break;
        }
      }
      busy_.set(slot);
    }
    if (!buffers_[slot]) buffers_[slot] = std::make_unique_for_overwrite<char[]>(kMaxChunkBytes);
    auto n = read_fully(source_, p.offset, buffers_[slot].get(), p.length);
    if (!n.ok() || *n != p.length) {
      release(slot);
      if (!n.ok()) return std::move(n).take_failure();
      return failure(verify_failed());
    }
    return Held{std::string_view(buffers_[slot].get(), p.length), slot};
  }

  // Gives the buffer of a piece back (any thread); a whole source's slot is ignored.
  void release(size_t slot) {
    if (slot >= kBuffers) return;
    {
      std::lock_guard lock(mu_);
      busy_.reset(slot);
    }
    freed_.notify_all();
  }

 private:
  ContentSource& source_;
  std::optional<std::string_view> whole_;
  std::array<std::unique_ptr<char[]>, kBuffers> buffers_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::bitset<kBuffers> busy_;
};

// The bytes a chunk is written from are the piece planned: the source may have
// changed since it was cut ("chunk_content_hash_mismatch").
IoStatus verify_piece_bytes(const ChunkEntry& entry, std::string_view bytes) {
  return verify_chunk_bytes(entry, bytes);
}

bool plan_is_whole(const ChunkPlan& plan) {
  uint64_t at = 0;
  for (const PlannedPiece& p : plan.pieces) {
    if (p.offset != at || p.length == 0 || p.length > kMaxChunkBytes) return false;
    at += p.length;
  }
  return at == plan.content_bytes && plan.pieces.size() <= kMaxManifestChunks;
}

// A target whose manifest could be written and read back.
IoStatus check_target(const DeltaWriteTarget& target) {
  // A file id the loader would cut could never be read back.
  if (is_blank(target.file_id) || target.file_id.size() > kManifestIdCutBytes) {
    return failure(chunk_store_error(IoErrorKind::invalid_data, "invalid_data"));
  }
  const std::string manifest_name = target.manifest_path.filename().string();
  if (!target.manifest_path.is_absolute() || manifest_name.empty() || manifest_name == "." || manifest_name == "..") {
    return failure(chunk_store_error(IoErrorKind::invalid_input, "invalid_path"));
  }
  return {};
}

// True when the file at `path` is a regular file (a final link is not followed) that
// holds exactly `bytes`, read from where it lies.
bool chunk_file_equals(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool equal = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == bytes.size();
  constexpr size_t kBlock = 1u << 20;
  thread_local std::unique_ptr<char[]> block;
  if (equal && !block) block = std::make_unique_for_overwrite<char[]>(kBlock);
  size_t done = 0;
  while (equal && done < bytes.size()) {
    const ssize_t n = ::pread(fd, block.get(), std::min(kBlock, bytes.size() - done), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memcmp(block.get(), bytes.data() + done, static_cast<size_t>(n)) != 0) equal = false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  ::close(fd);
  return equal;
}

// A chunk file written under its temporary name, not yet made durable nor renamed.
struct StagedChunk {
  size_t piece_index = 0;
  fs::path path;      // the chunk's own name
  fs::path temp;      // where its bytes are; emptied once renamed or removed
  bool present = false;  // a damaged file stands at `path`, which the rename replaces
};

std::atomic<DeltaWriteFault> g_fault{DeltaWriteFault::none};

// Writes `bytes` to a new temporary file beside `path` (created exclusively, never
// through a link) and starts its write-back, without waiting for it: the version's
// chunks are made durable together once all are written (publish_staged). On a failed
// write the temporary file is removed and `temp` left empty.
IoStatus write_chunk_temp(const fs::path& path, std::string_view bytes, fs::path& temp) {
  const fs::path first = path.parent_path() / atomic_temp_name(path.filename().string(), ::getpid(), now_ms());
  fs::path at = first;
  int fd = -1;
  for (int attempt = 1; fd < 0; ++attempt) {
    fd = ::open(at.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST || attempt > 64) return failure(IoError::from_errno(errno));
    at = first;
    at += "." + std::to_string(attempt);
  }
  IoStatus written = write_all(fd, bytes);
  // The disk starts on these bytes while the next pieces are cut; the sync before the
  // renames then waits for little. Only a hint: a file system without it loses nothing.
  if (written.ok()) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0 && errno != EINTR && written.ok()) written = failure(IoError::from_errno(errno));
  if (!written.ok()) {
    ::unlink(at.c_str());
    return written;
  }
  temp = std::move(at);
  return {};
}

IoStatus fdatasync_path(const fs::path& path) {
  if (g_fault == DeltaWriteFault::sync_error) return failure(IoError::from_errno(EIO));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure(IoError::from_errno(errno));
  IoStatus out;
  if (::fdatasync(fd) != 0) out = failure(IoError::from_errno(errno));
  ::close(fd);
  return out;
}

// Moves a staged chunk to its name. A missing chunk never replaces a file that came to
// stand there meanwhile (RENAME_NOREPLACE, or a hard link where the file system lacks
// it): the file found is checked instead and kept when good. A damaged one is replaced.
// `took` is set when the staged bytes are now the chunk file.
IoStatus rename_staged(const DeltaWriteTarget& target, const ChunkEntry& entry, StagedChunk& s, bool& took) {
  took = false;
  if (g_fault == DeltaWriteFault::rename_error_after_first && s.piece_index != 0) {
    return failure(IoError::from_errno(EIO));
  }
  if (s.present) {
    if (::rename(s.temp.c_str(), s.path.c_str()) != 0) return failure(IoError::from_errno(errno));
    s.temp.clear();
    took = true;
    return {};
  }
  int rc = ::renameat2(AT_FDCWD, s.temp.c_str(), AT_FDCWD, s.path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
    rc = ::link(s.temp.c_str(), s.path.c_str());
    if (rc == 0) ::unlink(s.temp.c_str());
  }
  if (rc == 0) {
    s.temp.clear();
    took = true;
    return {};
  }
  if (errno != EEXIST) return failure(IoError::from_errno(errno));
  ::unlink(s.temp.c_str());
  s.temp.clear();
  return verify_chunk_file(target.root, target.chunk_dir_rel, entry);
}

// Publishes the staged chunks of one write: first their bytes are made durable
// together (each file's data synced, side by side on `workers`, after the write-back
// every write started), only then is each renamed to its name, and then each folder
// that got a new entry is synced once. A crash at any moment leaves no chunk name
// whose file lacks its bytes: a name only ever points at synced bytes. The renamed
// chunks the write created are added to `created`; on a failure the caller removes
// those and the temporaries still staged.
//
// Each file is synced rather than its file system once (syncfs): on a disk other
// programs write to as well, syncfs waits for their writes too, and a new 1 GiB file
// was stored slower so (and slower still with a second syncfs for the folders).
IoStatus publish_staged(const DeltaWriteTarget& target, const ChunkPlan& plan, std::vector<StagedChunk>& staged,
                        std::set<fs::path>& folders_to_sync, std::vector<fs::path>& created,
                        detail::ChunkWorkers* workers, DeltaWriteResult& result) {
  const auto entry_of = [&plan](const StagedChunk& s) {
    return ChunkEntry{plan.pieces[s.piece_index].hash, plan.pieces[s.piece_index].length};
  };
  const auto side_by_side = [workers](std::vector<std::pair<fs::path, IoStatus>>& jobs, auto sync) -> IoStatus {
    if (workers == nullptr) {
      for (auto& j : jobs) j.second = sync(j.first);
    } else {
      for (auto& j : jobs) workers->submit([&j, sync] { j.second = sync(j.first); });
      workers->wait_idle();
    }
    for (auto& j : jobs) {
      if (!j.second.ok()) return j.second;
    }
    return {};
  };

  std::vector<std::pair<fs::path, IoStatus>> file_syncs;
  file_syncs.reserve(staged.size());
  for (const StagedChunk& s : staged) file_syncs.push_back({s.temp, {}});
  if (IoStatus synced = side_by_side(file_syncs, fdatasync_path); !synced.ok()) return synced;

  for (StagedChunk& s : staged) {
    bool took = false;
    if (IoStatus moved = rename_staged(target, entry_of(s), s, took); !moved.ok()) return moved;
    if (!took) continue;
    if (!s.present) created.push_back(s.path);
    folders_to_sync.insert(s.path.parent_path());
    (s.present ? result.chunks_repaired : result.chunks_written) += 1;
    result.bytes_written += plan.pieces[s.piece_index].length;
  }

  std::vector<std::pair<fs::path, IoStatus>> folder_syncs;
  folder_syncs.reserve(folders_to_sync.size());
  for (const fs::path& folder : folders_to_sync) folder_syncs.push_back({folder, {}});
  if (IoStatus synced = side_by_side(folder_syncs, sync_folder); !synced.ok()) return synced;
  folders_to_sync.clear();
  return {};
}

// Stages each distinct piece whose chunk is missing or damaged, one after another.
IoStatus stage_pieces_sequential(const DeltaWriteTarget& target, const ChunkPlan& plan, ContentSource& source,
                                 ChunkStaging* staging, std::vector<ChunkEntry>& chunks,
                                 std::set<fs::path>& folders_to_sync, std::vector<StagedChunk>& staged) {
  std::unordered_set<std::string> proven;
  PieceBytes piece_bytes(source);
  for (size_t i = 0; i < plan.pieces.size(); ++i) {
    const PlannedPiece& p = plan.pieces[i];
    const ChunkEntry entry{p.hash, p.length};
    chunks.push_back(entry);
    if (proven.contains(p.hash)) continue;
    auto path = resolve_chunk_path(target.root, target.chunk_dir_rel, p.hash);
    if (!path.ok()) return std::move(path).take_failure();
    if (staging != nullptr) {
      if (std::optional<fs::path> temp = staging->take_written(p)) {
        staged.push_back({i, *path, std::move(*temp), false});
        proven.insert(p.hash);
        continue;
      }
      if (staging->proven(p)) {
        proven.insert(p.hash);
        continue;
      }
    }

    struct stat st {};
    const bool present = ::lstat(path->c_str(), &st) == 0;
    if (present) {
      IoStatus existing = verify_chunk_file(target.root, target.chunk_dir_rel, entry);
      if (existing.ok()) {
        proven.insert(p.hash);
        continue;
      }
      if (!is_damage(existing.error())) return existing;
      // A damaged chunk is replaced, once its path is known to lie inside the pool.
      if (IoStatus inside = check_path_inside_root(target.root, *path); !inside.ok()) return inside;
      if (S_ISDIR(st.st_mode)) return existing;
    }

    auto held = piece_bytes.get(p);
    if (!held.ok()) return std::move(held).take_failure();
    IoStatus piece = verify_piece_bytes(entry, held->bytes);
    if (piece.ok()) piece = make_folders(path->parent_path(), folders_to_sync);
    StagedChunk s{i, *path, {}, present};
    if (piece.ok()) piece = write_chunk_temp(s.path, held->bytes, s.temp);
    piece_bytes.release(held->slot);
    if (!piece.ok()) return piece;
    staged.push_back(s);
    proven.insert(p.hash);
  }
  return {};
}

// What one distinct piece needs: its chunk file checked on a worker, then (on the
// calling thread, in piece order) written under a temporary name when missing or
// damaged, its bytes hashed on a worker meanwhile.
struct DistinctPiece {
  size_t piece_index = 0;
  fs::path path;
  bool checked = false;  // the existing file was looked at
  bool needs_write = false;
  bool present = false;
  IoStatus check;         // a failure stops the write at this piece
  bool written = false;
  fs::path temp;
  IoStatus back;          // the check of the bytes the temporary was written from
};

// The same files as stage_pieces_sequential, with the checks and the hashes of the written bytes on
// `workers`. Chunks are written in piece order on the calling thread. A failure is
// the one the sequential store would give first.
IoStatus stage_pieces_pipelined(const DeltaWriteTarget& target, const ChunkPlan& plan, ContentSource& source,
                                ChunkStaging* staging, detail::ChunkWorkers& workers, std::vector<ChunkEntry>& chunks,
                                std::set<fs::path>& folders_to_sync, std::vector<StagedChunk>& staged) {
  std::vector<DistinctPiece> distinct;
  std::optional<IoError> resolve_error;  // stops the store after the distinct pieces before it
  {
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i < plan.pieces.size(); ++i) {
      const PlannedPiece& p = plan.pieces[i];
      chunks.push_back({p.hash, p.length});
      if (resolve_error || !seen.insert(p.hash).second) continue;
      auto path = resolve_chunk_path(target.root, target.chunk_dir_rel, p.hash);
      if (!path.ok()) {
        resolve_error = std::move(path).error();
        continue;
      }
      DistinctPiece d{i, std::move(path).value()};
      if (staging != nullptr) {
        // Written or proven while the plan was made: neither read nor checked again.
        if (std::optional<fs::path> temp = staging->take_written(p)) {
          d.checked = true;
          d.written = true;
          d.temp = std::move(*temp);
        } else if (staging->proven(p)) {
          d.checked = true;
        }
      }
      distinct.push_back(std::move(d));
    }
  }

  std::mutex mu;
  std::condition_variable changed;
  std::atomic<bool> stopping{false};
  const auto entry_of = [&plan](const DistinctPiece& d) {
    return ChunkEntry{plan.pieces[d.piece_index].hash, plan.pieces[d.piece_index].length};
  };
  for (DistinctPiece& d : distinct) {
    if (d.checked) continue;
    workers.submit([&, dp = &d] {
      bool needs_write = false;
      bool present = false;
      IoStatus check;
      if (!stopping.load(std::memory_order_relaxed)) {
        struct stat st {};
        present = ::lstat(dp->path.c_str(), &st) == 0;
        needs_write = !present;
        if (present) {
          IoStatus existing = verify_chunk_file(target.root, target.chunk_dir_rel, entry_of(*dp));
          if (!existing.ok()) {
            if (!is_damage(existing.error())) {
              check = std::move(existing);
            } else if (IoStatus inside = check_path_inside_root(target.root, dp->path); !inside.ok()) {
              check = std::move(inside);
            } else if (S_ISDIR(st.st_mode)) {
              check = std::move(existing);
            } else {
              needs_write = true;
            }
          }
        }
      }
      {
        std::lock_guard lock(mu);
        dp->checked = true;
        dp->needs_write = needs_write;
        dp->present = present;
        dp->check = std::move(check);
      }
      changed.notify_all();
    });
  }

  PieceBytes piece_bytes(source);
  std::optional<IoError> stop_error;
  for (DistinctPiece& d : distinct) {
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&d] { return d.checked; });
    }
    if (!d.check.ok()) {
      stop_error = d.check.error();
      break;
    }
    if (!d.needs_write) continue;
    const PlannedPiece& p = plan.pieces[d.piece_index];
    auto held = piece_bytes.get(p);
    if (!held.ok()) {
      stop_error = std::move(held).error();
      break;
    }
    // The piece is hashed on a worker while it is written from the same buffer, which
    // neither touches until both are done.
    workers.submit([&, dp = &d, view = held->bytes, slot = held->slot] {
      IoStatus back = verify_piece_bytes(entry_of(*dp), view);
      piece_bytes.release(slot);
      std::lock_guard lock(mu);
      dp->back = std::move(back);
    });
    if (IoStatus made = make_folders(d.path.parent_path(), folders_to_sync); !made.ok()) {
      stop_error = made.error();
      break;
    }
    fs::path temp;
    if (IoStatus written = write_chunk_temp(d.path, held->bytes, temp); !written.ok()) {
      stop_error = written.error();
      break;
    }
    {
      std::lock_guard lock(mu);
      d.temp = std::move(temp);
      d.written = true;
    }
  }
  if (!stop_error && resolve_error) stop_error = resolve_error;
  if (stop_error) stopping = true;
  workers.wait_idle();

  // Every written temporary is handed over, so that a failure removes it; the first
  // hash failure in piece order is the failure, before any later stop.
  std::optional<IoError> first_back_error;
  for (DistinctPiece& d : distinct) {
    if (!d.written) continue;
    staged.push_back({d.piece_index, d.path, d.temp, d.present});
    if (!d.back.ok() && !first_back_error) first_back_error = d.back.error();
  }
  if (first_back_error || stop_error) return failure(std::move(first_back_error ? *first_back_error : *stop_error));
  return {};
}

}  // namespace

ChunkStaging::ChunkStaging(const DeltaWriteTarget& target, bool write_missing)
    : target_(target), enabled_(check_target(target).ok()), write_missing_(write_missing) {}

ChunkStaging::~ChunkStaging() {
  for (const auto& [hash, s] : staged_) {
    if (!s.temp.empty()) ::unlink(s.temp.c_str());
  }
}

void ChunkStaging::visit(const PlannedPiece& piece, std::string_view bytes) {
  if (!enabled_ || bytes.size() != piece.length) return;
  auto path = resolve_chunk_path(target_.root, target_.chunk_dir_rel, piece.hash);
  if (!path.ok()) return;
  {
    std::lock_guard lock(mu_);
    if (!staged_.try_emplace(piece.hash, Staged{piece.length}).second) return;  // claimed by another visit
  }
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    if (!chunk_file_equals(*path, bytes)) return;  // damaged or not a file: the writer mends it
    std::lock_guard lock(mu_);
    staged_[piece.hash].proven = true;
    return;
  }
  if (errno != ENOENT || !write_missing_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(mu_);
    const fs::path folder = path->parent_path();
    if (!folders_made_.contains(folder)) {
      if (!make_folders(folder, folders_to_sync_).ok()) return;
      folders_made_.insert(folder);
    }
  }
  fs::path temp;
  if (!write_chunk_temp(*path, bytes, temp).ok()) {
    // The writer meets the failure itself; a full disk is not tried piece after piece.
    write_missing_ = false;
    return;
  }
  std::lock_guard lock(mu_);
  staged_[piece.hash].temp = std::move(temp);
}

std::optional<ChunkStaging::Staged> ChunkStaging::find(const PlannedPiece& piece) {
  std::lock_guard lock(mu_);
  auto it = staged_.find(piece.hash);
  if (it == staged_.end() || it->second.length != piece.length) return std::nullopt;
  return it->second;
}

std::optional<fs::path> ChunkStaging::take_written(const PlannedPiece& piece) {
  std::lock_guard lock(mu_);
  auto it = staged_.find(piece.hash);
  if (it == staged_.end() || it->second.length != piece.length || it->second.temp.empty()) return std::nullopt;
  return std::exchange(it->second.temp, fs::path());
}

bool ChunkStaging::proven(const PlannedPiece& piece) {
  const std::optional<Staged> s = find(piece);
  return s && s->proven;
}

std::set<fs::path> ChunkStaging::folders_to_sync() {
  std::lock_guard lock(mu_);
  return folders_to_sync_;
}

void set_delta_write_fault_for_testing(DeltaWriteFault fault) { g_fault = fault; }

IoResult<DeltaWriteResult> write_delta_plan(const DeltaWriteTarget& target, const ChunkPlan& plan,
                                            ContentSource& source, const ChunkPipeline& pipeline) {
  return write_delta_plan(target, plan, source, pipeline, nullptr);
}

IoResult<DeltaWriteResult> write_delta_plan(const DeltaWriteTarget& target, const ChunkPlan& plan,
                                            ContentSource& source, const ChunkPipeline& pipeline,
                                            ChunkStaging* staging) {
  if (IoStatus usable = check_target(target); !usable.ok()) return std::move(usable).take_failure();
  if (!plan_is_whole(plan)) return failure(verify_failed());

  DeltaWriteResult result;
  std::vector<ChunkEntry> chunks;
  chunks.reserve(plan.pieces.size());
  std::set<fs::path> folders_to_sync;
  if (staging != nullptr) folders_to_sync = staging->folders_to_sync();
  // The chunk files this write created: a write that fails removes them again (the
  // file's chunk folder is written only under its stripe, which the caller holds, so
  // no other write can have come to rely on one meanwhile).
  std::vector<fs::path> created;
  // The temporaries of chunks not yet renamed: a write that fails removes them too.
  std::vector<StagedChunk> staged;
  const auto fail = [&created, &staged](IoError error) -> IoResult<DeltaWriteResult> {
    std::error_code ignored;
    for (const StagedChunk& s : staged) {
      if (!s.temp.empty()) fs::remove(s.temp, ignored);
    }
    for (const fs::path& chunk : created) fs::remove(chunk, ignored);
    return failure(std::move(error));
  };
  {
    std::optional<detail::ChunkWorkers> workers;
    if (pipeline.hash_threads > 1) workers.emplace(pipeline.hash_threads);
    IoStatus stored = workers ? stage_pieces_pipelined(target, plan, source, staging, *workers, chunks,
                                                       folders_to_sync, staged)
                              : stage_pieces_sequential(target, plan, source, staging, chunks, folders_to_sync, staged);
    if (stored.ok()) {
      stored = publish_staged(target, plan, staged, folders_to_sync, created, workers ? &*workers : nullptr, result);
    }
    if (!stored.ok()) return fail(stored.error());
  }
  for (const fs::path& folder : folders_to_sync) {
    if (IoStatus synced = sync_folder(folder); !synced.ok()) return fail(synced.error());
  }

  LocalDeltaManifest manifest;
  manifest.file_id = target.file_id;
  manifest.size = plan.content_bytes;
  manifest.mtime = target.mtime;
  manifest.chunks = std::move(chunks);
  manifest.chunking_mode = plan.mode;
  manifest.meta.original_name_hint = truncate_utf8_to(target.name_hint, kManifestNameHintCutBytes);
  manifest.manifest_id = local_delta_manifest_id(manifest.file_id, manifest.size, manifest.mtime, manifest.chunks);

  std::set<fs::path> manifest_folders;
  if (IoStatus made = make_folders(target.manifest_path.parent_path(), manifest_folders); !made.ok())
    return fail(made.error());
  for (const fs::path& folder : manifest_folders) {
    if (IoStatus synced = sync_folder(folder); !synced.ok()) return fail(synced.error());
  }
  if (IoStatus written = write_file_atomic_at(target.manifest_path, write_local_delta_manifest_json(manifest));
      !written.ok()) {
    return fail(written.error());
  }

  auto back = load_local_delta_manifest(target.manifest_path);
  if (!back.ok()) {
    std::error_code ignored;
    fs::remove(target.manifest_path, ignored);  // never a manifest naming a removed chunk
    return fail(back.error());
  }
  if (back->chunks != manifest.chunks || back->size != manifest.size || back->file_id != manifest.file_id) {
    std::error_code ignored;
    fs::remove(target.manifest_path, ignored);
    return fail(verify_failed());
  }
  result.manifest = std::move(back).value();
  return result;
}

IoResult<DeltaWriteResult> write_delta_plan(const DeltaWriteTarget& target, const ChunkPlan& plan,
                                            ContentSource& source) {
  return write_delta_plan(target, plan, source, default_chunk_pipeline());
}

IoResult<DeltaWriteResult> write_local_delta_version(const DeltaWriteTarget& target, ContentSource& source,
                                                     ChunkingMode mode, const ChunkPipeline& pipeline) {
  if (IoStatus usable = check_target(target); !usable.ok()) return std::move(usable).take_failure();
  ChunkStaging staging(target, true);
  ChunkPipeline staged_on = pipeline;
  staged_on.piece_visitor = &staging;
  auto plan = plan_chunks(source, mode, staged_on);
  if (!plan.ok()) return std::move(plan).take_failure();
  return write_delta_plan(target, *plan, source, pipeline, &staging);
}

IoResult<DeltaWriteResult> write_local_delta_version(const DeltaWriteTarget& target, ContentSource& source,
                                                     ChunkingMode mode) {
  return write_local_delta_version(target, source, mode, default_chunk_pipeline());
}

IoResult<DeltaWriteResult> write_local_delta_version(const DeltaWriteTarget& target, std::string_view content,
                                                     ChunkingMode mode) {
  MemoryContentSource source(content);
  return write_local_delta_version(target, source, mode);
}

}  // namespace kelvo::history
