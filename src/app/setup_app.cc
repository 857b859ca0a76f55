#include "app/setup_app.h"

#include <cstdio>

#include "app_updates/usage_report.h"
#include "cloud_files/inbox_merge.h"
#include "cloud_files/provider_control.h"
#include "cloud_files/queue_tick.h"
#include "core/diagnostic_log.h"
#include "os/folders/known_folders.h"
#include "os/runtime/runtime.h"
#include "app/deep_link_urls.h"
#include "app/program_services.h"
#include "collab/share_response_watch.h"
#include "desktop_shell/weekly_digest_schedule.h"
#include "drives/drive_registry.h"
#include "drives/portable_workspaces.h"
#include "drives/projects.h"
#include "settings/app_preferences.h"
#include "core/data_locks.h"
#include "core/data_paths.h"
#include "base/io_error.h"
#include "history/location/cloud_spillover.h"
#include "cloud/account_deep_links.h"
#include "cloud/cloud_upload_worker.h"
#include "base/record_kit/record_io.h"
#include "history/location/history_folder_config.h"
#include "history/location/history_folder_monitor.h"
#include "history/location/history_move_partial.h"
#include "history/opened_copies/opened_copy_cleanup.h"
#include "archive/catalog_rebuild.h"
#include "archive/content_hash_fill.h"
#include "archive/history_sync.h"
#include "history_commands/maintenance/leftover_temporaries.h"
#include "semantic_merge/merge_preparation.h"
#include "host_bridge/bridge_server.h"
#include "host_bridge/live_guard_worker.h"
#include "plugin_installers/commands/plugin_install_commands.h"
#include "previews/version_thumb_worker.h"
#include "watch/autorecover_watcher.h"
#include "watch/capture_progress.h"
#include "watch/file_key_migration.h"
#include "watch/local_watcher_thread.h"
#include "watch/watcher_pause.h"
#include "watch/save_conflicts.h"
#include "watch/webdav_watcher_thread.h"

namespace kelvo {

namespace {

Status choose_root_step(SetupContext& ctx) {
  if (!ctx.choose_root) return failure("data_root_unavailable");
  std::filesystem::path root = ctx.choose_root();
  if (root.empty()) return failure("data_root_unavailable");
  ctx.data_root = std::move(root);
  return {};
}

// The services the steps and the application state use: the given ones, else the
// program's own, built once.
Services& setup_services(SetupContext& ctx) {
  if (!ctx.services) ctx.services = make_program_services(ctx.app);
  return *ctx.services;
}

// The one I/O lock of this process for the data root (a second lock object on the same
// lock file would wait for the first).
std::shared_ptr<IoLock> setup_io_lock(SetupContext& ctx) {
  if (!ctx.io_lock) ctx.io_lock = std::make_shared<IoLock>(data_lock_file(ctx.data_root, "io"));
  return ctx.io_lock;
}

// Publishes where the history lives, and lends the history-location settings to the
// portable workspaces of the drives (given services without a link get one).
Status history_folder_refresh_step(SetupContext& ctx) {
  Services& services = setup_services(ctx);
  if (!services.find<PortableHistoryLink>()) services.provide<PortableHistoryLink>(make_history_location_link());
  history::history_folder_refresh(ctx.data_root, services);
  return {};
}

// Keeps the history location's availability current for the life of the process.
Status history_folder_monitor_step(SetupContext& ctx) {
  setup_services(ctx);
  if (ctx.start_history_monitor) history::start_history_folder_monitor(ctx.data_root, ctx.services);
  return {};
}

Status ensure_layout_step(SetupContext& ctx) {
  IoStatus layout = ensure_data_layout(ctx.data_root);
  if (!layout.ok()) {
    std::fprintf(stderr, "[setup] cannot create the data folder layout under %s: %s\n",
                 ctx.data_root.c_str(), layout.error().message.c_str());
    return failure(io_error_code(layout.error()));
  }
  return {};
}

// Live Guard always starts switched off; the file is rewritten only when it was on.
Status live_guard_off_step(SetupContext& ctx) {
  IoStatus saved = app_preferences_update(ctx.data_root, [](AppPreferences& prefs) {
    if (!prefs.live_guard.enabled) return false;
    prefs.live_guard.enabled = false;
    return true;
  });
  if (!saved.ok()) return failure(io_error_code(saved.error()));
  return {};
}

// The registry files exist from the first start on; failures are dropped.
Status ensure_registry_files_step(SetupContext& ctx) {
  (void)ensure_drives_file(ctx.data_root);
  (void)ensure_projects_file(ctx.data_root);
  return {};
}

// Moved workspaces are re-attached before any command is served; the count and any
// error are dropped.
Status reconcile_workspaces_step(SetupContext& ctx) {
  // Another process on the data root (kelvo-invoke, a maintenance run) may be changing
  // the drives and workspace bindings meanwhile.
  auto guard = setup_io_lock(ctx)->lock();
  if (!guard) return {};
  (void)portable_workspaces_reconcile(ctx.data_root, setup_services(ctx));
  return {};
}

// Work queued for drives that are gone is removed once, before the tick starts; the
// count and any error are dropped.
Status queue_prune_step(SetupContext& ctx) {
  (void)cloud_files::queue_prune_unknown_domains(ctx.data_root);
  return {};
}

// The placeholder drive's provider: the seed manifest, "unregister", "register" and
// "seed" awaited, then "connect" kept as a child until the program's end
// (ProviderControl::stop). Only the program starts it.
Status provider_start_step(SetupContext& ctx) {
  if (!ctx.state || !ctx.start_provider) return {};
  if (auto* provider = ctx.state->services->find<cloud_files::ProviderControl>()) provider->start(ctx.state->root);
  return {};
}

// The queue tick runs its passes on the runtime's blocking pool until the program ends.
Status queue_tick_step(SetupContext& ctx) {
  if (!ctx.state || !ctx.start_queue_tick || ctx.queue_tick) return {};
  cloud_files::QueueEnv env{ctx.state->root, cloud_files_data_root(), ctx.state->services->credentials, ctx.state};
  ctx.queue_tick = std::make_shared<cloud_files::QueueTickThread>(std::move(env), &runtime());
  return {};
}

Status register_state_step(SetupContext& ctx) {
  auto state = make_app_state(ctx.data_root);
  state->io_lock = setup_io_lock(ctx);
  state->services = ctx.services ? ctx.services : make_program_services(ctx.app);
  if (ctx.connect_desktop) ctx.connect_desktop(*state->services);
  ctx.state = std::move(state);
  return {};
}

// Histories filed under the older file-name rule move to their files' own keys, once,
// before anything reads or captures a history (resumed here after a kill).
Status file_key_migration_step(SetupContext& ctx) {
  if (!ctx.state) return {};
  if (auto migrated = watch::migrate_file_keys(*ctx.state); !migrated.ok())
    diagnostic_log(*ctx.state, "[file_key_migration] stopped code=" + io_error_code(migrated.error()));
  return {};
}

// The first stored handle stays; a later one is dropped.
Status store_app_handle_step(SetupContext& ctx) {
  if (ctx.app) set_global_app_handle(ctx.app);
  return {};
}

// Removes stale opened-version copies once, on a blocking task of the services (the
// program's runtime joins it at the end), while the rest of start-up goes on.
Status opened_copy_cleanup_step(SetupContext& ctx) {
  if (!ctx.clean_opened_copies || !ctx.state) return {};
  ctx.state->services->spawn_blocking([state = ctx.state] { history::open_version_cleanup_thread(*state); });
  return {};
}

// Removes the temporaries a killed restore or open left in the drive folders and the
// semantic merges' old reference copies, finishes an archive rebuild a killed process
// left half done, replays the archive's pending ledger (archive/history_sync.h: the
// history index first given the items of the saves it still names), fills
// the content hashes of an older archive's rows, and removes the partial copy a killed
// move of the history left in its target, once, on a blocking task of the services,
// while the rest of start-up goes on.
Status leftover_temporaries_step(SetupContext& ctx) {
  if (!ctx.clean_leftover_temporaries || !ctx.state) return {};
  ctx.state->services->spawn_blocking([state = ctx.state] {
    (void)history_commands::remove_leftover_drive_temporaries(*state);
    semantic_merge::remove_stale_merge_reference_copies(*state);
    // An archive rebuild a killed process left half done is done again.
    archive::archive_rebuild_finish_interrupted(*state);
    // The files whose archive sync failed, or whose save a killed process had written
    // and not yet told the archive, are synced; the saves it had not yet listed in the
    // history index (their notes stay on the ledger until the index holds their items)
    // are listed first. This replay waits for the history index lock (a turn's batch may
    // hold it); an archive read's only tries it.
    archive::timeline_archive_drain_pending(*state, archive::PendingReplayIndexLock::wait);
    // The rows an archive held before it kept content hashes get theirs.
    archive::timeline_archive_fill_content_hashes_at_start(*state);
    // What a killed move of the history copied into its target goes.
    history::history_move_partial_finish_at_start(state->root);
  });
  return {};
}

// The start-up checks of the Photoshop and Premiere Pro plug-ins and the Illustrator
// extension, each a blocking job of the state's services that logs its own outcome;
// start-up never waits for them.
Status plugin_checks_step(SetupContext& ctx) {
  if (!ctx.state || !ctx.start_plugin_checks) return {};
  plugin_installers::start_plugin_startup_checks(ctx.state);
  return {};
}

// The launch's usage report, on a blocking task of the state's services; start-up never
// waits for it and nothing hears of its outcome.
Status usage_report_step(SetupContext& ctx) {
  if (!ctx.state || !ctx.start_usage_report) return {};
  app_updates::start_usage_report(ctx.state);
  return {};
}

// The Live Guard worker sleeps for the life of the state: nothing places a job.
Status live_guard_worker_step(SetupContext& ctx) {
  if (!ctx.state || ctx.state->live_guard_worker) return {};
  ctx.state->live_guard_worker = start_live_guard_worker(ctx.state);
  return {};
}

// The host bridge serves the plug-ins until the program ends; a failed start has
// printed its line and is otherwise dropped.
Status host_bridge_step(SetupContext& ctx) {
  if (!ctx.state || !ctx.start_host_bridge) return {};
  if (!ctx.host_bridge) {
    HostBridgeOptions options;
    options.state = ctx.state;
    ctx.host_bridge = std::make_shared<HostBridge>(ctx.state->root, std::move(options));
  }
  (void)ctx.host_bridge->start();
  return {};
}

// The thumbnail worker, owned by the state's services. Of the version workers only
// this one is started: nothing queues work for the others.
Status version_thumb_worker_step(SetupContext& ctx) {
  if (!ctx.state || !ctx.start_version_thumb_worker) return {};
  if (!ctx.state->services->find<previews::VersionThumbWorker>()) previews::install_version_thumb_worker(ctx.state);
  return {};
}

// The tray's save-conflict slot and the watcher pause exist before any watcher runs; the local watcher
// then scans the drive folders every 4 s until the program ends, counting what it has
// still to record for the pages and the tray (only where it runs).
Status local_watcher_step(SetupContext& ctx) {
  if (!ctx.state) return {};
  watch::install_pending_save_conflict_slot(*ctx.state->services);
  watch::install_watcher_pause(*ctx.state->services);
  if (!ctx.start_local_watcher || ctx.local_watcher) return {};
  watch::install_capture_progress(*ctx.state->services);
  watch::LocalWatcherOptions watcher_options;
  watcher_options.capture_workers = watch::default_capture_workers();
  watcher_options.before_read_for_testing = ctx.before_capture_read_for_testing;
  ctx.local_watcher = std::make_shared<watch::LocalWatcherThread>(ctx.state, std::move(watcher_options));
  return {};
}

// The cloud spill-over worker: a pass after each wake from the cloud uploads, or every
// 45 s, until the program ends.
Status cloud_spillover_step(SetupContext& ctx) {
  if (!ctx.state || !ctx.start_cloud_spillover || ctx.cloud_spillover) return {};
  ctx.cloud_spillover = std::make_shared<history::CloudSpilloverWorker>(ctx.state);
  if (!ctx.cloud_uploads) ctx.cloud_uploads = std::make_shared<cloud::CloudUploadWorker>(ctx.state);
  return {};
}

// The WebDAV watcher polls the mounted WebDAV drives every 30 s until the program ends.
Status webdav_watcher_step(SetupContext& ctx) {
  if (!ctx.state || !ctx.start_webdav_watcher || ctx.webdav_watcher) return {};
  ctx.webdav_watcher = std::make_shared<watch::WebdavWatcherThread>(ctx.state);
  return {};
}

// The one AutoRecover watcher runs for the whole program, idle while the capture is
// off; switching the capture on wakes it (never a second one).
Status autorecover_watcher_step(SetupContext& ctx) {
  if (!ctx.state || !ctx.start_autorecover_watcher || ctx.autorecover_watcher) return {};
  ctx.autorecover_watcher = std::make_shared<watch::AutoRecoverWatcherThread>(ctx.state);
  return {};
}

// The week report is announced from Monday 09:00 on, once a week (first check 12 s in).
Status weekly_digest_step(SetupContext& ctx) {
  if (!ctx.state || !ctx.start_weekly_digest || ctx.weekly_digest) return {};
  ctx.weekly_digest = std::make_shared<desktop_shell::WeeklyDigestTask>(ctx.state);
  return {};
}

// Clients' answers to share links are looked for 8 s in and 30 s after each pass.
Status client_share_watch_step(SetupContext& ctx) {
  if (!ctx.state || !ctx.start_client_share_watch || ctx.client_share_watch) return {};
  ctx.client_share_watch = std::make_shared<collab::ClientShareResponseWatch>(ctx.state);
  return {};
}

Status deep_link_listener_step(SetupContext& ctx) {
  if (!ctx.listen) return failure("listen_unavailable");
  ctx.listen(std::string(kDeepLinkNewUrlEvent),
             [app = ctx.app, state = ctx.state, worker = ctx.deep_link_worker](std::string_view payload) {
               std::optional<std::vector<std::string>> urls = parse_deep_link_payload(payload);
               if (!urls || urls->empty() || !state || !worker) return;
               // The count only: a link may carry a code.
               diagnostic_log(*state, "[deep-link] received " + std::to_string(urls->size()) + " url(s)");
               worker(DeepLinkJob{state->root, state->io_lock, std::move(*urls), app, state});
             });
  return {};
}

}  // namespace

void deep_link_worker_start(DeepLinkJob job) {
  if (!job.state || !job.app) return;
  auto outcome = cloud::account_deep_link_keep_offer(*job.state, job.urls);
  if (outcome.refused) {
    // The service did not take the link's token: nothing to ask, the page is told.
    job.app->emit(cloud::kDeepLinkResultEvent, kit::to_json_compact(*outcome.refused));
    return;
  }
  if (!outcome.question) return;
  diagnostic_log(*job.state, "[deep-link] offering 1 of " + std::to_string(job.urls.size()) + " url(s)");
  job.app->emit(cloud::kDeepLinkConfirmEvent, kit::to_json_compact(*outcome.question));
}

std::vector<SetupStep> setup_steps() {
  return {
      {"choose data root", choose_root_step, true},
      {"history folder refresh", history_folder_refresh_step, false},
      {"history folder monitor", history_folder_monitor_step, false},
      {"ensure data layout", ensure_layout_step, true},
      {"live guard off", live_guard_off_step, false},
      // the Adobe AutoRecover watcher: below, once the application state exists
      {"ensure drives and projects files", ensure_registry_files_step, false},
      {"reconcile portable workspaces", reconcile_workspaces_step, false},
      {"queue prune of unknown domains", queue_prune_step, false},
      // plug-in start-up checks: below, once the application state (its blocking pool)
      //   exists
      // I/O lock: made unlocked with the application state below
      // cloud-history upload loop start, once
      {"register app state", register_state_step, true},
      {"file key migration", file_key_migration_step, false},
      {"plug-in start-up checks", plugin_checks_step, false},
      // one usage report per six hours at most, when switched on
      {"usage report", usage_report_step, false},
      {"cloud files provider start", provider_start_step, false},
      // the queue tick, once the state's credential store exists
      {"queue tick", queue_tick_step, false},
      {"live guard worker", live_guard_worker_step, false},
      {"cloud spill-over worker", cloud_spillover_step, false},
      {"version thumbnail worker", version_thumb_worker_step, false},
      {"host bridge", host_bridge_step, false},
      {"store app handle", store_app_handle_step, false},
      {"opened-version cleanup", opened_copy_cleanup_step, false},
      {"leftover temporaries cleanup", leftover_temporaries_step, false},
      {"local watcher", local_watcher_step, false},
      {"webdav watcher", webdav_watcher_step, false},
      {"adobe autorecover watcher", autorecover_watcher_step, false},
      // application menu install, the tray icon with its first menu and its refresh
      // request: the desktop program's, after these steps (ProgramShell::install)
      {"weekly digest task", weekly_digest_step, false},
      {"client-share response watch", client_share_watch_step, false},
      {"deep link listener", deep_link_listener_step, true},
  };
}

Status run_setup(SetupContext& ctx) {
  for (const SetupStep& step : setup_steps()) {
    Status done = step.run(ctx);
    if (!done.ok() && step.fatal) return done;
  }
  return {};
}

}  // namespace kelvo
