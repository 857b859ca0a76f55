// A large write-back's "saved" version is recorded while its upload runs. These tests
// put a proxy between the queue and Apache that drops or holds the upload in the
// middle of its body, and check that a version stands only for bytes the server got
// in full: a failed upload's version is withdrawn before the failure's own rules
// apply, and a staged copy changed under the upload is recorded as the server has it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "activity/activity_log.h"
#include "base/sha256.h"
#include "core/app_handle.h"
#include "core/history_root.h"
#include "history/documents/document_paths.h"
#include "history/versions/timeline_events.h"
#include "history/versions/version_paths.h"
#include "support/folder_change_wait.h"
#include "put_body_proxy.h"
#include "queue_entries_support.h"

namespace kelvo::cloud_files {
namespace {

// Counts the history's "timeline changed" events, so a test can wait for a save.
class TimelineChanges : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view) override {
    if (event != history::kHistoryTimelineChangedEvent) return;
    std::lock_guard<std::mutex> hold(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class WriteBackAlongside : public QueueEntriesTest {
 protected:
  static std::string pattern(size_t size, int salt) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + static_cast<size_t>(salt)) % 251);
    return out;
  }

  // The Apache fixture's port, read from its address.
  static int apache_port() {
    const std::string url = server_->dav_url();  // http://127.0.0.1:<port>/dav/
    const size_t colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1));
  }

  QueueEntry write_back(const std::string& drive, const std::string& name, const std::string& bytes) const {
    // A file new on the server has no item yet: the provider's id for it.
    std::string item = item_of(drive, name);
    if (item.empty()) item = "item_00000000000000c1";
    QueueEntry e = entry_of("modify", drive, item);
    e.target_path = name;
    e.contents_path = staged(drive, name, bytes);
    return e;
  }

  std::vector<history::LocalHistoryVersion> versions(const std::string& drive, const std::string& name) const {
    auto doc = history::local_history_get(*env_.state, drive, name, {});
    return doc.ok() ? doc->versions : history::LocalHistoryVersions{};
  }

  size_t saved_activity_entries() const {
    auto log = activity_log_load(root_.path());
    size_t n = 0;
    if (!log.ok()) return n;
    for (const ActivityItem& item : log->items) {
      if (item.kind == "history.auto_saved" && item.meta.is_object() && item.meta.value("reason", "") == "saved") ++n;
    }
    return n;
  }
  // Writes `tail` over the last bytes of the staged copy at `path`, in place.
  static void overwrite_tail(const std::string& path, size_t size, const std::string& tail) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }

  // After a copy changed under its upload: the server holds the changed copy, and the
  // file's one "saved" version is exactly the server's bytes (the original's withdrawn).
  void expect_recorded_as_the_server_got_it(const std::string& drive, const std::string& name, size_t size,
                                            const std::string& tail) const {
    const std::string on_server = remote(name);
    ASSERT_EQ(on_server.size(), size);
    EXPECT_EQ(on_server.substr(size - tail.size()), tail);
    const auto kept = versions(drive, name);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].reason, "saved");
    EXPECT_EQ(kept[0].content_hash, sha256_hex(on_server));
    EXPECT_NE(trace().find("modify_history_withdrawn domainId=" + drive), std::string::npos) << trace();
    EXPECT_NE(trace().find("modify_history_ok domainId=" + drive), std::string::npos) << trace();
    EXPECT_EQ(saved_activity_entries(), 1u);
  }
};

TEST_F(WriteBackAlongside, AnUploadCutInItsBodyOnTheFirstTryLeavesOnlyTheNetworkCopy) {
  put_remote("Cut.psb", "before");
  const std::string drive = mount();
  PutBodyProxy proxy(apache_port());
  ASSERT_NE(proxy.port(), 0);
  proxy.cut_put_after(3 << 20);
  ASSERT_TRUE(update_drive_server(drive, proxy.dav_url()));
  const std::string big = pattern(16 << 20, 1);
  QueueEntry e = write_back(drive, "Cut.psb", big);

  auto first = run(e);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(queue_error_is_network(first.error())) << first.error().message;
  EXPECT_EQ(proxy.puts_cut(), 1);
  EXPECT_EQ(remote("Cut.psb"), "before");
  // The version made alongside the upload is gone; the failure's copy stands alone.
  const auto kept = versions(drive, "Cut.psb");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].reason, "network_error_saved");
  EXPECT_EQ(kept[0].content_hash, sha256_hex(big));
  EXPECT_NE(trace().find("modify_history_withdrawn domainId=" + drive), std::string::npos) << trace();
  EXPECT_EQ(trace().find("modify_history_ok"), std::string::npos);
  EXPECT_EQ(saved_activity_entries(), 0u);
  EXPECT_TRUE(std::filesystem::exists(*e.contents_path));

  // The retry goes through in full and its "saved" is the content already kept.
  proxy.cut_put_after(PutBodyProxy::kNever);
  e.attempts = 1;
  auto retried = run(e);
  ASSERT_TRUE(retried.ok()) << retried.error().message;
  EXPECT_EQ(remote("Cut.psb"), big);
  EXPECT_EQ(versions(drive, "Cut.psb").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(*e.contents_path));
}

TEST_F(WriteBackAlongside, AnUploadCutOnALaterTryLeavesNoVersionAndStaysPending) {
  put_remote("Later.psb", "before");
  const std::string drive = mount();
  PutBodyProxy proxy(apache_port());
  ASSERT_NE(proxy.port(), 0);
  proxy.cut_put_after(1 << 20);
  ASSERT_TRUE(update_drive_server(drive, proxy.dav_url()));
  QueueEntry e = write_back(drive, "Later.psb", pattern(8 << 20, 2));
  e.attempts = 2;
  auto done = run(e);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(remote("Later.psb"), "before");
  EXPECT_TRUE(versions(drive, "Later.psb").empty());
  EXPECT_TRUE(std::filesystem::exists(*e.contents_path));
  EXPECT_EQ(saved_activity_entries(), 0u);
}

TEST_F(WriteBackAlongside, ACopyChangedUnderTheUploadIsRecordedAsTheServerGotIt) {
  put_remote("Moving.psb", "before");
  const std::string drive = mount();
  PutBodyProxy proxy(apache_port());
  ASSERT_NE(proxy.port(), 0);
  const size_t size = 64 << 20;
  const std::string original = pattern(size, 3);
  QueueEntry e = write_back(drive, "Moving.psb", original);
  const std::string staged_path = *e.contents_path;
  const std::string new_tail = pattern(1 << 20, 4);
  // Held after a quarter of the body: once the version recorded alongside is in the
  // history (it holds the original bytes), the copy's last MiB is written over in
  // place, so the rest of the upload sends bytes the version does not have.
  auto timeline = std::make_shared<TimelineChanges>();
  env_.state->services->events = timeline;
  proxy.pause_put_after(16 << 20, [&] {
    ASSERT_TRUE(timeline->wait_for(1, std::chrono::seconds(120)));
    ASSERT_EQ(versions(drive, "Moving.psb").size(), 1u);
    overwrite_tail(staged_path, size, new_tail);
  });
  ASSERT_TRUE(update_drive_server(drive, proxy.dav_url()));

  auto done = run(e);
  ASSERT_TRUE(done.ok()) << done.error().message;
  expect_recorded_as_the_server_got_it(drive, "Moving.psb", size, new_tail);
}

TEST_F(WriteBackAlongside, ACopyChangedAfterTheRecordingReadItIsRecordedAsTheServerGotIt) {
  // Changed before the version is saved: the recording has read the copy, and waits
  // for the upload's hash of it, which no longer names the stored bytes.
  put_remote("Moving.psb", "before");
  const std::string drive = mount();
  PutBodyProxy proxy(apache_port());
  ASSERT_NE(proxy.port(), 0);
  const size_t size = 64 << 20;
  const std::string original = pattern(size, 3);
  QueueEntry e = write_back(drive, "Moving.psb", original);
  const std::string staged_path = *e.contents_path;
  const std::string new_tail = pattern(1 << 20, 4);
  // Held after a quarter of the body: once the recording alongside has stored the
  // original bytes (its manifest stands beside the history document), the copy's last
  // MiB is written over in place, so the rest of the upload sends bytes the recording
  // does not have.
  const std::filesystem::path history_folder =
      history_root(root_.path()) /
      std::filesystem::path(history::local_history_dir_rel_path(drive, "Moving.psb")).lexically_relative("History");
  const auto manifest_written = [&] {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(history_folder, ec)) {
      if (f.path().filename().string().ends_with(history::kManifestSuffix)) return true;
    }
    return false;
  };
  proxy.pause_put_after(16 << 20, [&] {
    ASSERT_TRUE(testing::wait_for_folder_change(history_folder, manifest_written, std::chrono::seconds(120)));
    overwrite_tail(staged_path, size, new_tail);
  });
  ASSERT_TRUE(update_drive_server(drive, proxy.dav_url()));

  auto done = run(e);
  ASSERT_TRUE(done.ok()) << done.error().message;
  expect_recorded_as_the_server_got_it(drive, "Moving.psb", size, new_tail);
}

TEST_F(WriteBackAlongside, AWholeUploadKeepsTheVersionRecordedAlongsideAndAnnouncesItOnce) {
  const std::string drive = mount();
  const std::string big = pattern(12 << 20, 5);
  QueueEntry e = write_back(drive, "Whole.psb", big);
  auto done = run(e);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(remote("Whole.psb"), big);
  const auto kept = versions(drive, "Whole.psb");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].reason, "saved");
  EXPECT_EQ(kept[0].content_hash, sha256_hex(big));
  EXPECT_EQ(trace().find("modify_history_withdrawn"), std::string::npos) << trace();
  EXPECT_NE(trace().find("modify_history_ok domainId=" + drive + " fileName=Whole.psb historyId=" + kept[0].id),
            std::string::npos)
      << trace();
  EXPECT_EQ(saved_activity_entries(), 1u);
}

}  // namespace
}  // namespace kelvo::cloud_files
