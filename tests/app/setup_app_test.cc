// The setup step: its order, the data root, Live Guard, the deep-link listener and
// the process-wide application handle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/account_deep_links.h"

#include "app/setup_app.h"
#include "app/data_root.h"
#include "app/program_services.h"
#include "core/data_locks.h"
#include "settings/app_preferences.h"
#include "previews/version_thumb_worker.h"
#include "support/scripted_clock.h"
#include "support/temp_folder.h"
#include "collab/share_response_watch.h"
#include "desktop_shell/weekly_digest_schedule.h"
#include "watch/autorecover_watcher.h"
#include "host_bridge/bridge_server.h"
#include "host_bridge/live_guard_worker.h"
#include "watch/local_watcher_thread.h"
#include "watch/webdav_watcher_thread.h"
#include "watch/save_conflicts.h"

namespace kelvo {
namespace {

// Drops every event. The tests need only its identity: they compare pointers to see which handle
// was passed on or stored.
class RecordingHandle : public AppHandle {
 public:
  void emit(std::string_view, std::string_view) override {}
};

// Stands in for DesktopApp::listen: keeps the callbacks so the test can raise events.
struct FakeListen {
  // One registration: the event name listened for and the callback to run when that name is
  // raised.
  struct Entry {
    std::string event;
    std::function<void(std::string_view)> callback;
  };
  std::vector<Entry> entries;

  // The returned function keeps a pointer to this object, so the FakeListen must outlive the
  // context it is given to. The tests declare it before the context, which is then destroyed
  // first.
  EventListen fn() {
    return [this](std::string event, std::function<void(std::string_view)> cb) {
      entries.push_back({std::move(event), std::move(cb)});
      // The listener's id is the list's size after the insertion, so the first registration gets
      // 1, the second 2.
      return static_cast<int>(entries.size());
    };
  }
  // Runs the matching callbacks on the caller's thread in the order they were registered, so
  // whatever they do directly is visible once raise returns. A callback must not register another
  // listener, as that could move the entries being walked.
  void raise(std::string_view event, std::string_view payload) {
    for (auto& e : entries) {
      if (e.event == event) e.callback(payload);
    }
  }
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string rather than an
// error, so compare the result with text known not to be empty.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders, then replaces any earlier content. The stream is a temporary that
// closes at the end of its statement, so a caller may change the file's time or start setup right
// afterwards.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A context on `base` without an application handle, so that the process-wide slot
// is left to the one test that is about it.
SetupContext context_in(const std::filesystem::path& base, FakeListen& listen) {
  SetupContext ctx;
  // The base path is captured by value because setup calls this function after context_in has
  // returned.
  ctx.choose_root = [base] { return choose_data_root_in(base); };
  ctx.listen = listen.fn();
  return ctx;
}

// Pins the names, the order and the fatal flag together. Adding, moving or renaming a step, or
// changing whether its failure ends setup, must be matched in this list.
TEST(SetupSteps, RunInThisOrder) {
  std::vector<std::pair<std::string, bool>> steps;
  for (const SetupStep& s : setup_steps()) steps.emplace_back(std::string(s.name), s.fatal);
  // Four steps are fatal: choosing the data root, making its layout, registering the state and, at
  // the very end, the deep-link listener. A failure in one of the others is meant to leave setup
  // running, as AFailedPreferencesSaveDoesNotStopSetup shows for "live guard off".
  const std::vector<std::pair<std::string, bool>> expected = {
      {"choose data root", true},   {"history folder refresh", false},
      {"history folder monitor", false},
      {"ensure data layout", true}, {"live guard off", false},
      {"ensure drives and projects files", false}, {"reconcile portable workspaces", false},
      {"queue prune of unknown domains", false},
      {"register app state", true}, {"file key migration", false}, {"plug-in start-up checks", false},
      {"usage report", false}, {"cloud files provider start", false}, {"queue tick", false},
      {"live guard worker", false},
      {"cloud spill-over worker", false},
      {"version thumbnail worker", false}, {"host bridge", false},
      {"store app handle", false}, {"opened-version cleanup", false},
      {"leftover temporaries cleanup", false}, {"local watcher", false},
      {"webdav watcher", false},    {"adobe autorecover watcher", false},
      {"weekly digest task", false}, {"client-share response watch", false}, {"deep link listener", true},
  };
  EXPECT_EQ(steps, expected);
}

TEST(SetupSteps, ChooseTheDataRoot) {
  // What stands under each of the two names before setup runs. A plain file is its own case
  // because it occupies the name without being usable as a folder.
  enum class Entry { none, folder, file };
  struct Case {
    const char* label;
    Entry kelvo;
    Entry kelvon;
    const char* root;  // the chosen folder's name
    bool succeeds;
  };
  // KELVON is chosen only when nothing at all is named KELVO. In the fourth case a mere file named
  // KELVO still claims the choice, so setup fails there instead of falling back to the usable
  // KELVON folder.
  const Case cases[] = {
      {"neither", Entry::none, Entry::none, "KELVO", true},
      {"only KELVON", Entry::none, Entry::folder, "KELVON", true},
      {"both", Entry::folder, Entry::folder, "KELVO", true},
      {"a file named KELVO", Entry::file, Entry::folder, "KELVO", false},
      {"only a file named KELVON", Entry::none, Entry::file, "KELVON", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempFolder temp;
    const std::filesystem::path base = temp.path() / "app.kelvo.desktop";
    std::filesystem::create_directories(base);
    // Puts the entry in place under base. A folder gets a marker file, so that a later check can
    // tell whether its contents were left alone; Entry::none creates nothing.
    auto make = [&](const char* name, Entry e) {
      if (e == Entry::folder) write_file(base / name / "marker.txt", "kept");
      if (e == Entry::file) write_file(base / name, "a file");
    };
    make("KELVO", c.kelvo);
    make("KELVON", c.kelvon);

    FakeListen listen;
    SetupContext ctx = context_in(base, listen);
    Status done = run_setup(ctx);
    // Checked before the outcome, because the root is chosen in an earlier step than the one that
    // fails: data_root is set in the failing cases too.
    EXPECT_EQ(ctx.data_root, base / c.root);
    if (!c.succeeds) {
      EXPECT_FALSE(done.ok());
      EXPECT_EQ(ctx.state, nullptr) << "no step after the layout ran";
      EXPECT_TRUE(listen.entries.empty());
      continue;
    }
    // From here on only the three succeeding cases are left, the failing ones having gone on to
    // the next round.
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(std::filesystem::is_directory(base / c.root / "Metadata" / "Items"));
    EXPECT_TRUE(std::filesystem::is_directory(base / c.root / "History" / "local"));
    ASSERT_NE(ctx.state, nullptr);
    EXPECT_EQ(ctx.state->root, base / c.root);
    // The listener is registered by the last step, so this one entry also shows that setup ran to
    // its end.
    ASSERT_EQ(listen.entries.size(), 1u);
    EXPECT_EQ(listen.entries[0].event, "deep-link://new-url");
    // Nothing is created in or moved between the two folders.
    if (c.kelvon == Entry::none) {
      EXPECT_FALSE(std::filesystem::exists(base / "KELVON"));
    }
    // Holds for "only KELVON": the layout was made in the existing folder, and no KELVO appeared
    // beside it to be chosen at the next start.
    if (c.kelvo == Entry::none && c.kelvon != Entry::none) {
      EXPECT_FALSE(std::filesystem::exists(base / "KELVO"));
    }
    // With both folders present KELVO is used, and KELVON must keep its marker and gain no Cache
    // folder.
    if (c.kelvo == Entry::folder && c.kelvon == Entry::folder) {
      EXPECT_EQ(slurp(base / "KELVON" / "marker.txt"), "kept");
      EXPECT_FALSE(std::filesystem::exists(base / "KELVON" / "Cache"));
    }
  }
}

// Runs setup twice on one preferences file: first with Live Guard on, where one field must change,
// then with it already off, where the file must stay untouched.
TEST(SetupSteps, LiveGuardIsSwitchedOffAndSavedOnlyWhenOn) {
  testing::TempFolder temp;
  const std::filesystem::path base = temp.path();
  const std::filesystem::path prefs_file = base / "KELVO" / "Metadata" / "app_preferences.json";

  // On, with other fields of the user's own: only liveGuardEnabled changes.
  write_file(prefs_file, R"({"liveGuardEnabled": true, "maxVersionsPerFile": 10, "uiLocale": "en",
                             "liveGuardComfortPreset": "quiet"})");
  // The whole record is loaded before setup, so that the comparison afterwards covers the fields
  // setup has no business changing.
  AppPreferences before = app_preferences_load(base / "KELVO");
  ASSERT_TRUE(before.live_guard.enabled);
  {
    FakeListen listen;
    SetupContext ctx = context_in(base, listen);
    ASSERT_TRUE(run_setup(ctx).ok());
  }
  // The expected record is the old one with a single field flipped; comparing complete records
  // catches a save that loses the version limit, the language or the preset.
  AppPreferences expected = before;
  expected.live_guard.enabled = false;
  EXPECT_EQ(app_preferences_load(base / "KELVO"), expected);

  // Already off: the file is not rewritten.
  const std::string bytes = slurp(prefs_file);
  // The file's time is set back a day. Saving the same content again would leave the bytes equal
  // but bring the time to the present, so the time check catches a rewrite that the byte check
  // would miss.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(prefs_file, old_time);
  {
    FakeListen listen;
    SetupContext ctx = context_in(base, listen);
    ASSERT_TRUE(run_setup(ctx).ok());
  }
  EXPECT_EQ(slurp(prefs_file), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(prefs_file), old_time);
}

TEST(SetupSteps, CleanOpenedCopiesOnlyWhenAsked) {
  testing::TempFolder temp;
  // An optional keeps an unset variable apart from one set to an empty string, so that the end of
  // the test can put back exactly what it found.
  std::optional<std::string> saved_runtime;
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = old;
  ::setenv("XDG_RUNTIME_DIR", (temp.path() / "runtime").c_str(), 1);
  const std::filesystem::path copy = temp.path() / "runtime" / "kelvo" / "KELVON_poster_1.psd";
  write_file(copy, "an old copy");
  std::filesystem::last_write_time(copy, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  // The order matters: the run without the flag must find the copy and leave it for the run with
  // the flag, which then removes it. The other way round, the file would be gone before the first
  // check for its presence.
  for (bool clean : {false, true}) {
    FakeListen listen;
    SetupContext ctx = context_in(temp.path() / "base", listen);
    // The services are made here, before setup, so that the test can replace how blocking tasks
    // are spawned.
    ctx.services = make_program_services(nullptr, true);
    // Runs the clean-up before setup goes on, so the test sees its outcome.
    ctx.services->spawn_blocking = [](std::function<void()> task) { task(); };
    ctx.clean_opened_copies = clean;
    ASSERT_TRUE(run_setup(ctx).ok());
    EXPECT_EQ(std::filesystem::exists(copy), !clean);
  }
  // The environment belongs to the whole process, so later tests would otherwise see a runtime
  // folder inside this test's deleted temporary folder.
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

// The three plug-in start-up checks run only when asked, each logging its outcome
// under the installers' data root (no package is carried here).
TEST(SetupSteps, ThePluginStartupChecksRunOnlyWhenAsked) {
  testing::TempFolder temp;
  std::optional<std::string> saved_state;
  if (const char* old = std::getenv("XDG_STATE_HOME")) saved_state = old;
  for (bool start : {false, true}) {
    // to_string turns the bool into 0 or 1, giving "state-0" and "state-1". Each run has its own
    // state folder, so logs written by one cannot be taken for the other's.
    const std::filesystem::path state_home = temp.path() / ("state-" + std::to_string(start));
    ::setenv("XDG_STATE_HOME", state_home.c_str(), 1);
    FakeListen listen;
    SetupContext ctx = context_in(temp.path() / ("base-" + std::to_string(start)), listen);
    ctx.services = make_program_services(nullptr, true);
    // Runs the checks before setup goes on, so the test sees their outcome.
    ctx.services->spawn_blocking = [](std::function<void()> task) { task(); };
    ctx.start_plugin_checks = start;
    ASSERT_TRUE(run_setup(ctx).ok());
    // The logs are looked for under XDG_STATE_HOME and not under ctx.data_root, which lies in this
    // run's base folder.
    const std::filesystem::path metadata = state_home / "app.kelvo.desktop" / "KELVO" / "Metadata";
    for (const char* log : {"uxp-install.log", "premiere-uxp-install.log", "cep-illustrator-install.log"}) {
      std::ifstream in(metadata / log);
      // The extra parentheses around the first iterator are needed: without them the line would
      // declare a function instead of a string. A log that does not exist reads as empty text,
      // which is what the run without the checks expects.
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (start) {
        EXPECT_NE(text.find("] startup: checking bundled "), std::string::npos) << log;
        // Failure is the expected outcome here. The line shows that the check ran as far as
        // looking for its package, while setup as a whole still succeeded.
        EXPECT_NE(text.find("] startup: failed (no_bundled_"), std::string::npos) << log;
      } else {
        EXPECT_TRUE(text.empty()) << log;
      }
    }
  }
  if (saved_state) ::setenv("XDG_STATE_HOME", saved_state->c_str(), 1);
  else ::unsetenv("XDG_STATE_HOME");
}

// A restore killed in an earlier run left its temporary in a drive folder: the
// program's start-up removes it (and only when asked).
TEST(SetupSteps, CleanLeftoverTemporariesOnlyWhenAsked) {
  testing::TempFolder temp;
  const std::filesystem::path drive_folder = temp.path() / "Drive";
  const std::filesystem::path root = temp.path() / "base" / "KELVO";
  // The drive must be in the registry before setup, as the leftover lies in its mount folder,
  // outside the data root. Writing the file also creates KELVO, which makes it the chosen root.
  write_file(root / "drives.json",
             R"({"v": 1, "drives": [{"id": "d1", "name": "Work", "type": "local", "status": "online",
                 "createdAtMs": 1, "updatedAtMs": 1, "localMountPath": ")" +
                 drive_folder.string() + R"("}]})");
  // Gets the id of a process that has certainly ended: the child exits at once and the parent
  // reaps it. Without the wait it would linger as a zombie whose id still exists.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  // _exit leaves without running the exit handlers or flushing the output buffers that the child
  // has copied from the test program.
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // The name carries the id of the process that made the file. With an ended child 4321 it is
  // "cover.restore-tmp.4321.1765000000000", so the file's maker is no longer running.
  const std::filesystem::path leftover =
      drive_folder / "art" / ("cover.restore-tmp." + std::to_string(ended) + ".1765000000000");
  write_file(leftover, "a restore killed before its rename");
  // Without the flag first, so that the temporary is still there for the run that removes it.
  for (bool clean : {false, true}) {
    FakeListen listen;
    SetupContext ctx = context_in(temp.path() / "base", listen);
    ctx.services = make_program_services(nullptr, true);
    // Runs the clean-up before setup goes on, so the test sees its outcome.
    ctx.services->spawn_blocking = [](std::function<void()> task) { task(); };
    ctx.clean_leftover_temporaries = clean;
    ASSERT_TRUE(run_setup(ctx).ok());
    EXPECT_EQ(ctx.data_root, root);
    EXPECT_EQ(std::filesystem::exists(leftover), !clean);
  }
}

TEST(SetupSteps, StartTheLocalWatcherOnlyWhenAskedAndStopItWithTheContext) {
  testing::TempFolder temp;
  for (bool start : {false, true}) {
    FakeListen listen;
    // Held by pointer so that the test can destroy the context at a moment of its choosing and
    // time how long that takes.
    auto ctx = std::make_unique<SetupContext>(context_in(temp.path() / "base", listen));
    ctx->services = make_program_services(nullptr, true);
    // Its pauses take no time, so cycles follow each other at once.
    ctx->services->clock = std::make_shared<testing::ScriptedClock>();
    ctx->start_local_watcher = start;
    ASSERT_TRUE(run_setup(*ctx).ok());
    // The tray's save-conflict slot exists either way.
    EXPECT_FALSE(watch::peek_pending_save_conflict(*ctx->services).has_value());
    ASSERT_EQ(ctx->local_watcher != nullptr, start);
    if (!start) continue;
    // The deadline uses the real clock, not the scripted one given to the services. It only bounds
    // a failing run: the loop ends as soon as two cycles are done.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ctx->local_watcher->cycles_done() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Two cycles rather than one, because the second shows that the thread goes round again after
    // its first pass.
    EXPECT_GE(ctx->local_watcher->cycles_done(), 2u);
    // A weak pointer does not keep the thread object alive, so finding it expired after the reset
    // proves that the context held the last reference.
    std::weak_ptr<watch::LocalWatcherThread> thread = ctx->local_watcher;
    const auto stopping = std::chrono::steady_clock::now();
    ctx.reset();  // the one owner: stops and joins the thread
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    EXPECT_TRUE(thread.expired());
  }
}

TEST(SetupSteps, StartTheWebdavAndAutoRecoverWatchersOnlyWhenAskedAndStopThemWithTheContext) {
  testing::TempFolder temp;
  for (bool start : {false, true}) {
    FakeListen listen;
    auto ctx = std::make_unique<SetupContext>(context_in(temp.path() / "base", listen));
    ctx->services = make_program_services(nullptr, true);
    // Both flags change together, and each watcher is then checked by itself, so one that starts
    // unasked or fails to start is still told apart.
    ctx->start_webdav_watcher = start;
    ctx->start_autorecover_watcher = start;
    ASSERT_TRUE(run_setup(*ctx).ok());
    ASSERT_EQ(ctx->webdav_watcher != nullptr, start);
    ASSERT_EQ(ctx->autorecover_watcher != nullptr, start);
    // The enable command's wake has a watcher to reach only where one runs.
    EXPECT_EQ(ctx->services->find<watch::AutoRecoverWake>() != nullptr, start);
    if (!start) continue;
    EXPECT_TRUE(ctx->autorecover_watcher->wait_for_passes(1, std::chrono::seconds(20)));  // its first pass comes at once
    std::weak_ptr<watch::WebdavWatcherThread> webdav = ctx->webdav_watcher;
    std::weak_ptr<watch::AutoRecoverWatcherThread> autorecover = ctx->autorecover_watcher;
    const auto stopping = std::chrono::steady_clock::now();
    ctx.reset();  // the one owner: stops and joins both threads, in their waits
    // The limit covers both threads together. A stop that waited for a long pause to run out would
    // exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    EXPECT_TRUE(webdav.expired());
    EXPECT_TRUE(autorecover.expired());
  }
}

TEST(SetupSteps, TheHostBridgeServesOnlyWhenAskedAndStopsWithTheContext) {
  testing::TempFolder temp;
  for (bool start : {false, true}) {
    FakeListen listen;
    // A base folder of its own for each run, "0" or "1", so that a discovery file from one run
    // cannot be found by the other.
    auto ctx = std::make_unique<SetupContext>(context_in(temp.path() / std::to_string(start), listen));
    ctx->services = make_program_services(nullptr, true);
    ctx->start_host_bridge = start;
    ASSERT_TRUE(run_setup(*ctx).ok());
    // The Live Guard worker is the state's either way; the bridge only when asked.
    ASSERT_NE(ctx->state->live_guard_worker, nullptr);
    const auto discovery = discovery_file_path(ctx->data_root);
    ASSERT_EQ(ctx->host_bridge != nullptr, start);
    EXPECT_EQ(std::filesystem::exists(discovery), start);
    if (!start) continue;
    // The port is read from the running bridge and kept in a local variable, as it is needed again
    // after the context is gone.
    const uint16_t port = ctx->host_bridge->port();
    ASSERT_NE(port, 0);
    // The comma after the number is part of the search: with port 4100, a file naming 41000 would
    // otherwise match too.
    EXPECT_NE(slurp(discovery).find("\"port\": " + std::to_string(port) + ","), std::string::npos);
    // The step again starts nothing new.
    const auto steps = setup_steps();
    auto step = std::find_if(steps.begin(), steps.end(), [](const SetupStep& s) { return s.name == "host bridge"; });
    ASSERT_TRUE(step->run(*ctx).ok());
    // An unchanged port shows that the first bridge is still the one serving after the step has
    // run a second time.
    EXPECT_EQ(ctx->host_bridge->port(), port);
    std::weak_ptr<HostBridge> bridge = ctx->host_bridge;
    // Done before the reset, while the context still gives access to the state that holds the
    // worker.
    ctx->state->live_guard_worker->stop();
    ctx.reset();
    EXPECT_TRUE(bridge.expired());
    // An expired pointer shows only that the object is gone, so the test also tries a real
    // connection to the old port on the loopback address. Address and port are converted to
    // network byte order, as the socket calls require.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // connect returns 0 when it succeeds, so any other result means the connection was not made.
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << "nobody listens";
    ::close(fd);
  }
}

TEST(SetupSteps, StartTheThumbnailWorkerOnlyWhenAskedAsTheStatesQueue) {
  testing::TempFolder temp;
  for (bool start : {false, true}) {
    FakeListen listen;
    SetupContext ctx = context_in(temp.path() / "base", listen);
    ctx.services = make_program_services(nullptr, true);
    ctx.start_version_thumb_worker = start;
    ASSERT_TRUE(run_setup(ctx).ok());
    // find gives null when nothing of that type was provided, which is the expected result of the
    // run without the flag.
    auto* worker = ctx.state->services->find<previews::VersionThumbWorker>();
    ASSERT_EQ(worker != nullptr, start);
    if (!start) continue;
    // The same object must be found under both types. If the queue were a different object, work
    // put into it would not reach this worker.
    EXPECT_EQ(ctx.state->services->find<previews::VersionThumbQueue>(), worker);
    // The worker is finished explicitly, before the context and the temporary folder go out of
    // scope.
    previews::finish_version_thumb_worker(*ctx.state->services, std::chrono::milliseconds(0));
  }
}

TEST(SetupSteps, StartTheWeeklyDigestTaskOnlyWhenAskedAndStopItWithTheContext) {
  testing::TempFolder temp;
  for (bool start : {false, true}) {
    FakeListen listen;
    auto ctx = std::make_unique<SetupContext>(context_in(temp.path() / "digest", listen));
    ctx->start_weekly_digest = start;
    ASSERT_TRUE(run_setup(*ctx).ok());
    // Without the flag there must be no task object at all, not merely an idle one.
    ASSERT_EQ(ctx->weekly_digest != nullptr, start);
    // The teardown is timed in both runs. With the task started, a reset that sat out the 12 s
    // wait would overshoot the 2 s limit by far.
    const auto stopping = std::chrono::steady_clock::now();
    ctx.reset();  // the task waits 12 s before its first check: the stop ends that wait
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
  }
}

TEST(SetupSteps, StartTheClientShareWatchOnlyWhenAskedAndStopItWithTheContext) {
  testing::TempFolder temp;
  for (bool start : {false, true}) {
    FakeListen listen;
    auto ctx = std::make_unique<SetupContext>(context_in(temp.path() / "share-watch", listen));
    ctx->start_client_share_watch = start;
    ASSERT_TRUE(run_setup(*ctx).ok());
    ASSERT_EQ(ctx->client_share_watch != nullptr, start);
    // The same measurement as for the weekly digest: joining the thread only after its 8 s wait
    // would break the 2 s limit.
    const auto stopping = std::chrono::steady_clock::now();
    ctx.reset();  // the watch waits 8 s before its first pass: the stop ends that wait
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
  }
}

TEST(SetupSteps, ANewDataRootGetsLiveGuardOff) {
  testing::TempFolder temp;
  FakeListen listen;
  // The base is an empty temporary folder, so this is a first start: neither data folder exists,
  // and setup has to create everything checked below.
  SetupContext ctx = context_in(temp.path(), listen);
  ASSERT_TRUE(run_setup(ctx).ok());
  // The default record has Live Guard on, so the first start saves it off.
  AppPreferences prefs = app_preferences_load(ctx.data_root);
  EXPECT_FALSE(prefs.live_guard.enabled);
  // The file must exist as well, because the value alone would not show that it was saved for the
  // next start.
  EXPECT_TRUE(std::filesystem::is_regular_file(ctx.data_root / "Metadata" / "app_preferences.json"));
  // The registries exist from the first start on.
  EXPECT_TRUE(std::filesystem::is_regular_file(ctx.data_root / "drives.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(ctx.data_root / "Metadata" / "Projects" / "projects.json"));
}

TEST(SetupSteps, WaitForAnotherProcessesIoLockAndGiveTheStateTheSameLock) {
  testing::TempFolder temp;
  // Chosen and created before the fork, so that the child's lock and setup's lock are on the same
  // data root.
  const std::filesystem::path root = choose_data_root_in(temp.path());
  std::filesystem::create_directories(root);
  // Another process on the data root holds its I/O lock for a while.
  int held[2];
  // Through the pipe the child tells the parent that it holds the lock. Without that signal setup
  // could get there first and the test would measure nothing.
  ASSERT_EQ(::pipe(held), 0);
  pid_t other = ::fork();
  if (other == 0) {
    auto state = make_app_state(root);
    auto guard = state->io_lock->lock();
    // The byte is sent only once the lock is held. The child then keeps it for 600 ms and leaves
    // through _exit, which runs no destructors, so the lock lasts until the process ends.
    if (!guard || ::write(held[1], "x", 1) != 1) ::_exit(1);
    ::usleep(600 * 1000);
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  char byte;
  // Blocks until the child's byte arrives, so the time measured below begins with the lock already
  // taken.
  ASSERT_EQ(::read(held[0], &byte, 1), 1);

  FakeListen listen;
  SetupContext ctx = context_in(temp.path(), listen);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_setup(ctx).ok());
  // The child holds the lock for 600 ms after its signal and at least 400 ms of waiting is asked
  // for; the 200 ms between them allow for the parent being scheduled late.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400))
      << "setup changed the workspaces while another process held the I/O lock";
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  // Exit code 0 confirms that the child really took the lock, so the delay measured above was
  // caused by it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(held[0]);
  ::close(held[1]);

  ASSERT_NE(ctx.state, nullptr);
  // Compares the pointers: the state must share the very lock object that setup used, not a second
  // one on the same file.
  EXPECT_EQ(ctx.state->io_lock, ctx.io_lock) << "one I/O lock per process and data root";
  EXPECT_EQ(ctx.state->io_lock->lock_file(), data_lock_file(root, "io"));
}

TEST(SetupSteps, AFailedPreferencesSaveDoesNotStopSetup) {
  testing::TempFolder temp;
  // A folder where the preferences file belongs: loading gives the default record
  // (Live Guard on) and saving over it fails.
  std::filesystem::create_directories(temp.path() / "KELVO" / "Metadata" / "app_preferences.json" / "x");
  FakeListen listen;
  SetupContext ctx = context_in(temp.path(), listen);
  Status done = run_setup(ctx);
  // The save belongs to "live guard off", which is not fatal, so its failure must not become the
  // result of the whole setup.
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_NE(ctx.state, nullptr);
  // The last step has registered its listener, so the steps after the failed one were still run.
  EXPECT_EQ(listen.entries.size(), 1u);
  // The failed save must not have removed or replaced what stood in its way.
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "KELVO" / "Metadata" / "app_preferences.json"));
}

TEST(SetupSteps, DeepLinkListenerHandsEachBatchToOneWorker) {
  testing::TempFolder temp;
  FakeListen listen;
  // Built by hand instead of with context_in because only one step is run: no root is chosen, and
  // the state that an earlier step would register is supplied directly.
  SetupContext ctx;
  ctx.state = std::make_shared<AppState>();
  ctx.state->root = temp.path();
  ctx.app = std::make_shared<RecordingHandle>();
  ctx.listen = listen.fn();
  std::mutex mutex;
  std::vector<DeepLinkJob> jobs;
  // Takes the place of the real worker, so the test sees which jobs are handed over without any
  // link being acted on.
  ctx.deep_link_worker = [&](DeepLinkJob job) {
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
  };
  const auto steps = setup_steps();
  auto step = std::find_if(steps.begin(), steps.end(), [](const SetupStep& s) { return s.name == "deep link listener"; });
  ASSERT_NE(step, steps.end());
  ASSERT_TRUE(step->run(ctx).ok());
  ASSERT_EQ(listen.entries.size(), 1u);
  ASSERT_EQ(listen.entries[0].event, "deep-link://new-url");

  // The payload must be a JSON array made up of links. Refused are other JSON types, text that
  // does not parse, an empty array, and entries without a scheme. One bad entry spoils the batch:
  // the valid link beside the null is not passed on either.
  for (const char* ignored : {"[]", "not json", R"({"url":"kelvo://a"})", R"("kelvo://a")", "[1]",
                              R"(["kelvo://a", null])", R"(["no scheme here"])", R"(["://x"])", ""}) {
    listen.raise("deep-link://new-url", ignored);
    EXPECT_TRUE(jobs.empty()) << ignored;
  }

  // Two links in one event make one job, in their original order. The space in the second address
  // is kept as it is, and a scheme other than kelvo is let through at this stage.
  listen.raise("deep-link://new-url", R"(["kelvo://auth/callback?code=1", "https://example.com/a b"])");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].urls, (std::vector<std::string>{"kelvo://auth/callback?code=1", "https://example.com/a b"}));
  EXPECT_EQ(jobs[0].root, temp.path());
  // Lock, handle and state must be the context's own objects, not copies, so the job works under
  // the same lock as the rest of the process.
  EXPECT_EQ(jobs[0].io_lock, ctx.state->io_lock);
  EXPECT_EQ(jobs[0].app, ctx.app);
  EXPECT_EQ(jobs[0].state, ctx.state);
}

// Emits into a list.
class KeptEmits : public AppHandle {
 public:
  // Copies both views into strings, because they are only good for the length of the call, and
  // takes the mutex so that emits from several threads would not corrupt the list.
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard<std::mutex> hold(mutex);
    emitted.emplace_back(std::string(event), std::string(payload));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> emitted;
};

TEST(SetupSteps, TheDeepLinkWorkerOffersTheFirstAccountLinkAndActsOnNone) {
  testing::TempFolder temp;
  auto state = make_app_state(temp.path());
  state->services->provide<cloud::PendingDeepLinkOffers>(std::make_shared<cloud::PendingDeepLinkOffers>());
  auto app = std::make_shared<KeptEmits>();
  // Calls the real worker directly with three links. The checks follow at once, so they rely on
  // the question having been emitted by the time the call returns.
  deep_link_worker_start(DeepLinkJob{temp.path(), state->io_lock,
                                     {"kelvo://auth/callback?code=1", "kelvo://account/logout",
                                      "kelvo://cloud-history/connect?token=t"},
                                     app, state});
  // One question for three links: the sign-in callback is passed over, the logout link is offered,
  // and the connect link after it raises no question of its own.
  ASSERT_EQ(app->emitted.size(), 1u);
  EXPECT_EQ(app->emitted[0].first, "kelvo-account:deep-link-confirm");
  // The page is asked by kind and account; the link stays in the process.
  const auto question = nlohmann::json::parse(app->emitted[0].second);
  // The kind tells which link was picked: the second one, the first in the list that concerns the
  // account.
  EXPECT_EQ(question["kind"], "account_logout");
  EXPECT_TRUE(question["accountEmail"].is_null());
  EXPECT_EQ(question["offerId"].get<std::string>().size(), 36u);
  EXPECT_FALSE(question.contains("url"));

  deep_link_worker_start(DeepLinkJob{temp.path(), state->io_lock, {"kelvo://open?x=1"}, app, state});
  // The count is still the 1 from the first call, as the list is not cleared in between.
  EXPECT_EQ(app->emitted.size(), 1u);  // no account link: nothing to ask
}

// The slot is one per process and written once, so this runs in a child process of
// its own.
TEST(SetupSteps, StoresTheFirstApplicationHandleProcessWide) {
  // In this style gtest starts the test program afresh for the child and runs just this test
  // there, so the slot is still empty whatever earlier tests did in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, because assertions failing inside it would not be
  // counted in the parent.
  EXPECT_EXIT(
      {
        testing::TempFolder temp;
        auto first = std::make_shared<RecordingHandle>();
        auto second = std::make_shared<RecordingHandle>();
        bool ok = global_app_handle() == nullptr;
        for (const auto& handle : {first, second}) {
          FakeListen listen;
          SetupContext ctx = context_in(temp.path(), listen);
          ctx.app = handle;
          // In the first round the slot takes the first handle. In the second, setup succeeds with
          // another handle but the slot must still hold the first. Once ok is false it stays
          // false, and no further setup is run.
          ok = ok && run_setup(ctx).ok() && global_app_handle() == first;
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvo
