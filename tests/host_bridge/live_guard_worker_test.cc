// The Live Guard worker: its idle thread, a run of a job placed by hand, and where a
// job's content would come from.
#include "host_bridge/live_guard_worker.h"

#include <mutex>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/memory_credential_backend.h"
#include "support/process_threads.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

using testing::TempFolder;

// Checks the worker at three levels: the thread started from the app state, a worker built
// directly with the test's own callbacks, and the source choice as a plain function over a list of
// drives. A placed job goes to the run callback, and the Status it returns decides the result that
// the line callback is told about. Counters and lines are settled once wait_until_idle has
// returned true, so the tests wait before reading them.
TEST(LiveGuardWorker, ItsThreadRunsIdleUntilStopped) {
  TempFolder root;
  auto state = make_app_state(root.path());
  state->live_guard_worker = start_live_guard_worker(state);
  EXPECT_EQ(testing::threads_named("live-guard-work"), 1);
  EXPECT_TRUE(state->live_guard_worker->wait_until_idle(std::chrono::seconds(5)));
  EXPECT_EQ(state->live_guard_worker->runs_total(), 0u);
  EXPECT_FALSE(state->live_guard_worker->busy());
  state->live_guard_worker->stop();
  EXPECT_TRUE(testing::wait_until_no_thread_named("live-guard-work")) << "the thread ends with stop()";
}

TEST(LiveGuardWorker, APlacedJobRunsOnceAndIsReportedAsRefused) {
  TempFolder root;
  auto state = make_app_state(root.path());
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  // The callback holds the state weakly and so does not keep it alive. It dereferences lock()
  // directly, which works because state is declared before worker and is therefore destroyed after
  // it.
  std::weak_ptr<AppState> weak = state;
  LiveGuardWorker worker(
      [weak](const LiveGuardJob& job) -> Status { return live_guard_checkpoint_file(*weak.lock(), job); },
      [&](std::string_view line) {
        // The worker's callback and the test body share this vector, so both take the mutex around
        // it.
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
      });
  worker.place_job({"drive-1", "art/poster.psd", "host"});
  // Has to stop the test on a timeout, because the counter and the lines below would otherwise be
  // read in the middle of a run.
  ASSERT_TRUE(worker.wait_until_idle(std::chrono::seconds(20)));
  EXPECT_EQ(worker.runs_total(), 1u);
  std::lock_guard lock(lines_mutex);
  // A refused job still counts as a run: the first line carries runs_total=1 with result=err, the
  // second names the error. The elapsed time varies, so the first line is matched at its start and
  // its end.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[perf] live_guard_worker_run kind=normal drive=drive-1 file=art/poster.psd "
                                   "coalesced=0 runs_total=1 coalesced_total=0 enqueued_total=1 elapsed_ms="))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" result=err")) << lines[0];
  EXPECT_EQ(lines[1], "[live_guard_worker] checkpoint failed for drive-1 / art/poster.psd: live_guard_disabled");
}

TEST(LiveGuardWorker, TheSourceOfAJob) {
  TempFolder folder;
  testing::put(folder.path() / "copy.psd", "local copy");
  // Sets the id and the type and leaves the rest at its defaults, so a drive below lacks exactly
  // what its own lines do not fill in.
  auto drive = [](std::string id, std::string type) {
    Drive d;
    d.id = std::move(id);
    d.type = std::move(type);
    return d;
  };
  std::vector<Drive> drives;
  Drive local = drive("local", "local");
  // The spaces must be trimmed, since the expected local_path is built from the bare folder.
  local.local_mount_path = "  " + folder.path().string() + " ";
  drives.push_back(local);
  Drive blank = drive("blank", "local");
  // A path of spaces counts as no mount path, so this drive gives Kind::none.
  blank.local_mount_path = "   ";
  drives.push_back(blank);
  // The mixed case has to be accepted as WebDAV: with its copy missing, this drive reaches the
  // server address check like the lower-case ones.
  Drive dav_copy = drive("dav-copy", "WebDAV");
  dav_copy.system_mount_path = folder.path().string();
  drives.push_back(dav_copy);
  Drive dav_no_url = drive("dav-no-url", "webdav");
  drives.push_back(dav_no_url);
  Drive dav_no_user = drive("dav-no-user", "webdav");
  dav_no_user.server_url = "https://dav.example";
  drives.push_back(dav_no_user);
  Drive dav_spaces = drive("dav-spaces", "webdav");
  dav_spaces.server_url = "https://dav.example";
  dav_spaces.username = "u";
  drives.push_back(dav_spaces);
  // Differs from dav-spaces in its id alone, so the stored password decides between
  // missing_password and a remote source.
  Drive dav_ok = dav_spaces;
  dav_ok.id = "dav-ok";
  drives.push_back(dav_ok);

  MemoryCredentialBackend credentials;
  // Passwords are found under "drive:" plus the drive's id. One made of spaces is treated as
  // missing.
  ASSERT_TRUE(credentials.write(kCredentialService, "drive:dav-spaces", "   ").ok());
  ASSERT_TRUE(credentials.write(kCredentialService, "drive:dav-ok", "secret").ok());

  using Kind = LiveGuardSource::Kind;
  struct Case {
    std::string drive;
    std::string file;
    std::optional<Kind> kind;  // none: the code below
    std::string code;
    std::string source_kind;
  };
  // A local drive names its file even when that file is missing, while a WebDAV drive without its
  // copy goes on to the remote checks. Those run in the order address, user, password: dav-no-url
  // lacks all three and reports invalid_server_url. An unknown drive or a path that leaves the
  // mount is a success with Kind::none, not an error.
  const std::vector<Case> cases = {
      {"nobody", "a.psd", Kind::none, "", "host"},
      {"local", "copy.psd", Kind::local_file, "", "host"},
      {"local", "missing.psd", Kind::local_file, "", "host"},
      {"local", "../escape.psd", Kind::none, "", "host"},
      {"blank", "a.psd", Kind::none, "", "host"},
      {"dav-copy", "copy.psd", Kind::local_file, "", "host"},
      {"dav-copy", "missing.psd", std::nullopt, "invalid_server_url", ""},
      {"dav-no-url", "a.psd", std::nullopt, "invalid_server_url", ""},
      {"dav-no-user", "a.psd", std::nullopt, "auth_failed", ""},
      {"dav-spaces", "a.psd", std::nullopt, "missing_password", ""},
      {"dav-ok", "a.psd", Kind::remote, "", "remote"},
  };
  for (const Case& c : cases) {
    auto source = live_guard_checkpoint_source(drives, {c.drive, c.file, "host"}, credentials);
    if (!c.kind) {
      ASSERT_FALSE(source.ok()) << c.drive << " " << c.file;
      EXPECT_EQ(source.error(), c.code) << c.drive << " " << c.file;
      // A failed result has no value, so the checks through source-> must be skipped.
      continue;
    }
    ASSERT_TRUE(source.ok()) << c.drive << " " << c.file << ": " << source.error();
    EXPECT_EQ(source->kind, *c.kind) << c.drive << " " << c.file;
    EXPECT_EQ(source->source_kind, c.source_kind) << c.drive << " " << c.file;
    if (*c.kind == Kind::local_file) {
      EXPECT_EQ(source->local_path, folder.path() / c.file);
    }
  }
}

}  // namespace
}  // namespace kelvo
