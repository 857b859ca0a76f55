// The setup step: where the program's background life begins.
//
// The desktop framework runs it once on the main thread when its loop is ready,
// before any command is served. It is one ordered list of named steps; each runs to
// its end before the next begins. A fatal step's error stops setup and becomes the
// program's start-up failure; a non-fatal step's error is dropped.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/app_handle.h"
#include "core/io_lock.h"
#include "base/result.h"

namespace kelvo {

namespace cloud {
class CloudUploadWorker;
}
namespace history {
class CloudSpilloverWorker;
}
namespace watch {
class LocalWatcherThread;
class WebdavWatcherThread;
class AutoRecoverWatcherThread;
}
namespace desktop_shell {
class WeeklyDigestTask;
}
namespace collab {
class ClientShareResponseWatch;
}
namespace cloud_files {
class QueueTickThread;
}
class HostBridge;

// What a deep-link worker gets: its own copies of the data root, the shared I/O lock,
// the URL texts in the order they arrived, the application handle and the state.
struct DeepLinkJob {
  std::filesystem::path root;
  std::shared_ptr<IoLock> io_lock;
  std::vector<std::string> urls;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
};

// The deep-link worker for one batch of URLs: the first account link among them is
// offered to the page ("kelvo-account:deep-link-confirm" {kind, accountEmail,
// offerId}; the link itself stays in the services' PendingDeepLinkOffers,
// cloud/account_deep_links.h), which asks the user before anything changes and sends
// the answer to answer_account_deep_link_offer; the worker itself acts on none.
void deep_link_worker_start(DeepLinkJob job);

// Registers a native listener of an application event; returns its id.
using EventListen =
    std::function<int(std::string event, std::function<void(std::string_view payload_json)> callback)>;

// Everything the steps need, without the window toolkit. The program fills the
// inputs from its DesktopApp; tests fill them with fakes.
struct SetupContext {
  // --- inputs ---
  // Chooses the data root (choose_data_root in the program).
  std::function<std::filesystem::path()> choose_root;
  // The application handle (DesktopApp::handle in the program).
  std::shared_ptr<AppHandle> app;
  // DesktopApp::listen in the program.
  EventListen listen;
  // The services of the application state; none: the program's own
  // (make_program_services with `app` as the event sink).
  std::shared_ptr<Services> services;
  // Whether setup starts the history-location monitor thread (the program does; a
  // test of the steps would leave a thread refreshing its temporary data root).
  bool start_history_monitor = false;
  // Whether setup starts the clean-up of stale opened-version copies (the program
  // does; it looks at the user's private temporary folder).
  bool clean_opened_copies = false;
  // Whether setup starts the removal of the temporaries a killed restore or open left
  // in the drive folders (the program does; history_commands/maintenance/leftover_temporaries.h).
  bool clean_leftover_temporaries = false;
  // Whether setup starts the local watcher's thread (the program does; a test of the
  // steps would leave a thread scanning the drive folders of its temporary data root).
  bool start_local_watcher = false;
  // Handed to the local watcher as LocalWatcherOptions::before_read_for_testing (the
  // desktop tests' DesktopTestHooks::before_capture_read); empty in the program.
  std::function<void(std::string_view relative_key)> before_capture_read_for_testing;
  // Whether setup starts the WebDAV watcher's thread (the program does; it polls the
  // mounted WebDAV drives' servers every 30 s).
  bool start_webdav_watcher = false;
  // Whether setup starts the AutoRecover watcher's thread (the program does; it looks
  // at the user's Adobe AutoRecover folders every 5 s while the capture is on).
  bool start_autorecover_watcher = false;
  // Whether setup starts the thumbnail worker (the program does; it renders the
  // versions captured and requested while it runs).
  bool start_version_thumb_worker = false;
  // Whether setup starts the host bridge (the program does; it listens on loopback
  // and writes its discovery file and copies into the user's folders).
  bool start_host_bridge = false;
  // Whether setup starts the placeholder drive's queue tick (the program does; it
  // merges the provider's inbox and works on the pending list every 200 ms).
  bool start_queue_tick = false;
  // Whether setup starts the placeholder drive's provider program (the program does).
  bool start_provider = false;
  // Whether setup starts the three plug-in start-up checks (the program does; they
  // install into the Adobe hosts' folders the environment names).
  bool start_plugin_checks = false;
  // Whether setup starts the launch's usage report (the program does; it sends only
  // when the user switched the reports on, at most every six hours).
  bool start_usage_report = false;
  // Whether setup starts the week report's announcement task (the program does).
  bool start_weekly_digest = false;
  // Whether setup starts the watch of clients' answers to share links (the program
  // does; it asks the client-share service 8 s in and 30 s after each pass).
  bool start_client_share_watch = false;
  // Whether setup starts the cloud spill-over worker (the program does; it idles
  // until a cloud history client installs its hooks).
  bool start_cloud_spillover = false;
  // Where deep-link batches go.
  std::function<void(DeepLinkJob)> deep_link_worker = deep_link_worker_start;
  // Installs the desktop's hooks into the services (Services::tray_refresh,
  // ui_locale_changed) as soon as they exist, before any thread of setup uses them.
  std::function<void(Services&)> connect_desktop;

  // --- filled by the steps ---
  std::filesystem::path data_root;
  // The I/O lock of the data root, shared with the other processes on it: made once,
  // held by the steps that change files under the I/O lock, then the state's.
  std::shared_ptr<IoLock> io_lock;
  // The application state every command gets; null until registered.
  std::shared_ptr<AppState> state;
  // The local watcher's thread once started; resetting the last reference (or the
  // context going) stops and joins it.
  std::shared_ptr<watch::LocalWatcherThread> local_watcher;
  // The cloud spill-over worker once started; resetting it stops and joins it.
  std::shared_ptr<history::CloudSpilloverWorker> cloud_spillover;
  // The cloud history's upload worker, started with the spill-over worker; resetting
  // it stops and joins it.
  std::shared_ptr<cloud::CloudUploadWorker> cloud_uploads;
  // The WebDAV watcher's and the AutoRecover watcher's threads once started; resetting
  // them stops and joins them.
  std::shared_ptr<watch::WebdavWatcherThread> webdav_watcher;
  std::shared_ptr<watch::AutoRecoverWatcherThread> autorecover_watcher;
  // The host bridge once started; resetting it stops serving and joins its loops.
  std::shared_ptr<HostBridge> host_bridge;
  // The queue tick once started; resetting it stops and joins it.
  std::shared_ptr<cloud_files::QueueTickThread> queue_tick;
  // The week report's announcement task once started; resetting it stops and joins it.
  std::shared_ptr<desktop_shell::WeeklyDigestTask> weekly_digest;
  // The client-share response watch once started; resetting it stops and joins it.
  std::shared_ptr<collab::ClientShareResponseWatch> client_share_watch;
};

struct SetupStep {
  std::string_view name;
  std::function<Status(SetupContext&)> run;
  bool fatal = false;
};

// The steps, in the order they run.
std::vector<SetupStep> setup_steps();

// Runs setup_steps() in order on `ctx`. The first fatal step's error is returned and
// the later steps do not run; a non-fatal step's error is dropped. A step that fails
// explains itself on standard error where the code alone would not.
Status run_setup(SetupContext& ctx);

}  // namespace kelvo
