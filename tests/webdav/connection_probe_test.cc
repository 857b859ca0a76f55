// The connection probe: the status each outcome maps to, the branches that need no
// server (real folders on disk), the credential store only for WebDAV drives, and a
// server that never answers while its drive is removed.
#include "webdav/connection_probe.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>

#include "drives/drive_connection_status.h"
#include "drives/drive_registry.h"
#include "activity/activity_log.h"
#include "support/temp_folder.h"
#include "os/credentials/credential_backend.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/memory_credential_backend.h"
#include "webdav/connection_test.h"
#include "webdav/webdav_limits.h"

namespace kelvo::webdav {
namespace {

using kelvo::testing::TempFolder;

TEST(DriveStatusForError, MapsEachOutcomeToAStatus) {
  // No error code at all is the success case. The empty string in the second list is still a code,
  // so it must give "offline" and not "online".
  EXPECT_EQ(drive_status_for_error(std::nullopt), "online");
  for (const char* code : {"auth_failed", "invalid_data", "invalid_path", "invalid_input", "path_not_found",
                           "keychain_error", "file_too_large", "missing_password", "bookmark_expired",
                           "permission_denied", "invalid_drive_type", "invalid_server_url",
                           "invalid_mount_point"}) {
    // A code lands in this group only on an exact match, which is why the second list has the same
    // words with a capital letter, a leading space or a trailing underscore.
    EXPECT_EQ(drive_status_for_error(std::string(code)), "error") << code;
  }
  // Anything else, including near misses of the codes above, means unreachable.
  for (const char* code : {"timeout", "connection_failed", "io_error", "not_supported", "insecure_url",
                           "propfind_http_500", "Auth_Failed", " auth_failed", "auth_failed_", ""}) {
    EXPECT_EQ(drive_status_for_error(std::string(code)), "offline") << '"' << code << '"';
  }
}

// gtest builds a new fixture object for each test, so a store set to fail, its operation count and
// the folders on disk do not carry over from one test to the next.
class ConnectionProbeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The timeout is set through a free function and would outlive the test that shortened it.
    // TearDown also runs after a fatal assertion has left the test body early, so the reset
    // belongs here and not at the end of that test.
    set_webdav_timeout_for_testing(std::nullopt);
  }

  // Fills in only what every case shares and leaves server, user and mount path unset, so a case
  // adds just what it is about. The type is stored exactly as given, which lets the cases build
  // unknown or oddly spelled types.
  static Drive drive_of(std::string type) {
    Drive d;
    d.id = "drive_probe_1";
    d.name = "Probe";
    d.type = std::move(type);
    d.status = "offline";
    return d;
  }

  std::shared_ptr<MemoryCredentialBackend> store_ = std::make_shared<MemoryCredentialBackend>();
  TempFolder temp_;
};

// Folds success and error code into one string, so the tables and checks below can compare both
// kinds of outcome in the same way.
std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error(); }

TEST_F(ConnectionProbeTest, BranchesThatNeedNoServer) {
  const auto folder = temp_.path() / "Work";
  std::filesystem::create_directories(folder);
  const auto file = temp_.path() / "single.psd";
  std::ofstream(file) << "x";
  // The link itself exists but its target is never created, so a check that did not follow links
  // would wrongly take this path as present.
  std::filesystem::create_symlink(temp_.path() / "gone", temp_.path() / "dangling");

  struct Case {
    const char* label;
    Drive drive;
    std::optional<std::string> password;
    std::string expected;
  };
  // Takes the drive by value: each case changes its own copy, and the shared `local` and `dav`
  // keep their fields for the cases after it.
  auto with = [](Drive d, auto change) {
    change(d);
    return d;
  };
  const Drive local = drive_of("local");
  // Complete except for the password, so that a case can take away one field and see which code
  // answers for it. Names under .invalid are reserved and never resolve, so no case can reach a
  // real host.
  const Drive dav = with(drive_of("webdav"), [](Drive& d) {
    d.server_url = "https://dav.example.invalid/";
    d.username = "kim";
  });
  // The expected codes also fix the order of the checks. For s3 and sftp the server address is
  // looked at first: blanks alone give "invalid_server_url", and only a filled-in address gets as
  // far as "not_supported". The blank password is a space, a tab and U+3000, the ideographic
  // space, so Unicode blanks count as blank too and end in "missing_password" before any
  // connection is tried.
  const std::vector<Case> cases = {
      {"local folder", with(local, [&](Drive& d) { d.local_mount_path = folder.string(); }), {}, "ok"},
      {"local file", with(local, [&](Drive& d) { d.local_mount_path = file.string(); }), {}, "ok"},
      {"smb folder", with(drive_of("smb"), [&](Drive& d) { d.local_mount_path = folder.string(); }), {}, "ok"},
      {"local missing", with(local, [&](Drive& d) { d.local_mount_path = (temp_.path() / "no").string(); }), {},
       "path_not_found"},
      {"local dangling link", with(local, [&](Drive& d) { d.local_mount_path = (temp_.path() / "dangling").string(); }),
       {}, "path_not_found"},
      {"local without path", local, {}, "path_not_found"},
      {"smb without path", drive_of("smb"), {}, "path_not_found"},
      {"webdav without server", with(dav, [](Drive& d) { d.server_url.reset(); }), "pw", "invalid_server_url"},
      {"webdav without user", with(dav, [](Drive& d) { d.username.reset(); }), "pw", "auth_failed"},
      {"webdav without password", dav, {}, "missing_password"},
      {"webdav blank password", dav, " \t\u3000", "missing_password"},
      {"s3 with server", with(drive_of("s3"), [](Drive& d) { d.server_url = "https://s3.example.invalid"; }), {},
       "not_supported"},
      {"sftp with server", with(drive_of("sftp"), [](Drive& d) { d.server_url = "sftp://host.invalid"; }), {},
       "not_supported"},
      {"s3 blank server", with(drive_of("s3"), [](Drive& d) { d.server_url = "   "; }), {}, "invalid_server_url"},
      {"sftp without server", drive_of("sftp"), {}, "invalid_server_url"},
      {"unknown type", drive_of("ftp"), {}, "invalid_drive_type"},
      {"type not canonical", with(dav, [](Drive& d) { d.type = " WebDAV"; }), "pw", "invalid_drive_type"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(probe_drive_connection(c.drive, c.password)), c.expected) << c.label;
  }
}

TEST_F(ConnectionProbeTest, OnlyWebdavDrivesReadTheCredentialStore) {
  const auto folder = temp_.path() / "Work";
  std::filesystem::create_directories(folder);
  Drive local = drive_of("local");
  local.local_mount_path = folder.string();
  Drive s3 = drive_of("s3");
  s3.server_url = "https://s3.example.invalid";
  Drive dav = drive_of("webdav");
  dav.server_url = "https://dav.example.invalid/";
  dav.username = "kim";

  store_->fail_all(true);  // as where no keyring runs
  EXPECT_EQ(outcome(test_connection_probe(*store_, local)), "ok");
  EXPECT_EQ(outcome(test_connection_probe(*store_, s3)), "not_supported");
  // The count shows that the store was not asked at all. The outcomes alone would look the same if
  // a failed read had been made and ignored.
  EXPECT_EQ(store_->operation_count(), 0);
  EXPECT_EQ(outcome(test_connection_probe(*store_, dav)), "keychain_error");
  // A failed operation counts too, so this also shows that the read is made once and not repeated
  // after the failure.
  EXPECT_EQ(store_->operation_count(), 1);

  store_->fail_all(false);
  // The store now answers but holds nothing for this drive. A missing entry must stay distinct
  // from a store that cannot be read, which gave "keychain_error" above.
  EXPECT_EQ(outcome(test_connection_probe(*store_, dav)), "missing_password");
}

// A loopback port that accepts connections and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is zero, so the kernel picks a free one and getsockname reads it back. If
    // a step fails, port_ stays 0, which the test checks before it goes on, since a constructor
    // cannot use gtest's fatal assertions.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Waits up to `limit` for a client to connect; true when one did.
  bool accept_one(std::chrono::milliseconds limit) {
    // poll gives 0 when the time is up and -1 on an error, and both count as no client. Only after
    // it reports the socket readable is accept4 called, so the wait stays within `limit`.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) != 1) return false;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    // The connection is kept open until the listener is destroyed. Closing it here would show the
    // client an ended connection instead of silence, and the probe would not run into its timeout.
    accepted_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST_F(ConnectionProbeTest, ASilentServerTimesOutAndADriveRemovedMeanwhileIsStillAnswered) {
  SilentListener listener;
  ASSERT_GT(listener.port(), 0);
  const auto root = temp_.path() / "data";
  NewDrive nd;
  nd.name = "Silent";
  nd.type = "webdav";
  nd.server_url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/dav/";
  nd.username = "kim";
  auto drive = create_drive_from_new(root, validate_new_drive(nd).value());
  ASSERT_TRUE(drive.ok()) << drive.error().message;
  // Without a stored password the probe would stop at "missing_password" and never connect, and
  // the wait for a client below would fail.
  ASSERT_TRUE(drive_password_set(*store_, drive->id, "pw").ok());

  // Has to outlast the steps between the accepted connection and the removal of the drive, because
  // the drive must be gone before the probe gives up.
  set_webdav_timeout_for_testing(std::chrono::milliseconds(3000));
  IoLock io_lock;
  // The lambda refers to locals of this test. `answer` is declared after them and so destroyed
  // first, and the destructor of a future from a std::launch::async call waits for its thread, so
  // a failed assertion below cannot leave the thread with dangling references.
  auto answer = std::async(std::launch::async, [&] { return test_connection(root, io_lock, store_, drive->id); });
  ASSERT_TRUE(listener.accept_one(std::chrono::seconds(30))) << "the probe never connected";
  // The probe is on the wire without the I/O lock: other commands go on meanwhile.
  ASSERT_TRUE(io_lock.try_lock());
  ASSERT_TRUE(remove_drive_record(root, drive->id).ok());
  auto result = answer.get();

  ASSERT_TRUE(result.ok()) << result.error();
  // The outer result is ok because the test itself could be carried out; the failure of the drive
  // is the content of the answer.
  EXPECT_EQ(*result, (ConnectionTestResult{false, "offline", "timeout"}));
  auto drives = load_drives(root);
  ASSERT_TRUE(drives.ok());
  // Recording the outcome must not write the removed drive back into the registry.
  EXPECT_TRUE(drives->empty());
  auto items = activity_log_list(root, 10);
  ASSERT_TRUE(items.ok());
  // Exactly two entries: creating the drive and removing its record through these functions log
  // nothing themselves, so both come from the connection test.
  ASSERT_EQ(items->size(), 2u);
  // Both entries carry the same meta; made in one millisecond they may list in either
  // order (a later entry of the same millisecond lists after the earlier one).
  std::vector<std::string> kinds = {(*items)[0].kind, (*items)[1].kind};
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"drive.status", "drive.test.fail"}));
  EXPECT_EQ((*items)[1].meta, (*items)[0].meta);
  // fromStatus is null because no record was left to take an earlier status from, while the name
  // and type are still reported.
  EXPECT_EQ((*items)[0].meta.dump(),
            R"({"driveId":")" + drive->id +
                R"(","driveName":"Silent","driveType":"webdav","errorCode":"timeout","fromStatus":null,)"
                R"("reason":"test_connection","status":"offline","toStatus":"offline"})");
}

}  // namespace
}  // namespace kelvo::webdav
