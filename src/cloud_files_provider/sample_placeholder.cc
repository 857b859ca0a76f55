/*
 * Takes one fixed text file through staging, placeholder, hydration, dehydration and write-back,
 * all with local files. The functions that get a PlaceholderStore change its rows directly, while
 * hydrate_sample and write_back_client use ordinary file calls below the sync root and so need the
 * mount to be serving it. stage_sample_write_back is handed the changed file's descriptor and its
 * row, and makes the local copies. The row's staging name ties the steps together: it says which
 * staged file the content is compared with and what the copies are called.
 */
#include "cloud_files_provider/sample_placeholder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/unique_fd.h"
#include "cloud_files_provider/inbox_records.h"
#include "cloud_files_provider/provider_log.h"
#include "os/folders/known_folders.h"

namespace kelvo::cloud_files_provider {

namespace {

// A sample larger than this is no sample of ours: it is never compared.
constexpr uint64_t kSampleCompareCap = 1048576;

// Seconds are widened to 64 bits before the multiplication, so the product is not cut short; 2 s
// and 5 ns give 2000000005.
int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool write_staging_sample(const ProviderFolders& folders) {
  return write_file_atomic_at(folders.staging / kSampleName, kSampleText, Durability::now, 0600).ok();
}

// The staging file is rewritten before the store is asked, so an already_exists result still
// leaves fresh sample text in staging. Size and time are then read from that file, which keeps the
// row in step with the bytes it stands for.
IoStatus create_sample_placeholder(PlaceholderStore& store) {
  const ProviderFolders& folders = store.folders();
  if (!write_staging_sample(folders)) {
    provider_log("ERROR", "Staging file not written");
    return failure(IoError::from_errno(EIO));
  }
  struct stat st {};
  if (::lstat((folders.staging / kSampleName).c_str(), &st) != 0) {
    provider_log("ERROR", "Staging file missing - the sample must be staged first");
    return failure(IoError::from_errno(ENOENT));
  }
  auto id = store.insert_staged("", kSampleName, static_cast<uint64_t>(st.st_size), mtime_ns_of(st), kSampleName);
  if (!id.ok()) {
    provider_log("ERROR", std::string("placeholder not created: ") +
                              (id.error().kind == IoErrorKind::already_exists ? "already exists" : "store error"));
    return failure(id.error());
  }
  provider_log("PLACEHOLDER", "Created hello-from-engine.txt (dehydrated, in the sync root)");
  return {};
}

int stage_sample_write_back(const ProviderFolders& folders, const StoreRow& row, int fd) {
  // The staging name becomes the last part of two paths below, so anything but a single path
  // component is refused before it is joined.
  if (!row.staging || !is_cloud_files_path_component(*row.staging)) return -EIO;
  if (!copy_file_atomically(fd, folders.provider_queue / "Staging" / *row.staging).ok()) {
    provider_log("ERROR", "WRITEBACK copy failed errno=" + std::to_string(errno));
    return -EIO;
  }
  {
    // The line is appended only after the queue copy succeeded, so the journal gets no entry for a
    // copy that was not made. O_NOFOLLOW makes the open fail when the journal's name is a symbolic
    // link.
    const UniqueFd journal(::open((folders.provider_queue / kJournalName).c_str(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!journal.valid() || !write_all(journal.get(), "write-back\n").ok()) {
      provider_log("ERROR", "WRITEBACK journal line not written");
      return -EIO;
    }
  }
  // This second copy does not decide the result: when it fails, only its log line is missing and 0
  // is still returned.
  if (copy_file_atomically(fd, folders.copies / *row.staging).ok()) {
    provider_log("WRITEBACK", "WRITEBACK_PRODUCT_QUEUE local copy only, no network");
  }
  provider_log("WRITEBACK", "WRITEBACK_QUEUED local copy only, no network");
  return 0;
}

bool hydrate_sample(const ProviderFolders& folders) {
  const UniqueFd fd(::open((folders.sync_root / kSampleName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    provider_log("ERROR", "Placeholder open failed errno=" + std::to_string(errno) + " (is connect running?)");
    return false;
  }
  char probe = 0;
  // An empty file reads 0 bytes and still counts as hydrated; only a failed read (-1) returns
  // false, and it is logged as probe_read=0.
  const ssize_t got = ::pread(fd.get(), &probe, 1, 0);
  provider_log("HYDRATE", "hydrated by its open, probe_read=" + std::to_string(got < 0 ? 0 : got));
  return got >= 0;
}

bool dehydrate_sample(PlaceholderStore& store) {
  auto row = store.find(kSampleName);
  if (!row || !row->staging) {
    provider_log("ERROR", "Dehydrate: no sample placeholder");
    return false;
  }
  if (row->hydrated) {
    // A file that cannot be read counts as different, so the content is kept whenever equality is
    // not proven. With "queued-local" appended, for example, 105 stored bytes stand against 93
    // staged ones and the request is refused.
    auto stored = read_file_capped_at(store.content_path(row->id), kSampleCompareCap);
    auto staged = read_file_capped_at(store.folders().staging / *row->staging, kSampleCompareCap);
    if (!stored.ok() || !staged.ok() || *stored != *staged) {
      provider_log("ERROR", "Dehydrate refused: the placeholder holds changes of its own");
      return false;
    }
    store.set_dehydrated(row->id);
  }
  provider_log("DEHYDRATE", "content let go (identity kept)");
  return true;
}

bool write_back_client(const ProviderFolders& folders) {
  // Not const, because release() below hands the descriptor to an explicit close whose result is
  // checked; the destructor then has nothing left to close.
  UniqueFd fd(::open((folders.sync_root / kSampleName).c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) {
    provider_log("ERROR", "writeback-client open failed errno=" + std::to_string(errno));
    return false;
  }
  if (!write_all(fd.get(), kWriteBackClientText).ok()) {
    provider_log("ERROR", "writeback-client write failed errno=" + std::to_string(errno));
    return false;
  }
  // The close is where the mount copies the change out: its failure is the write-back's.
  if (::close(fd.release()) != 0) {
    provider_log("ERROR", "writeback-client close failed errno=" + std::to_string(errno));
    return false;
  }
  provider_log("WRITEBACK", "writeback-client wrote " + std::string(kWriteBackClientText));
  return true;
}

}  // namespace kelvo::cloud_files_provider
