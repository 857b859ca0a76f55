/*
 * Runs atomic writes and capped reads against real temporary folders, and judges a write by both
 * the target's bytes and the exact list of names left beside it. Write failures come from a fault
 * setting that lives outside any single call, so a scope guard turns it on for one write and off
 * again before later steps rely on normal writes. The read tests build real sparse files, FIFOs,
 * links and sockets, because the outcome depends on what the path opens. The last tests hold the
 * reader into unset memory to the string reader's results, so the two have to change together.
 */
#include "core/data_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "base/unzeroed_read.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Comparing the whole list also catches a leftover temporary file, whatever its name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The destructor also runs when a failed ASSERT returns from the test early, so a fault cannot
// leak into the next test. It sets none and not the former value, so guards are not meant to be
// nested.
class ScopedFault {
 public:
  explicit ScopedFault(AtomicWriteFault fault) { set_atomic_write_fault_for_testing(fault); }
  ~ScopedFault() { set_atomic_write_fault_for_testing(AtomicWriteFault::none); }
};

TEST(AtomicTempName, ReplacesTheExtension) {
  // Only the last extension gives way to ".tmp", the process id and the milliseconds:
  // "archive.tar.gz" with 1 and 2 loses ".gz" and becomes "archive.tar.tmp.1.2". A leading dot
  // starts no extension, so ".hidden" stays whole, and the lone dot of "trailing." is replaced and
  // not doubled.
  const std::tuple<const char*, int, uint64_t, const char*> cases[] = {
      {"activity.json", 42, 1700000000123, "activity.tmp.42.1700000000123"},
      {"app_preferences.json", 7, 5, "app_preferences.tmp.7.5"},
      {"pending", 1, 2, "pending.tmp.1.2"},
      {".hidden", 1, 2, ".hidden.tmp.1.2"},
      {".window-state.json", 1, 2, ".window-state.tmp.1.2"},
      {"archive.tar.gz", 1, 2, "archive.tar.tmp.1.2"},
      {"trailing.", 1, 2, "trailing.tmp.1.2"},
      {"activity.json", 99, 0, "activity.tmp.99.0"},
  };
  for (const auto& [name, pid, ms, expected] : cases) {
    EXPECT_EQ(atomic_temp_name(name, pid, ms), expected);
  }
}

TEST(WriteFileAtomic, CreatesMissingParentFolders) {
  testing::TempFolder tmp;
  ASSERT_TRUE(write_file_atomic(tmp.path(), "Logs/activity.json", "{}").ok());
  EXPECT_EQ(read_all(tmp.path() / "Logs" / "activity.json"), "{}");
  EXPECT_EQ(names_in(tmp.path() / "Logs"), std::vector<std::string>{"activity.json"});
}

TEST(WriteFileAtomic, ReplacesAndLeavesNoTemporaryFile) {
  testing::TempFolder tmp;
  // The contents shrink on purpose. Text written over a longer file in place would leave the old
  // tail behind, and the empty string shows that zero bytes still replace the target.
  const std::string contents[] = {"first version, longer than the second", "second", ""};
  for (const std::string& content : contents) {
    ASSERT_TRUE(write_file_atomic(tmp.path(), "Metadata/app_preferences.json", content).ok());
    EXPECT_EQ(read_all(tmp.path() / "Metadata" / "app_preferences.json"), content);
    EXPECT_EQ(names_in(tmp.path() / "Metadata"), std::vector<std::string>{"app_preferences.json"});
  }
}

TEST(WriteFileAtomic, RetriesAnInterruptedWrite) {
  testing::TempFolder tmp;
  // The first write call is interrupted, so the five bytes arrive only if the writer tries again.
  // Comparing the whole content would also show a byte lost or written twice.
  ScopedFault fault(AtomicWriteFault::write_interrupted_once);
  ASSERT_TRUE(write_file_atomic(tmp.path(), "drives.json", "[1,2]").ok());
  EXPECT_EQ(read_all(tmp.path() / "drives.json"), "[1,2]");
}

struct FaultCase {
  AtomicWriteFault fault;
  IoErrorKind kind;
  const char* message;
};

// A failed write or sync keeps the old target and removes its temporary file, also
// when earlier failed writes' retries come one after another (a full disk must not
// fill further with each of them).
TEST(WriteFileAtomic, FailedWriteOrSyncKeepsTargetAndRemovesTemporaryFile) {
  // A write call that accepts no bytes must end as a write_zero error, since repeating it would
  // loop for good. The sync row fails after the bytes went out, which shows that the target is
  // replaced only once the sync has worked.
  const FaultCase cases[] = {
      {AtomicWriteFault::write_error, IoErrorKind::other, "Input/output error (os error 5)"},
      {AtomicWriteFault::write_no_progress, IoErrorKind::write_zero, "failed to write whole buffer"},
      {AtomicWriteFault::sync_error, IoErrorKind::other, "Input/output error (os error 5)"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.message);
    testing::TempFolder tmp;
    ASSERT_TRUE(write_file_atomic(tmp.path(), "Logs/activity.json", "old").ok());

    // Repeating the failure in one folder makes leftovers add up: a temporary file that survived
    // an attempt would appear in the list of names as a second entry.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Declared outside the inner block so that the status outlives the fault guard. The checks
      // below then run with faults already off.
      IoStatus written;
      {
        ScopedFault fault(c.fault);
        written = write_file_atomic(tmp.path(), "Logs/activity.json", "new content");
      }
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().kind, c.kind);
      EXPECT_EQ(written.error().message, c.message);
      EXPECT_EQ(read_all(tmp.path() / "Logs" / "activity.json"), "old");
      EXPECT_EQ(names_in(tmp.path() / "Logs"), std::vector<std::string>{"activity.json"});
    }
    // The next write that works still replaces the target.
    ASSERT_TRUE(write_file_atomic(tmp.path(), "Logs/activity.json", "new content").ok());
    EXPECT_EQ(read_all(tmp.path() / "Logs" / "activity.json"), "new content");
    EXPECT_EQ(names_in(tmp.path() / "Logs"), std::vector<std::string>{"activity.json"});
  }
}

// The target is a folder that holds a file, so the rename over it fails for real.
TEST(WriteFileAtomic, FailedRenameLeavesNoTemporaryFile) {
  testing::TempFolder tmp;
  // A file cannot be renamed over a folder, so this write gets as far as its last step and fails
  // there, when the temporary file already exists and has to be cleaned up.
  fs::create_directories(tmp.path() / "Queue" / "pending" / "inner");
  IoStatus written = write_file_atomic(tmp.path(), "Queue/pending", "[]");
  ASSERT_FALSE(written.ok());
  // Only the closing parenthesis is checked, as in "(os error 5)", so the test does not depend on
  // which system error the rename gives.
  EXPECT_TRUE(written.error().message.ends_with(")")) << written.error().message;
  EXPECT_EQ(names_in(tmp.path() / "Queue"), std::vector<std::string>{"pending"});
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Queue" / "pending" / "inner"));
}

TEST(WriteFileAtomic, RefusesPathsThatNameNoFile) {
  testing::TempFolder tmp;
  for (std::string_view rel : {"", "../outside.json", "Logs/", "/etc/x.json"}) {
    // The base folder "KELVO" does not exist yet. The path must be refused before any folder is
    // made, otherwise "KELVO" would show up in the final check, and so would "outside.json", which
    // would land right beside it.
    IoStatus written = write_file_atomic(tmp.path() / "KELVO", rel, "x");
    ASSERT_FALSE(written.ok()) << rel;
    EXPECT_EQ(written.error().message, "invalid_path");
  }
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(WriteFileAtomic, ParentFolderFailureIsReturned) {
  testing::TempFolder tmp;
  // A regular file takes the name the parent folder needs. The error from making the folder must
  // reach the caller, and the file in the way must stay.
  std::ofstream(tmp.path() / "Logs") << "a file where the folder belongs";
  IoStatus written = write_file_atomic(tmp.path(), "Logs/activity.json", "{}");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, IoErrorKind::already_exists);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"Logs"});
}

// Extending a file with ftruncate stores no data, so 64 MiB files cost next to no disk space and
// read back as zeros. An ASSERT in this helper returns from the helper only; the calling test
// carries on.
void make_sparse_file(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(ReadFileCapped, ReadsUpToTheCapAndRefusesOneByteMore) {
  testing::TempFolder tmp;
  // 67108864 is 64 * 1024 * 1024, the cap that holds when the caller passes none. The cap itself
  // is still allowed, and one byte more gives an error and not a shortened text.
  make_sparse_file(tmp.path() / "exact.json", 67108864);
  make_sparse_file(tmp.path() / "over.json", 67108865);

  IoResult<std::string> exact = read_file_capped(tmp.path(), "exact.json");
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  EXPECT_EQ(exact.value().size(), 67108864u);

  IoResult<std::string> over = read_file_capped(tmp.path(), "over.json");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(io_error_code(over.error()), "file_too_large");
}

TEST(ReadFileCapped, ReadsContentAndHonoursASmallerCap) {
  testing::TempFolder tmp;
  ASSERT_TRUE(write_file_atomic(tmp.path(), "History/history_index.json", "{\"a\":1}\n").ok());
  IoResult<std::string> read = read_file_capped(tmp.path(), "History/history_index.json");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), "{\"a\":1}\n");
  // The text is eight bytes long, counting the newline, so a cap of 8 just admits it and a cap of
  // 7 does not.
  EXPECT_TRUE(read_file_capped(tmp.path(), "History/history_index.json", 8).ok());
  EXPECT_FALSE(read_file_capped(tmp.path(), "History/history_index.json", 7).ok());
}

TEST(ReadFileCapped, MissingFileIsNotFoundAndSilent) {
  testing::TempFolder tmp;
  ::testing::internal::CaptureStderr();
  IoResult<std::string> read = read_file_capped(tmp.path(), "Metadata/app_preferences.json");
  // The capture is ended before the first ASSERT, because an early return would otherwise leave
  // stderr captured for later tests.
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, IoErrorKind::not_found);
  EXPECT_EQ(io_error_code(read.error()), "path_not_found");
  EXPECT_EQ(stderr_text, "");
}

// Anything but a regular file is refused on the opened descriptor, without waiting
// for a FIFO's writer and without following a final link; a folder keeps its own
// error.
TEST(ReadFileCapped, OnlyRegularFilesAreReadAndNothingBlocks) {
  testing::TempFolder tmp;
  const fs::path fifo = tmp.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::TempFolder outside;
  std::ofstream(outside.path() / "secret.json") << "{}";
  // This link leads to a readable regular file, so the refusal can only come from the link itself
  // and not from what it points to.
  fs::create_symlink(outside.path() / "secret.json", tmp.path() / "link.json");
  fs::create_symlink(tmp.path() / "missing.json", tmp.path() / "dangling.json");
  fs::create_directory(tmp.path() / "folder.json");

  // Each path would go wrong in its own way if opened and read plainly: the FIFO waits for a
  // writer, "/dev/zero" never ends, and "/dev/null" would pass as an empty file.
  const fs::path special[] = {fifo, "/dev/null", "/dev/zero", tmp.path() / "link.json",
                              tmp.path() / "dangling.json"};
  for (const fs::path& path : special) {
    SCOPED_TRACE(path.string());
    // The read runs on its own thread so that the test can put a limit on the wait. A read that is
    // still waiting after ten seconds is reported as blocked.
    auto read = std::async(std::launch::async, [&] { return read_file_capped_at(path, 1024); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "blocked";
    IoResult<std::string> got = read.get();
    ASSERT_FALSE(got.ok());
    // The dangling link also has to give invalid_data. A not_found here would mean that the link
    // had been followed to its missing target.
    EXPECT_EQ(got.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(io_error_code(got.error()), "not_a_regular_file");
    EXPECT_TRUE(is_not_a_regular_file(got.error()));
  }
  IoResult<std::string> folder = read_file_capped_at(tmp.path() / "folder.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");
  EXPECT_FALSE(is_not_a_regular_file(folder.error()));
  // A link further up the path is the caller's business; only the final one is refused.
  fs::create_directory_symlink(outside.path(), tmp.path() / "up");
  EXPECT_TRUE(read_file_capped_at(tmp.path() / "up" / "secret.json").ok());
}

TEST(ReadFileCapped, ASocketIsNoRegularFile) {
  testing::TempFolder tmp;
  const fs::path path = tmp.path() / "socket.json";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array, and the path must fit with its ending zero. A deep temporary
  // folder fails here with a clear message and not at bind with a cut path.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // bind has created the name in the folder. Linux refuses to open() a socket by name at all, so
  // the reader must turn that failure into the same code it gives for other special files.
  IoResult<std::string> got = read_file_capped_at(path);
  ::close(fd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(io_error_code(got.error()), "not_a_regular_file");
}

}  // namespace
// The reader into unset memory gives what the string reader gives, byte for byte and
// error for error, whatever the size (none, under and over the tail's 64 KiB pieces,
// a large file) and cap.
TEST(ReadFileCapped, TheUnzeroedReaderGivesWhatTheStringReaderGives) {
  testing::TempFolder tmp;
  // 65537 is one byte more than 64 KiB, so a single byte spills into a second piece. The last size
  // is no multiple of a piece either.
  const size_t sizes[] = {0, 5, 65537, 3 * 1048576 + 11};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // 7919 leaves 15 when divided by 26, so the letters run a, p, e and repeat after 26. 65536 is
    // no multiple of 26, so a piece put in another piece's place would not match.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7919) % 26);
    const fs::path path = tmp.path() / ("file_" + std::to_string(size) + ".json");
    ASSERT_TRUE(write_file_atomic_at(path, content).ok());
    // The cap equal to the size is the tightest that must still succeed; one more and the default
    // must give the same bytes.
    for (const uint64_t cap : {uint64_t{size}, uint64_t{size} + 1, kReadFileCap}) {
      IoResult<ReadBytes> raw = read_file_capped_unzeroed_at(path, cap);
      ASSERT_TRUE(raw.ok()) << raw.error().message;
      EXPECT_EQ(raw->view(), content);
      EXPECT_EQ(raw->view(), read_file_capped_at(path, cap).value());
    }
    // An empty file has no smaller cap to try: 0 - 1 would wrap round to the largest size_t and
    // the read would succeed.
    if (size == 0) continue;
    IoResult<ReadBytes> over = read_file_capped_unzeroed_at(path, size - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(io_error_code(over.error()), "file_too_large");
  }
  IoResult<ReadBytes> missing = read_file_capped_unzeroed_at(tmp.path() / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
  IoResult<ReadBytes> fifo_like = read_file_capped_unzeroed_at("/dev/null");
  ASSERT_FALSE(fifo_like.ok());
  EXPECT_TRUE(is_not_a_regular_file(fifo_like.error()));
}

// Bytes a file grew by after it was examined are added behind those read: the buffer
// grows and keeps what it held.
TEST(ReadFileCapped, UnzeroedBytesKeepWhatTheyHeldAsTheyGrow) {
  ReadBytes bytes;
  std::string expected;
  for (int piece = 0; piece < 40; ++piece) {
    // Piece sizes run 1, 998, 1995 and up to 38884, so the buffer has to grow at uneven points.
    // Neighbouring pieces use different letters, which makes a misplaced piece visible.
    const std::string add(static_cast<size_t>(piece) * 997 + 1, static_cast<char>('A' + piece % 26));
    // room_for gives the space behind the bytes already held, and take then counts them in, so the
    // copy has to come between the two. The pointer is asked for anew each time because the buffer
    // grows.
    std::memcpy(bytes.room_for(add.size()), add.data(), add.size());
    bytes.take(add.size());
    expected += add;
    ASSERT_EQ(bytes.view(), expected);
  }
}

}  // namespace kelvo
