// The placeholder drive whole: kelvon's provider control starts the real provider
// (unregister, register, seed, connect) on this test's private home, kelvon's queue
// runs in this process beside Apache, and a program reading and saving through the
// mounted sync root reaches the server and the local history. Skips where this machine
// cannot make a FUSE mount.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_files/provider_control.h"
#include "cloud_files/queue_files.h"
#include "cloud_files/queue_tick.h"
#include "os/folders/known_folders.h"
#include "os/volumes/mount_point_watch.h"
#include "provider_run_support.h"
#include "support/folder_change_wait.h"

namespace kelvo::cloud_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ProviderEndToEnd = ProviderRunTest;

TEST_F(ProviderEndToEnd, AColdPlaceholderReadsTheServersBytesAndASaveReachesTheServerAndTheHistory) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
  put_remote("Poster.psd", "the server's layers");
  const std::string drive = mount();
  const fs::path cf = cloud_files_data_root();
  const fs::path sync_root = cf / "CloudFiles" / "SyncRoot";
  QueueTickThread tick(QueueEnv{root_.path(), cf, env_.state->services->credentials, env_.state}, nullptr);
  ProviderControl control(control_options());
  control.start(root_.path());
  if (!wait_for_mount_point(sync_root, true, 10s)) GTEST_SKIP() << "no FUSE mount was made here: " << lines();

  // Cold: nothing in the cache. The open asks the queue, which downloads it.
  const fs::path poster = sync_root / "Studio" / "Poster.psd";
  EXPECT_FALSE(fs::exists(cf / "Cache" / drive));
  EXPECT_EQ(testing::slurp(poster), "the server's layers");

  // A save through the mount: sent back by the queue, the server's file replaced.
  {
    const int fd = ::open(poster.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno) << "\n" << testing::slurp(cf / "CloudFiles" / "provider.log");
    const std::string bytes = "the user's save";
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0) << testing::slurp(cf / "CloudFiles" / "provider.log");
  }
  EXPECT_TRUE(testing::wait_for_folder_change(server_->dav_folder() / folder_,
                                              [&] { return remote("Poster.psd") == "the user's save"; }, 30s))
      << remote("Poster.psd") << "\n" << trace();
  // The version is recorded once the upload is done; the trace's line follows it.
  EXPECT_TRUE(testing::wait_for_folder_change(root_.path() / "Logs",
                                              [&] { return !reasons(drive, "Poster.psd").empty(); }, 30s))
      << trace();
  EXPECT_EQ(reasons(drive, "Poster.psd").back(), "saved");

  control.stop();
  EXPECT_TRUE(wait_for_mount_point(sync_root, false, 10s));
  tick.stop();
}

// Two programs opening the same cold placeholder at once: each open asks the queue,
// both are served the server's bytes, and the file is fetched once (the second ask
// finds it in the cache). The queue starts only once both asks are in, so the two
// opens surely wait together.
TEST_F(ProviderEndToEnd, TwoOpensOfOneColdPlaceholderAtOnceFetchItOnce) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
  std::string body(4 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  put_remote("Reel.mov", body);
  const std::string drive = mount();
  const fs::path cf = cloud_files_data_root();
  const fs::path sync_root = cf / "CloudFiles" / "SyncRoot";
  const QueueEnv env{root_.path(), cf, env_.state->services->credentials, env_.state};
  std::optional<QueueTickThread> tick(std::in_place, env, nullptr);
  ProviderControl control(control_options());
  control.start(root_.path());
  if (!wait_for_mount_point(sync_root, true, 10s)) GTEST_SKIP() << "no FUSE mount was made here: " << lines();
  const fs::path reel = sync_root / "Studio" / "Reel.mov";
  ASSERT_TRUE(testing::wait_for_folder_change(cf / "CloudFiles", [&] { return fs::exists(reel); }, 30s));
  tick.reset();

  const fs::path inbox = queue_inbox_dir(cf);
  const auto asks = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(inbox, ec)) n += e.path().filename().string().starts_with("download-");
    return n;
  };
  std::string first, second;
  std::thread a([&] { first = testing::slurp(reel); });
  std::thread b([&] { second = testing::slurp(reel); });
  const bool both_asked = testing::wait_for_folder_change(inbox, [&] { return asks() == 2; }, 5s);
  tick.emplace(env, nullptr);
  a.join();
  b.join();
  ASSERT_TRUE(both_asked) << asks() << " asks";
  EXPECT_TRUE(first == body) << first.size() << " bytes";
  EXPECT_TRUE(second == body) << second.size() << " bytes";
  // Both asks worked (the inbox empty again): a second fetch would have been made by now.
  EXPECT_TRUE(testing::wait_for_folder_change(inbox, [&] { return asks() == 0; }, 30s)) << trace();
  ASSERT_FALSE(access("GET", "Reel.mov").empty());
  EXPECT_EQ(server_->access_count("GET /dav/" + folder_ + "/Reel.mov HTTP/1.1"), 1u) << trace();

  control.stop();
  EXPECT_TRUE(wait_for_mount_point(sync_root, false, 10s));
  tick.reset();
}

// The provider killed with all it started (its mount's unmount helper too, which
// may leave the mount dead): kelvon clears a dead mount, starts the provider again, says
// so, and the drive's files read again through a new mount.
TEST_F(ProviderEndToEnd, AKilledProviderIsStartedAgainAndItsDriveReadsAgain) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
  put_remote("Poster.psd", "the server's layers");
  (void)mount();
  const fs::path cf = cloud_files_data_root();
  const fs::path sync_root = cf / "CloudFiles" / "SyncRoot";
  QueueTickThread tick(QueueEnv{root_.path(), cf, env_.state->services->credentials, env_.state}, nullptr);
  ProviderControl control(control_options());
  control.start(root_.path());
  if (!wait_for_mount_point(sync_root, true, 10s)) GTEST_SKIP() << "no FUSE mount was made here: " << lines();
  const fs::path poster = sync_root / "Studio" / "Poster.psd";
  ASSERT_EQ(testing::slurp(poster), "the server's layers");
  const pid_t child = control.child_pid();
  ASSERT_GT(child, 0);

  ASSERT_EQ(::kill(-child, SIGKILL), 0);
  // A live mount of a new provider (the kernel may give the new mount the old one's
  // id, so the mount is judged by answering, after each change of the mount table).
  const bool again = wait_for_mount_at(
      sync_root,
      [&](const std::optional<MountEntry>& m) {
        struct stat st {};
        return m && control.child_pid() > 0 && control.child_pid() != child &&
               ::stat((sync_root / "Studio").c_str(), &st) == 0;
      },
      30s);
  ASSERT_TRUE(again) << lines() << testing::slurp(cf / "CloudFiles" / "provider.log");
  EXPECT_NE(control.child_pid(), child);
  EXPECT_NE(lines().find("provider ended unasked"), std::string::npos) << lines();
  EXPECT_NE(lines().find("provider started again start=2"), std::string::npos) << lines();
  EXPECT_EQ(testing::slurp(poster), "the server's layers");

  control.stop();
  EXPECT_TRUE(wait_for_mount_point(sync_root, false, 10s));
  EXPECT_FALSE(control.connected());
}

}  // namespace
}  // namespace kelvo::cloud_files
