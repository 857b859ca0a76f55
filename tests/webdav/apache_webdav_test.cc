// The WebDAV operations against a real Apache mod_dav server on loopback.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/sha256.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/apache_server.h"
#include "webdav/partial_download_origin.h"
#include "webdav/webdav_namespace.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::webdav {
namespace {

using kelvo::testing::ApacheServer;
using kelvo::testing::slurp;

// One server is shared by the whole suite, and what a test stores there stays for the tests after
// it. Tests therefore keep to their own names, and the names used as missing must not be created
// elsewhere. Results are checked both through the client's answers and directly in the server's
// folder on disk.
class ApacheWebdavTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The raw static pointer takes over ownership here and TearDownTestSuite deletes it. If the
    // start fails the pointer is null, and the reason is kept for SetUp to print.
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the helpers below do not
    // dereference a null server_.
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
  }

  static const ApacheServer& server() { return *server_; }
  static std::string url() { return server_->dav_url(); }
  static constexpr const char* user() { return ApacheServer::kUser; }
  static constexpr const char* pass() { return ApacheServer::kPassword; }

  // The file's ETag once Apache gives a strong one (it hands out weak ETags for a
  // second after a change, and a weak ETag never matches If-Match).
  static std::string strong_etag(const std::string& path) {
    // Asks every 100 ms for up to 30 seconds. A failed HEAD or an answer without an ETag is simply
    // tried again. On timeout the test is marked failed but goes on with the last ETag seen, which
    // may be weak or empty.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto head = webdav_head(url(), "/", path, user(), pass());
      if (head.ok() && head->etag) {
        last = *head->etag;
        if (!last.starts_with("W/")) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no strong ETag for " << path << " (last: " << last << ")";
    return last;
  }

  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
};

TEST_F(ApacheWebdavTest, ProbeSucceedsWithTheRightCredentialsOnly) {
  server().make_remote_folder("Projects");
  EXPECT_TRUE(webdav_propfind_exists(url(), user(), pass(), "/").ok());
  // Blanks and slashes around the mount path make no difference: this reaches the same folder as
  // "Projects".
  EXPECT_TRUE(webdav_propfind_exists(url(), user(), pass(), " /Projects/ ").ok());

  auto wrong = webdav_propfind_exists(url(), user(), "wrong", "/");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "auth_failed");
  EXPECT_EQ(wrong.error().kind, IoErrorKind::permission_denied);

  auto missing = webdav_propfind_exists(url(), user(), pass(), "/no such mount");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "path_not_found");
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
}

TEST_F(ApacheWebdavTest, MissingPathsAreNotFound) {
  auto get = webdav_get_bytes(url(), "/", "missing/nothing.txt", user(), pass());
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().message, "path_not_found");
  auto head = webdav_head(url(), "/", "nothing.txt", user(), pass());
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().message, "path_not_found");
  EXPECT_EQ(head.error().kind, IoErrorKind::not_found);
  // A PUT does not create missing parent folders. Just the failure is asserted here, not its
  // message.
  auto put = webdav_put_bytes(url(), "/", "no-parent/x/file.txt", user(), pass(), "x");
  EXPECT_FALSE(put.ok());
  // Deleting what is gone already succeeds.
  EXPECT_TRUE(webdav_delete(url(), "/", "nothing.txt", user(), pass()).ok());
}

TEST_F(ApacheWebdavTest, MkcolTwiceSucceedsAndAMissingParentFails) {
  EXPECT_TRUE(webdav_mkcol(url(), "/", "made twice", user(), pass()).ok());
  // A server refuses MKCOL on a folder that exists, and the client turns that refusal into
  // success, so a caller can ask for a folder without first checking for it.
  EXPECT_TRUE(webdav_mkcol(url(), "/", "made twice", user(), pass()).ok());
  EXPECT_TRUE(std::filesystem::is_directory(server().dav_folder() / "made twice"));

  auto orphan = webdav_mkcol(url(), "/", "no such parent/child", user(), pass());
  ASSERT_FALSE(orphan.ok());
  // Unlike a GET or HEAD of a missing path, a missing parent is told with the general message, so
  // callers cannot recognise it as path_not_found.
  EXPECT_EQ(orphan.error().message, "connection_failed");
}

// Names travel byte for byte: what is written under a name is stored under exactly
// that name, read back under it, and moved by it.
TEST_F(ApacheWebdavTest, NamesWithSpacesSignsAndKoreanRoundTrip) {
  struct Case {
    std::string from;
    std::string to;
  };
  // Characters that mean something in a URL: an unescaped # would start a fragment and ? a query,
  // %41 must not be decoded to "A", and the backslash must not turn into a folder separator. The
  // Korean names need their UTF-8 bytes escaped.
  const Case cases[] = {
      {"a b.txt", "a b moved.txt"},
      {"take #1 100%.txt", "done #2 %41?.txt"},
      {"한글 파일.psd", "폴더 이름\\백슬래시.psd"},
  };
  ASSERT_TRUE(webdav_mkcol(url(), "/", "names", user(), pass()).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string content = "content of " + c.from;
    ASSERT_TRUE(webdav_put_bytes(url(), "/", "names/" + c.from, user(), pass(), content).ok());
    // Read from disk rather than through WebDAV, since a wrong encoding used for both writing and
    // reading would cancel itself out.
    EXPECT_EQ(slurp(server().dav_folder() / "names" / c.from), content);

    // The leading and doubled slashes are deliberate: the path must reach the same file as
    // "names/" plus the name.
    auto got = webdav_get_bytes(url(), "/", "/names//" + c.from, user(), pass());
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->bytes, content);
    EXPECT_TRUE(got->etag.has_value());

    ASSERT_TRUE(webdav_move(url(), "/", "names/" + c.from, "names/" + c.to, user(), pass()).ok());
    EXPECT_FALSE(std::filesystem::exists(server().dav_folder() / "names" / c.from));
    EXPECT_EQ(slurp(server().dav_folder() / "names" / c.to), content);
  }
}

TEST_F(ApacheWebdavTest, MoveReplacesAnExistingTarget) {
  server().put_remote_file("replace/source.bin", "new");
  server().put_remote_file("replace/target.bin", "old");
  ASSERT_TRUE(webdav_move(url(), "/", "replace/source.bin", "replace/target.bin", user(), pass()).ok());
  EXPECT_EQ(slurp(server().dav_folder() / "replace" / "target.bin"), "new");

  // The first move took the source away, so the same source is now missing. This also shows that
  // the file was moved and not copied.
  auto gone = webdav_move(url(), "/", "replace/source.bin", "replace/else.bin", user(), pass());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "path_not_found");
}

TEST_F(ApacheWebdavTest, IfMatchPutSucceedsWithTheCurrentEtagOnly) {
  ASSERT_TRUE(webdav_put_bytes(url(), "/", "cond.txt", user(), pass(), "first").ok());
  // Has to be read between the two writes, as it must name the content "first".
  const std::string etag = strong_etag("cond.txt");
  ASSERT_TRUE(
      webdav_put_conditional(url(), "/", "cond.txt", user(), pass(), "second", etag, false).ok());
  EXPECT_EQ(slurp(server().dav_folder() / "cond.txt"), "second");

  // The ETag of "first" is stale now.
  auto stale = webdav_put_conditional(url(), "/", "cond.txt", user(), pass(), "third", etag, false);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, "conflict");
  // A failed If-Match has the kind already_exists, though the file's existence is not the problem.
  // The message "conflict" is what tells the caller that the file changed.
  EXPECT_EQ(stale.error().kind, IoErrorKind::already_exists);
  EXPECT_EQ(slurp(server().dav_folder() / "cond.txt"), "second");
}

TEST_F(ApacheWebdavTest, IfNoneMatchNeverReplacesAnExistingFile) {
  // With no ETag and a last argument of true the request carries If-None-Match: *, which lets the
  // PUT through just while nothing exists under that name.
  ASSERT_TRUE(
      webdav_put_conditional(url(), "/", "fresh.txt", user(), pass(), "new", std::nullopt, true).ok());
  auto again =
      webdav_put_conditional(url(), "/", "fresh.txt", user(), pass(), "other", std::nullopt, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "conflict");
  EXPECT_EQ(slurp(server().dav_folder() / "fresh.txt"), "new");
}

TEST_F(ApacheWebdavTest, ConditionalMoveAndDeleteFollowTheEtag) {
  server().put_remote_file("cm/a.txt", "a");
  const std::string etag = strong_etag("cm/a.txt");
  // The quotes belong to the ETag's value in HTTP, so the made-up one carries them too. It is well
  // formed and fails for not matching, not for its syntax.
  auto stale_move = webdav_move_conditional(url(), "/", "cm/a.txt", "cm/b.txt", user(), pass(),
                                            std::string_view("\"not-the-etag\""));
  ASSERT_FALSE(stale_move.ok());
  EXPECT_EQ(stale_move.error().message, "conflict");
  ASSERT_TRUE(
      webdav_move_conditional(url(), "/", "cm/a.txt", "cm/b.txt", user(), pass(), etag).ok());

  // Read anew under the new name, so the test does not depend on whether a move keeps the ETag.
  const std::string moved_etag = strong_etag("cm/b.txt");
  auto stale_delete = webdav_delete_conditional(url(), "/", "cm/b.txt", user(), pass(),
                                                std::string_view("\"not-the-etag\""));
  ASSERT_FALSE(stale_delete.ok());
  EXPECT_EQ(stale_delete.error().message, "conflict");
  EXPECT_TRUE(std::filesystem::exists(server().dav_folder() / "cm" / "b.txt"));
  ASSERT_TRUE(webdav_delete_conditional(url(), "/", "cm/b.txt", user(), pass(), moved_etag).ok());
  EXPECT_FALSE(std::filesystem::exists(server().dav_folder() / "cm" / "b.txt"));
}

TEST_F(ApacheWebdavTest, PutWhereDavIsOffIsDenied) {
  kelvo::testing::TempFolder local;
  kelvo::testing::put(local.path() / "restored.txt", "restored");
  auto plain = webdav_put_bytes(server().plain_url(), "/", "existing.txt", user(), pass(), "x");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, "restore_server_denied");
  EXPECT_EQ(plain.error().kind, IoErrorKind::unsupported);
  // The upload from a local file must report the refusal with the same message as the upload from
  // memory above.
  auto restore = webdav_put_restore(server().plain_url(), "/", "existing.txt", user(), pass(),
                                    local.path() / "restored.txt");
  ASSERT_FALSE(restore.ok());
  EXPECT_EQ(restore.error().message, "restore_server_denied");
  // The probe of a folder without DAV is no success either.
  auto probe = webdav_propfind_exists(server().plain_url(), user(), pass(), "/");
  ASSERT_FALSE(probe.ok());
  // The server does answer here, but not as a WebDAV server, and the probe gives the general
  // failure instead of path_not_found.
  EXPECT_EQ(probe.error().message, "connection_failed");
}

TEST_F(ApacheWebdavTest, StreamedUploadAndConditionalStreamedUpload) {
  kelvo::testing::TempFolder local;
  // 3 MiB plus 17 bytes is 3,145,745, which no power-of-two buffer divides evenly, so the last
  // piece sent is a short one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...). That does not line up with power-of-two
  // blocks, so a block lost, doubled or out of place changes the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  kelvo::testing::put(local.path() / "big.bin", big);
  ASSERT_TRUE(
      webdav_put_file(url(), "/", "big.bin", user(), pass(), local.path() / "big.bin", std::nullopt).ok());
  EXPECT_EQ(slurp(server().dav_folder() / "big.bin"), big);

  auto head = webdav_head(url(), "/", "big.bin", user(), pass());
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->size, big.size());

  const std::string etag = strong_etag("big.bin");
  kelvo::testing::put(local.path() / "small.bin", "small");
  ASSERT_TRUE(
      webdav_put_file(url(), "/", "big.bin", user(), pass(), local.path() / "small.bin", etag).ok());
  // The same call with the same ETag as just before: the first upload replaced the file, so its
  // ETag no longer matches.
  auto stale =
      webdav_put_file(url(), "/", "big.bin", user(), pass(), local.path() / "small.bin", etag);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, "conflict");

  auto missing = webdav_put_file(url(), "/", "x.bin", user(), pass(), local.path() / "none.bin",
                                 std::nullopt);
  ASSERT_FALSE(missing.ok());
  // A missing local file has the same kind as a missing remote path, so the kind alone does not
  // tell which side lacks the file.
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
}

TEST_F(ApacheWebdavTest, AnUploadFromAnOpenFileSendsThatFileAndHashesWhatWentOut) {
  // The file the caller opened goes out, whatever its path names by the time of the
  // upload, and the hash told is of exactly those bytes.
  kelvo::testing::TempFolder local;
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 37) % 253);
  const auto path = local.path() / "open.bin";
  kelvo::testing::put(path, big);
  // The descriptor keeps the big file reachable after the rename below gives its path to another
  // file. An upload that opened the path again would send "another file".
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  kelvo::testing::put(local.path() / "other.bin", "another file");
  std::filesystem::rename(local.path() / "other.bin", path);
  std::string sent;
  IoStatus put = webdav_put_open_file_hashed(url(), "/", "open.bin", user(), pass(), fd, big.size(), std::nullopt, sent);
  ASSERT_TRUE(put.ok()) << put.error().message;
  EXPECT_EQ(slurp(server().dav_folder() / "open.bin"), big);
  // Compared with a hash computed separately from the bytes in memory, so it has to cover the
  // whole body and nothing else.
  EXPECT_EQ(sent, sha256_hex(big));

  // With If-Match of another ETag nothing goes and no hash is told.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto stale = webdav_put_open_file_hashed(url(), "/", "open.bin", user(), pass(), fd, big.size(),
                                           std::string_view("\"not-the-etag\""), sent);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, "conflict");
  // sent still held the hash of the first upload, so being empty now shows that the failed call
  // cleared it and no old hash can be taken for a new one.
  EXPECT_TRUE(sent.empty());
  ::close(fd);
}

TEST_F(ApacheWebdavTest, RangedGetReadsTheAskedBytes) {
  server().put_remote_file("range.bin", "0123456789abcdefghij");
  // Both ends are inclusive: 0 to 9 asks for ten bytes.
  auto first = webdav_get_range(url(), "/", "range.bin", user(), pass(), 0, 9);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, "0123456789");
  // An end past the last byte is cut to the file, so all 20 bytes come back without an error. A
  // caller must go by the length received, not by the length asked for.
  auto beyond = webdav_get_range(url(), "/", "range.bin", user(), pass(), 0, 65535);
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ(*beyond, "0123456789abcdefghij");
  // Here the start itself lies beyond the 20 bytes, so there is nothing to send and the range is
  // refused.
  auto unsatisfiable = webdav_get_range(url(), "/", "range.bin", user(), pass(), 100, 200);
  ASSERT_FALSE(unsatisfiable.ok());
  EXPECT_EQ(unsatisfiable.error().message, "range_not_satisfiable");
  EXPECT_EQ(unsatisfiable.error().kind, IoErrorKind::invalid_data);
}

TEST_F(ApacheWebdavTest, DownloadAndResumedDownload) {
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  server().put_remote_file("dl/file.bin", content);
  // Older than a second: Apache names it with a strong ETag, which a resume is keyed on.
  std::filesystem::last_write_time(server().dav_folder() / "dl/file.bin",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  auto head = webdav_head(url(), "/", "dl/file.bin", user(), pass());
  ASSERT_TRUE(head.ok() && head->etag && is_strong_etag(*head->etag));
  // The records written below reuse this ETag and total, but give their own count of bytes already
  // held.
  const PartialDownloadOrigin origin{*head->etag, content.size(), 0, std::nullopt};
  kelvo::testing::TempFolder local;
  // Neither "cache" nor "deep" exists yet, so the download has to create the parent folders.
  const auto target = local.path() / "cache" / "deep" / "file.bin";

  ASSERT_TRUE(webdav_download_to_file(url(), "/", "dl/file.bin", user(), pass(), target, 0).ok());
  EXPECT_EQ(slurp(target), content);
  EXPECT_FALSE(std::filesystem::exists(webdav_partial_download_path(target)));

  // An earlier download of this file left its first 1000 bytes (here: deliberately
  // wrong ones, to see that they are kept and only the rest is fetched).
  const auto resumed = local.path() / "resumed.bin";
  std::string head_part(1000, 'X');
  kelvo::testing::put(webdav_partial_download_path(resumed), head_part);
  // The partial bytes alone do not say which file they belong to. This record beside them does,
  // and its count must agree with the 1000 bytes just written.
  ASSERT_TRUE(partial_download_origin_write(webdav_partial_download_path(resumed),
                                            PartialDownloadOrigin{origin.etag, origin.total, 1000, std::nullopt},
                                            Durability::now)
                  .ok());
  ASSERT_EQ(webdav_partial_download_size(resumed), 1000u);
  ASSERT_TRUE(webdav_download_to_file(url(), "/", "dl/file.bin", user(), pass(), resumed, 1000).ok());
  // 1000 marked bytes followed by 199,000 fetched ones. The first fetched byte is "m", since 1000
  // % 26 is 12, so an offset wrong by one would show.
  EXPECT_EQ(slurp(resumed), head_part + content.substr(1000));
  // Zero stands for no partial file: it was used up when the target was completed.
  EXPECT_EQ(webdav_partial_download_size(resumed), 0u);

  // A resume offset past the end is unsatisfiable; nothing local changes.
  const auto past = local.path() / "past.bin";
  kelvo::testing::put(webdav_partial_download_path(past), std::string(300000, 'p'));
  // The total is left open here, because 300,000 held bytes would contradict a recorded total of
  // 200,000.
  ASSERT_TRUE(partial_download_origin_write(webdav_partial_download_path(past),
                                            PartialDownloadOrigin{origin.etag, std::nullopt, 300000, std::nullopt},
                                            Durability::now)
                  .ok());
  auto unsatisfiable =
      webdav_download_to_file(url(), "/", "dl/file.bin", user(), pass(), past, 300000);
  ASSERT_FALSE(unsatisfiable.ok());
  EXPECT_EQ(unsatisfiable.error().message, "range_not_satisfiable");
  EXPECT_FALSE(std::filesystem::exists(past));
  EXPECT_EQ(webdav_partial_download_size(past), 300000u);

  // The target still holds the finished first download, and the check below shows that a failed
  // download leaves it untouched.
  auto missing = webdav_download_to_file(url(), "/", "dl/none.bin", user(), pass(), target, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "path_not_found");
  EXPECT_EQ(slurp(target), content);
}

// A resume names the file its partial file came from (If-Range): Apache appends the
// rest of that file, or answers with the whole of a file changed since, never a mix.
TEST_F(ApacheWebdavTest, AResumeContinuesOnlyTheFileItsPartialCameFrom) {
  // Stores the bytes, dates the file back so that Apache gives it a strong ETag at once, and
  // returns that ETag. A lambda with a result cannot use ASSERT, so a failure is recorded and an
  // empty string returned.
  const auto aged = [&](const std::string& rel, const std::string& bytes, std::chrono::hours age) {
    server().put_remote_file(rel, bytes);
    std::filesystem::last_write_time(server().dav_folder() / rel,
                                     std::filesystem::file_time_type::clock::now() - age);
    auto head = webdav_head(url(), "/", rel, user(), pass());
    EXPECT_TRUE(head.ok() && head->etag && is_strong_etag(*head->etag)) << rel;
    return head.ok() && head->etag ? *head->etag : std::string();
  };
  std::string first(200000, '\0');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
  // Differs from the first content in length and alphabet, digits instead of letters, so bytes of
  // one file left in the other cannot go unseen.
  std::string second(150000, '\0');
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>('0' + i % 10);
  kelvo::testing::TempFolder local;

  struct Case {
    const char* rel;
    bool changed;  // the server's file replaced after the partial file was started
  };
  for (const Case& c : {Case{"resume/same.bin", false}, Case{"resume/changed.bin", true}}) {
    SCOPED_TRACE(c.rel);
    // Must be read before the file is replaced further down, because the origin record has to name
    // the old version in both cases.
    const std::string old_etag = aged(c.rel, first, std::chrono::hours(2));
    const auto partial = local.path() / (std::string(c.changed ? "changed" : "same") + ".partial");
    // Marked head bytes: kept when the rest is appended, gone when the file is replaced.
    const std::string head_part(1000, 'X');
    kelvo::testing::put(partial, head_part);
    ASSERT_TRUE(
        partial_download_origin_write(partial, {old_etag, first.size(), 1000, std::nullopt}, Durability::now).ok());
    const std::string new_etag = c.changed ? aged(c.rel, second, std::chrono::hours(1)) : old_etag;
    // Guards the setup: the ETag must differ exactly when the file was replaced. If both versions
    // shared one, the changed case would test nothing.
    ASSERT_NE(c.changed, new_etag == old_etag);

    auto got = webdav_download_to_partial(url(), "/", c.rel, user(), pass(), partial, 1000, UINT64_MAX);
    ASSERT_TRUE(got.ok()) << got.error().message;
    // Unchanged, the 1000 marked bytes stay and 199,000 follow. Changed, the partial file is
    // rewritten from its start with the 150,000 new bytes and no "X" remains.
    EXPECT_EQ(slurp(partial), c.changed ? second : head_part + first.substr(1000));
    EXPECT_EQ(got->etag, std::optional<std::string>(new_etag));
    EXPECT_EQ(got->size, c.changed ? second.size() : first.size());
    // The finished download stays under the partial file's name here, and the origin record must
    // go, since nothing is left to resume.
    EXPECT_FALSE(std::filesystem::exists(partial_download_origin_path(partial)));
    // Both cases ask for the same range, bytes=1000-, and differ in the status: 206 for the rest
    // of the file, 200 for the whole of the changed one. The two paths differ, so each has its own
    // GET line in the log.
    EXPECT_EQ(server().wait_for_access("GET /dav/" + std::string(c.rel) + " HTTP/1.1"),
              "GET /dav/" + std::string(c.rel) + " HTTP/1.1|" + (c.changed ? "200" : "206") + "|-|-|-|-|-|-|bytes=1000-");
  }
}

TEST_F(ApacheWebdavTest, RequestsCarryTheirHeaders) {
  server().put_remote_file("hdr/src file.txt", "x");
  ASSERT_TRUE(webdav_move(url(), "/", "hdr/src file.txt", "hdr/dst file.txt", user(), pass()).ok());
  // The log line holds the request line, the status and then header values, with "-" for one that
  // was not sent. Destination must be an absolute URL, its blank escaped as in the request path,
  // and T is the Overwrite header that lets a move replace its target.
  EXPECT_EQ(server().wait_for_access("MOVE /dav/hdr/src%20file.txt HTTP/1.1"),
            "MOVE /dav/hdr/src%20file.txt HTTP/1.1|201|" + server().origin() +
                "/dav/hdr/dst%20file.txt|T|-|-|-|-|-");

  ASSERT_TRUE(webdav_propfind_exists(url(), user(), pass(), "hdr").ok());
  // The path "hdr" goes out with a slash at its end, as for a folder. Depth 0 asks about the
  // folder alone, so the probe does not make the server list its contents.
  EXPECT_EQ(server().wait_for_access("PROPFIND /dav/hdr/ HTTP/1.1"),
            "PROPFIND /dav/hdr/ HTTP/1.1|207|-|-|-|-|0|text/xml; charset=utf-8|-");

  ASSERT_TRUE(webdav_put_conditional(url(), "/", "hdr/new.txt", user(), pass(), "n", std::nullopt,
                                     true).ok());
  // The star is If-None-Match, and 201 shows that the file was created and not replaced.
  EXPECT_EQ(server().wait_for_access("PUT /dav/hdr/new.txt HTTP/1.1"),
            "PUT /dav/hdr/new.txt HTTP/1.1|201|-|-|-|*|-|-|-");
}

}  // namespace
}  // namespace kelvo::webdav
