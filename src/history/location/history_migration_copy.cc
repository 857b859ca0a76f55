/*
 * Copies planned entries and proves each copy by reading it back. Workers draw indexes from a
 * shared counter, copy one entry with retries, store its digest in the slot of the same index and
 * then report progress. The first failure or a stop request is recorded once and makes the other
 * workers finish after their current entry. The digests are later compared with the source before
 * anything is deleted.
 */
#include "history/location/history_migration_copy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/unique_fd.h"

#include "base/atomic_file.h"
#include "base/saturating.h"
#include "base/sha256.h"

namespace kelvo::history {

namespace fs = std::filesystem;

namespace {

// With five attempts the waits between them add up to 300 + 600 + 900 + 1200 = 3000 ms for an
// entry that keeps failing.
constexpr int kCopyAttempts = 5;
// Allocated once per streamed file, so six busy workers hold about 6 MiB.
constexpr size_t kChunkBytes = 1 << 20;
constexpr auto kEventEvery = std::chrono::milliseconds(400);

IoError os_error(int errnum) { return IoError::from_errno(errnum); }
IoError copy_code_error(const char* code) { return IoError::with_message(IoErrorKind::other, code); }

// Opens a regular file to read: no final link followed, no blocking on a FIFO.
IoResult<int> open_regular_for_reading(const fs::path& file, struct stat& st) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW a link as the last component fails with ELOOP, which is reported like any
    // other entry that is not a regular file.
    if (errno == ELOOP) return failure(not_a_regular_file_error());
    return failure(os_error(errno));
  }
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return failure(os_error(err));
  }
  // Checked on the open descriptor, so the answer holds for what will be read even if the name is
  // replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(not_a_regular_file_error());
  }
  return fd;
}

// Reads `fd` to its end, hashing (and, with `out` >= 0, writing) what it reads.
IoResult<CopiedDigest> stream_file(int in, int out) {
  CopiedDigest digest;
  Sha256 sha;
  std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
  for (;;) {
    ssize_t got = ::read(in, buffer.get(), kChunkBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(os_error(errno));
    }
    if (got == 0) break;
    sha.update(std::string_view(buffer.get(), size_t(got)));
    if (out >= 0) {
      IoStatus written = write_all(out, std::string_view(buffer.get(), size_t(got)));
      if (!written.ok()) return failure(written.error());
    }
    // The size is the count of bytes really read, not the one from fstat, so it fits the hash even
    // if the file grows during the copy.
    digest.size = add_saturating(digest.size, uint64_t(got));
  }
  digest.sha256 = sha.final_hex();
  return digest;
}

IoResult<CopiedDigest> copy_file_once(const fs::path& source, const fs::path& destination,
                                      const HistoryCopyFaults* faults) {
  struct stat source_stat {};
  auto in_fd = open_regular_for_reading(source, source_stat);
  if (!in_fd.ok()) return failure(in_fd.error());
  UniqueFd in(*in_fd);
  std::error_code ec;
  // A link at the destination would make the open below fail because of O_NOFOLLOW; it is removed,
  // and its target is left untouched.
  if (fs::is_symlink(fs::symlink_status(destination, ec))) fs::remove(destination, ec);
  // Owner read and write are added on creation so the copy can be written and read back: a source
  // with mode 0444 asks for 0644, less the umask.
  const mode_t mode = source_stat.st_mode & 0777;
  // Opened without truncating: when the destination is the source itself under a
  // second name (a hard link), nothing may be written to it.
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode | 0600));
  if (out.get() < 0) return failure(os_error(errno));
  struct stat destination_stat {};
  if (::fstat(out.get(), &destination_stat) != 0) return failure(os_error(errno));
  // Device and inode together identify a file, whatever name it was opened by.
  if (destination_stat.st_dev == source_stat.st_dev && destination_stat.st_ino == source_stat.st_ino) {
    return failure(copy_code_error("history_folder_same"));
  }
  // Only now, with the two files known to differ, may old content be cut off. Without this a
  // longer old file would keep its tail.
  if (::ftruncate(out.get(), 0) != 0) return failure(os_error(errno));
  auto copied = stream_file(in.get(), out.get());
  if (!copied.ok()) return copied;
  if (::fsync(out.get()) != 0) return failure(os_error(errno));
  // Closed by hand because some write errors show only at close and a destructor could not report
  // them.
  if (int err = out.close_now(); err != 0) return failure(os_error(err));
  if (faults && faults->after_write) faults->after_write(destination);
  // Opened anew by name, so the check covers what the destination path now holds and not just what
  // was passed to write.
  auto written = file_sha256(destination);
  if (!written.ok()) return failure(written.error());
  if (!(*written == *copied)) return failure(copy_code_error("history_folder_copy_mismatch"));
  return copied;
}

IoResult<CopiedDigest> copy_link_once(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  CopiedDigest digest;
  digest.link_target = fs::read_symlink(source, ec);
  if (ec) return failure(os_error(ec.value()));
  // Looks at the name itself, so a dangling link is found too; create_symlink fails when the name
  // is taken.
  if (fs::exists(fs::symlink_status(destination, ec))) {
    fs::remove(destination, ec);
    if (ec) return failure(os_error(ec.value()));
  }
  // The target text is carried over unchanged, so a relative link is resolved from its new folder
  // afterwards.
  fs::create_symlink(digest.link_target, destination, ec);
  if (ec) return failure(os_error(ec.value()));
  if (fs::read_symlink(destination, ec) != digest.link_target || ec) {
    return failure(copy_code_error("history_folder_copy_mismatch"));
  }
  return digest;
}

}  // namespace

IoResult<CopiedDigest> file_sha256(const fs::path& file) {
  struct stat st {};
  auto fd = open_regular_for_reading(file, st);
  if (!fd.ok()) return failure(fd.error());
  UniqueFd in(*fd);
  return stream_file(in.get(), -1);
}

// Keeps a reference to the services, which must therefore outlive this object.
HistoryCopyProgress::HistoryCopyProgress(const Services& services)
    : services_(services), last_event_(services.clock->steady_now()) {
  services_.emit("history-folder-migrate-progress", R"({"filesDone":0,"bytesDone":0})");
}

// Both totals are read in the same locked section that raises them, so an event reports a matching
// pair even when several workers add at once.
void HistoryCopyProgress::add(uint64_t bytes) {
  uint64_t files = 0;
  uint64_t total = 0;
  {
    std::lock_guard lock(counters_mutex_);
    files_done_ = add_saturating(files_done_, 1);
    bytes_done_ = add_saturating(bytes_done_, bytes);
    files = files_done_;
    total = bytes_done_;
  }
  std::lock_guard lock(reporter_mutex_);
  const auto now = services_.clock->steady_now();
  // File 2 finishing 100 ms after the last event stays silent, since 100 is below 400; file 25 is
  // reported whatever the time.
  if (files != 1 && files % 25 != 0 && now - last_event_ < kEventEvery) return;
  last_event_ = now;
  services_.emit("history-folder-migrate-progress", nlohmann::json{{"filesDone", files}, {"bytesDone", total}}.dump());
}

// Errors of single attempts stay in `last` and only the final one is returned. Creating the parent
// folder is outside the retries, so its failure ends the entry at once.
IoResult<CopiedDigest> copy_history_item(const HistoryCopyItem& item, const Services& services) {
  std::error_code ec;
  fs::create_directories(item.destination.parent_path(), ec);
  if (ec) return failure(os_error(ec.value()));
  const auto* faults = services.find<HistoryCopyFaults>();
  std::optional<IoError> last;
  for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
    if (attempt > 1) {
      services.clock->sleep_for(std::chrono::milliseconds(300 * (attempt - 1)));
      fs::remove(item.destination, ec);  // a failed removal is no failure of its own
    }
    if (faults && faults->before_read) {
      if (auto fault = faults->before_read(item.source)) {
        last = *fault;
        // An injected error uses up an attempt just as a real one does.
        continue;
      }
    }
    auto copied = item.is_link ? copy_link_once(item.source, item.destination)
                               : copy_file_once(item.source, item.destination, faults);
    if (copied.ok()) return copied;
    last = copied.error();
    if (last->message == "history_folder_same") break;  // never retried: a retry removes the destination
  }
  if (last) return failure(*last);
  return failure(copy_code_error("copy_failed_no_error"));
}

IoStatus copy_history_plan(const HistoryCopyPlan& plan, const Services& services, HistoryCopyProgress& progress,
                           std::stop_token stop, std::vector<CopiedDigest>& digests) {
  // Sized in advance so that each worker can write its own slot without a lock; the vector must
  // not grow while they run.
  digests.assign(plan.items.size(), CopiedDigest{});
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::optional<IoError> first_failure;
  // Later errors are dropped, so the answer is the failure that was recorded first. The flag tells
  // the other workers to stop taking entries.
  auto fail = [&](IoError error) {
    std::lock_guard lock(failure_mutex);
    if (!first_failure) first_failure = std::move(error);
    failed.store(true);
  };
  auto work = [&] {
    for (;;) {
      if (failed.load()) return;
      if (stop.stop_requested()) {
        fail(copy_code_error("history_folder_migration_cancelled"));
        return;
      }
      // The atomic step gives each index to exactly one worker. Running past the end is the normal
      // way for a worker to finish.
      const size_t index = next.fetch_add(1);
      if (index >= plan.items.size()) return;
      auto copied = copy_history_item(plan.items[index], services);
      if (!copied.ok()) {
        fail(copied.error());
        return;
      }
      digests[index] = *copied;
      progress.add(copied->size);
    }
  };
  if (plan.items.size() <= 1) {
    work();
  } else {
    const unsigned reported = std::thread::hardware_concurrency();
    // Three entries on a 16-core machine give min(3, 6) = 3 workers; one core still gives 2, and
    // an unknown count 4.
    const size_t workers =
        std::min<size_t>(plan.items.size(), reported == 0 ? 4 : std::clamp<unsigned>(reported, 2, 6));
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  }  // the workers are joined here
  // Read without the mutex, which is sound because the workers have been joined.
  if (first_failure) return failure(*first_failure);
  // Catches a stop that came after the last entry was handed out, when no worker looked at the
  // token again.
  if (stop.stop_requested()) return failure(copy_code_error("history_folder_migration_cancelled"));
  return {};
}

}  // namespace kelvo::history
