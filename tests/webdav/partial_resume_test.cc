// Resuming a download's partial file against a loopback server that keeps a file of
// one version at a time and answers Range and If-Range as a real server does, or
// answers a resume wrongly on purpose: a partial file is continued only with the rest
// of the file it came from, never joined to another version's tail.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "os/folders/cloud_cache_record.h"
#include "support/folder_change_wait.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "webdav/fault_server.h"
#include "webdav/partial_download_origin.h"
#include "webdav/webdav_limits.h"
#include "webdav/webdav_transfers.h"

extern char** environ;

namespace kelvo::webdav {
namespace partial_resume_test {

using kelvo::testing::FaultServer;

constexpr const char* kName = "alice";
constexpr const char* kWord = "pw";
// Set in a child run of this program: the server URL and the partial file the child
// downloads into until it is killed.
constexpr const char* kChildUrlVar = "KELVO_PARTIAL_RESUME_CHILD_URL";
constexpr const char* kChildPartialVar = "KELVO_PARTIAL_RESUME_CHILD_PARTIAL";

std::string version_bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 53);
  return s;
}

// One file, "/file.bin", of one version at a time, answered as a server that honours
// Range "bytes=N-" and a strong If-Range: a 206 of the rest when If-Range is absent or
// names the current ETag, the whole file (200) when it names another; 416 past the end.
// The next answer can be cut: its body stops after `cut` bytes and the connection then
// stalls until release().
class VersionedFileServer {
 public:
  VersionedFileServer() {
    server_.http().Get("/file.bin", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  }
  bool start() { return server_.start(); }
  std::string url() const { return server_.origin() + "/"; }
  std::vector<kelvo::testing::RecordedRequest> requests() const { return server_.requests(); }
  void release() { server_.release(); }

  void serve(std::string bytes, std::string etag) {
    std::lock_guard lock(mutex_);
    bytes_ = std::move(bytes);
    etag_ = std::move(etag);
  }
  void cut_next_answer_after(size_t cut) {
    std::lock_guard lock(mutex_);
    cut_ = cut;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();  // ranges are answered here, not by the library
    std::string bytes, etag;
    size_t cut = std::string::npos;
    {
      std::lock_guard lock(mutex_);
      bytes = bytes_;
      etag = etag_;
      std::swap(cut, cut_);
    }
    res.set_header("ETag", etag);
    size_t from = 0;
    const std::string range = req.get_header_value("Range");
    const bool same = !req.has_header("If-Range") || req.get_header_value("If-Range") == etag;
    if (range.starts_with("bytes=") && range.ends_with("-") && same) {
      from = std::stoull(range.substr(6));
      if (from >= bytes.size()) {
        res.status = 416;
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) +
                                          "/" + std::to_string(bytes.size()));
    }
    auto body = std::make_shared<std::string>(bytes.substr(from));
    res.set_content_provider(body->size(), "application/octet-stream",
                             [this, body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= cut) {
                                 server_.wait_released();
                                 return false;
                               }
                               length = std::min({length, body->size() - offset, cut - offset});
                               sink.write(body->data() + offset, length);
                               return true;
                             });
  }

  FaultServer server_;
  std::mutex mutex_;
  std::string bytes_;
  std::string etag_;
  size_t cut_ = std::string::npos;
};

class PartialResumeTest : public ::testing::Test {
 protected:
  void SetUp() override { set_webdav_timeout_for_testing(std::chrono::milliseconds(1000)); }
  void TearDown() override { set_webdav_timeout_for_testing(std::nullopt); }

  IoResult<WebdavDownload> fetch(const VersionedFileServer& server, const std::filesystem::path& partial,
                                 uint64_t offset) {
    return webdav_download_to_partial(server.url(), "/", "file.bin", kName, kWord, partial, offset, UINT64_MAX);
  }

  kelvo::testing::TempFolder local_;
};

// The main case: a try cut midway keeps its partial file, synced and recorded; the
// next try names the file it came from. Unchanged, the rest is appended; changed, the
// server answers with the new file whole, which replaces the partial file: exactly
// the server's file either way, with its ETag.
TEST_F(PartialResumeTest, ACutDownloadResumesOnlyTheSameVersionOfTheFile) {
  const std::string first = version_bytes(3000, 'a');
  const std::string second = version_bytes(3500, 'K');
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "the server's file changed between the tries" : "unchanged");
    VersionedFileServer server;
    server.serve(first, "\"v1\"");
    server.cut_next_answer_after(1200);
    ASSERT_TRUE(server.start());
    const auto partial = local_.path() / (changed ? "changed.partial" : "same.partial");

    auto cut = fetch(server, partial, 0);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message, "connection_failed");
    ASSERT_EQ(kelvo::testing::slurp(partial), first.substr(0, 1200));
    auto origin = partial_download_origin_read(partial);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->etag, "\"v1\"");
    EXPECT_EQ(origin->total, std::optional<uint64_t>(3000));
    EXPECT_EQ(origin->synced_bytes, 1200u);  // synced when the try gave up: resumable after a new boot too
    EXPECT_FALSE(origin->written_in_boot);
    server.release();

    if (changed) server.serve(second, "\"v2\"");
    auto resumed = fetch(server, partial, 1200);
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    EXPECT_EQ(kelvo::testing::slurp(partial), changed ? second : first);
    EXPECT_EQ(resumed->etag, std::optional<std::string>(changed ? "\"v2\"" : "\"v1\""));
    EXPECT_EQ(resumed->size, changed ? second.size() : first.size());
    EXPECT_FALSE(std::filesystem::exists(partial_download_origin_path(partial)));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].has_header("Range"));
    EXPECT_FALSE(requests[0].has_header("If-Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=1200-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
  }
}

// With no strong ETag known for the partial file (the answer's is weak, there is none,
// or the record is gone), a later try starts from byte 0 and sends no Range.
TEST_F(PartialResumeTest, APartialFileWithoutAStrongEtagStartsOverFromZero) {
  const std::string bytes = version_bytes(3000, 'a');
  struct Case {
    const char* label;
    const char* etag;  // as the server sends it; "" sends none
    bool lose_record;  // the record removed after the cut
  };
  for (const Case& c : {Case{"weak", "W/\"v1\"", false}, Case{"none", "", false},
                        Case{"record lost", "\"v1\"", true}}) {
    SCOPED_TRACE(c.label);
    FaultServer server;
    std::atomic<size_t> answers = 0;
    server.http().Get("/file.bin", [&](const httplib::Request& req, httplib::Response& res) {
      const_cast<httplib::Request&>(req).ranges.clear();
      if (*c.etag != '\0') res.set_header("ETag", c.etag);
      const bool cut = answers++ == 0;
      res.set_content_provider(bytes.size(), "application/octet-stream",
                               [&, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (cut && offset >= 1000) {
                                   server.wait_released();
                                   return false;
                                 }
                                 length = std::min({length, bytes.size() - offset, cut ? 1000 - offset : length});
                                 sink.write(bytes.data() + offset, length);
                                 return true;
                               });
    });
    ASSERT_TRUE(server.start());
    const auto partial = local_.path() / (std::string(c.label) + ".partial");
    auto cut = webdav_download_to_partial(server.origin() + "/", "/", "file.bin", kName, kWord, partial, 0,
                                          UINT64_MAX);
    ASSERT_FALSE(cut.ok());
    ASSERT_EQ(kelvo::testing::slurp(partial), bytes.substr(0, 1000));
    EXPECT_EQ(partial_download_origin_read(partial).has_value(), c.lose_record);
    if (c.lose_record) std::filesystem::remove(partial_download_origin_path(partial));
    server.release();

    auto again = webdav_download_to_partial(server.origin() + "/", "/", "file.bin", kName, kWord, partial, 1000,
                                            UINT64_MAX);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(kelvo::testing::slurp(partial), bytes);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].has_header("Range"));
    EXPECT_FALSE(requests[1].has_header("If-Range"));
  }
}

// A 206 answer to a resume that is not the rest of the recorded file is never
// appended: the download starts over with a request without Range and gets the whole
// file. A server that answers a 206 of part of the file to that request too gets
// "download_range_mismatch", and the partial file and its record stay as they were.
TEST_F(PartialResumeTest, A206ThatIsNotTheRestOfTheRecordedFileIsRefused) {
  const std::string bytes = version_bytes(3000, 'a');
  struct Case {
    const char* label;
    const char* content_range;
    const char* etag;
    size_t body_from;
  };
  const Case cases[] = {
      {"another start", "bytes 500-2999/3000", "\"v1\"", 500},
      {"another total", "bytes 1000-3999/4000", "\"v1\"", 1000},
      {"unknown total", "bytes 1000-2999/*", "\"v1\"", 1000},
      {"not to the end", "bytes 1000-1999/3000", "\"v1\"", 1000},
      {"another ETag (If-Range ignored)", "bytes 1000-2999/3000", "\"v2\"", 1000},
      {"no ETag", "bytes 1000-2999/3000", "", 1000},
  };
  for (const bool ranged_always : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (ranged_always ? ", also without Range" : ""));
      FaultServer server;
      server.http().Get("/file.bin", [&](const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).ranges.clear();
        if (req.has_header("Range") || ranged_always) {
          res.status = 206;
          res.set_header("Content-Range", c.content_range);
          if (*c.etag != '\0') res.set_header("ETag", c.etag);
          res.set_content(bytes.substr(c.body_from), "application/octet-stream");
          return;
        }
        res.set_header("ETag", "\"v1\"");
        res.set_content(bytes, "application/octet-stream");
      });
      ASSERT_TRUE(server.start());
      const auto partial = local_.path() / "refused.partial";
      const std::string head_part(1000, 'H');  // marked: a fresh download would not have these
      kelvo::testing::put(partial, head_part);
      const PartialDownloadOrigin origin{"\"v1\"", 3000, 1000, std::nullopt};
      ASSERT_TRUE(partial_download_origin_write(partial, origin, Durability::now).ok());

      auto got = webdav_download_to_partial(server.origin() + "/", "/", "file.bin", kName, kWord, partial, 1000,
                                            UINT64_MAX);
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].header("If-Range"), "\"v1\"");
      EXPECT_FALSE(requests[1].has_header("Range"));
      if (!ranged_always) {
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(kelvo::testing::slurp(partial), bytes);
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, "download_range_mismatch");
      EXPECT_EQ(got.error().kind, IoErrorKind::invalid_data);
      EXPECT_EQ(kelvo::testing::slurp(partial), head_part);
      auto kept = partial_download_origin_read(partial);
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->etag, origin.etag);
      EXPECT_EQ(kept->synced_bytes, 1000u);
      std::filesystem::remove(partial);
    }
  }
}

// After a new boot only the bytes the record says are synced are trusted: the resume
// starts there when the caller asked for more.
TEST_F(PartialResumeTest, AfterANewBootAResumeStartsAtTheSyncedBytes) {
  const std::string bytes = version_bytes(3000, 'a');
  VersionedFileServer server;
  server.serve(bytes, "\"v1\"");
  ASSERT_TRUE(server.start());
  const auto partial = local_.path() / "boot.partial";
  // Its last 500 bytes were written unsynced in a boot that has ended: zeros here.
  kelvo::testing::put(partial, bytes.substr(0, 500) + std::string(500, '\0'));
  ASSERT_TRUE(partial_download_origin_write(partial, {"\"v1\"", 3000, 500, "a-boot-that-has-ended"}, Durability::now)
                  .ok());
  auto got = fetch(server, partial, 1000);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(kelvo::testing::slurp(partial), bytes);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Range"), "bytes=500-");

  // In the boot still running, all of a partial file's bytes are trusted.
  kelvo::testing::put(partial, bytes.substr(0, 1000));
  ASSERT_TRUE(partial_download_origin_write(partial, {"\"v1\"", 3000, 0, current_boot_id()}, Durability::now).ok());
  ASSERT_TRUE(fetch(server, partial, 1000).ok());
  EXPECT_EQ(kelvo::testing::slurp(partial), bytes);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=1000-");

  // A caller asking for less than the partial file holds resumes where it asked.
  kelvo::testing::put(partial, bytes.substr(0, 1000));
  ASSERT_TRUE(partial_download_origin_write(partial, {"\"v1\"", 3000, 1000, std::nullopt}, Durability::now).ok());
  ASSERT_TRUE(fetch(server, partial, 400).ok());
  EXPECT_EQ(kelvo::testing::slurp(partial), bytes);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=400-");
}

// A download killed midway (kill -9) leaves its partial file and the record of its
// origin; the next process resumes it with the right bytes, or, when the server's file
// changed meanwhile, replaces it with the new file. The test runs itself as the child
// that is killed (the environment names the server and the partial file).
TEST_F(PartialResumeTest, AKilledFetchIsResumedWithTheRightBytesByTheNextProcess) {
  if (const char* child_url = std::getenv(kChildUrlVar); child_url != nullptr) {
    set_webdav_timeout_for_testing(std::chrono::milliseconds(120000));
    auto got = webdav_download_to_partial(child_url, "/", "file.bin", kName, kWord, std::getenv(kChildPartialVar), 0,
                                          UINT64_MAX);
    std::_Exit(got.ok() ? 3 : 4);  // never reached while the server holds the answer
  }
  const std::string first = version_bytes(3 << 20, 'a');
  const std::string second = version_bytes((3 << 20) + 4321, 'K');
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "the server's file changed after the kill" : "unchanged");
    VersionedFileServer server;
    server.serve(first, "\"v1\"");
    server.cut_next_answer_after(1536 << 10);
    ASSERT_TRUE(server.start());
    const auto folder = local_.path() / (changed ? "changed" : "same");
    std::filesystem::create_directories(folder);
    const auto partial = folder / "file.bin.partial";

    std::vector<std::string> env{std::string(kChildUrlVar) + "=" + server.url(),
                                 std::string(kChildPartialVar) + "=" + partial.string()};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=PartialResumeTest.AKilledFetchIsResumedWithTheRightBytesByTheNextProcess";
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, self.c_str(), &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    // Killed once at least a mebibyte of the body is in the partial file.
    const bool written = kelvo::testing::wait_for_folder_change(
        folder, [&] { return std::filesystem::exists(partial) && std::filesystem::file_size(partial) >= (1 << 20); },
        std::chrono::seconds(30));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(written) << "the child wrote no mebibyte";
    ASSERT_TRUE(WIFSIGNALED(status));
    server.release();

    const uint64_t kept = std::filesystem::file_size(partial);
    ASSERT_EQ(kelvo::testing::slurp(partial), first.substr(0, kept));
    auto origin = partial_download_origin_read(partial);
    ASSERT_TRUE(origin);  // written before the body's first byte
    EXPECT_EQ(origin->written_in_boot, std::optional<std::string>(current_boot_id()));

    if (changed) server.serve(second, "\"v2\"");
    auto resumed = fetch(server, partial, kept);
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    EXPECT_TRUE(kelvo::testing::slurp(partial) == (changed ? second : first)) << "the partial file holds other bytes";
    EXPECT_EQ(resumed->etag, std::optional<std::string>(changed ? "\"v2\"" : "\"v1\""));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
  }
}

}  // namespace partial_resume_test
}  // namespace kelvo::webdav
