#include "app/desktop_run.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

#include "core/command_payload.h"
#include "app/account_auth_windows.h"
#include "app/background_memory.h"
#include "app/command_registry.h"
#include "host_bridge/bridge_server.h"
#include "host_bridge/live_guard_worker.h"
#include "app/command_thread.h"
#include "app/data_root.h"
#include "app/deep_link_urls.h"
#include "app/program_services.h"
#include "core/desktop_opener.h"
#include "shell/desktop/desktop_opener_service.h"
#include "app/program_tray.h"
#include "desktop_shell/desktop_notifier.h"
#include "desktop_shell/program_restart.h"
#include "desktop_shell/weekly_digest_schedule.h"
#include "shell/desktop/notifications.h"
#include "app/setup_app.h"
#include "cloud_files/provider_control.h"
#include "app/stack_thread.h"
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/single_instance.h"
#include "shell/desktop/standard_plugin_commands.h"
#include "os/runtime/runtime.h"
#include "previews/version_thumb_worker.h"
#include "settings/ui_locale.h"

namespace kelvo {

namespace {

inline constexpr size_t kConfigStackBytes = 8388608;
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kAccountAuthWindowLabel = "account-auth";

// What the program is made of before anything runs: its windows and its commands.
struct StaticConfig {
  std::vector<desktop::WindowConfig> windows;
  std::shared_ptr<const CommandTable> commands;
};

Result<StaticConfig> create_static_config() {
  try {
    StaticConfig config;
    desktop::WindowConfig main;
    main.label = std::string(kMainWindowLabel);
    main.page = "index.html";
    main.title = "KELVO";
    main.width = 1600;
    main.height = 1000;
    main.min_width = 800;
    main.min_height = 600;
    main.command_channel = true;
    main.menu_bar = true;  // filled by the desktop shell
    // The program protects all day with no window shown: the window, its page and the
    // web process live in a window process of their own, ended while the window is
    // closed and started again where the page was when it is shown. This process never
    // makes a web context.
    main.own_process = true;
    config.windows.push_back(std::move(main));
    config.commands = std::make_shared<const CommandTable>(make_command_table());
    return config;
  } catch (const std::exception& e) {
    return failure(std::string(e.what()));
  }
}

// Makes this process the one running copy of the program and returns the guard to
// keep while it runs; a null guard when another copy is running and has taken this
// launch's arguments (this process then ends with 0).
Result<std::unique_ptr<desktop::SingleInstance>> acquire_single_instance(
    const std::vector<std::string>& args, desktop::SingleInstance::LaunchHandler on_launch) {
  auto guard = std::make_unique<desktop::SingleInstance>(std::move(on_launch));
  Result<desktop::InstanceRole> role = guard->acquire(args);
  if (!role.ok()) return std::move(role).take_failure();
  if (*role == desktop::InstanceRole::handed_over) return std::unique_ptr<desktop::SingleInstance>();
  return guard;
}

// A second launch, in the running copy: its deep link (when it carries exactly one)
// goes to the deep-link listener, then the main window comes forward. False when the
// program is ending (or its main thread does not come to it in time): the launch is not
// answered, and starts the program anew once this copy has gone.
bool single_instance_handler(desktop::DesktopApp& app, std::vector<std::string> args) {
  constexpr auto kTakeWithin = std::chrono::seconds(2);
  return app.run_on_main_unless_ending([&app, args = std::move(args)] {
    if (std::optional<std::string> url = deep_link_from_args(args)) {
      app.emit(kDeepLinkNewUrlEvent,
               nlohmann::json::array({*url}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (app.has_window(kMainWindowLabel)) {
      app.show(kMainWindowLabel);
      app.unminimize(kMainWindowLabel);
      app.focus(kMainWindowLabel);
    }
  }, std::chrono::steady_clock::now() + kTakeWithin);
}

// Closing a window hides it; the program goes on without a window
// (ProgramShell::close_main_window) and a second launch shows it again. Only the
// account sign-in window really closes.
void handle_window_event(desktop::DesktopApp& app, ProgramShell& shell, Services* services,
                         TimerHandle& hand_back_window_code_later, desktop::WindowEvent& event) {
  if (event.kind != desktop::WindowEventKind::close_requested) return;
  if (event.label == kAccountAuthWindowLabel) {
    account_auth_window_closing(services);
    return;
  }
  if (event.label == kMainWindowLabel) {
    shell.close_main_window(event);
    // Nobody looks now: what only speeds up browsing goes (the page goes with the
    // window's hiding), and once the page has ended, the code only the window runs.
    if (services != nullptr) shed_memory_for_background(*services);
    hand_back_window_code_later = runtime().schedule_after(
        std::chrono::milliseconds(kWindowCodeHandBackDelayMs), [&app] {
          app.run_on_main([&app] {
            if (app.is_visible(kMainWindowLabel) || !app.page_released(kMainWindowLabel)) return;
            runtime().spawn([] { hand_back_window_code(); });
          });
        });
    return;
  }
  app.hide(event.label);
  event.prevent_close = true;
}

void handle_run_event(desktop::DesktopApp&, desktop::RunEventKind kind) {
  if (kind == desktop::RunEventKind::exit) runtime().shutdown();
}

// The desktop shell's notifications, shown through the application's back end.
class ProgramNotifier final : public desktop_shell::DesktopNotifier {
 public:
  explicit ProgramNotifier(std::shared_ptr<desktop::NotificationBackend> backend) : backend_(std::move(backend)) {}
  Status show(std::string_view title, std::string_view body) override {
    if (!backend_) return failure("notification_failed");
    return desktop::notify(*backend_, title, body);
  }

 private:
  std::shared_ptr<desktop::NotificationBackend> backend_;
};

// The pieces the handlers share while the application runs.
struct Running {
  std::shared_ptr<const CommandTable> commands;
  SetupContext setup;
  // The deep link of this launch's command line, when it carries one.
  std::optional<std::string> launch_link;
  std::unique_ptr<CommandThread> command_thread = std::make_unique<CommandThread>();
  // The tray icon, the menu bar and their entries, from setup to the end of the loop.
  std::unique_ptr<ProgramShell> shell;
  // Freed memory goes back once history work has stopped for a while.
  TimerHandle idle_give_back;
  // The window's code goes back a while after the window closed.
  TimerHandle hand_back_window_code;
};

// The setup steps, then the menu bar and the tray icon in the interface language. A
// tray icon that cannot be made is reported and the program runs without it.
Status setup_program(Running& running, desktop::DesktopApp& app) {
  if (Status set_up = run_setup(running.setup); !set_up.ok()) return set_up;
  // A link that started the program goes the way of one handed over later.
  if (running.launch_link && running.setup.deep_link_worker && running.setup.state) {
    const auto& state = running.setup.state;
    running.setup.deep_link_worker(
        DeepLinkJob{state->root, state->io_lock, {*running.launch_link}, running.setup.app, state});
  }
  running.idle_give_back = start_idle_memory_give_back();
  // The commands open files through the desktop's opener.
  provide_account_auth_windows(*running.setup.state->services, app);
  running.setup.state->services->provide<DesktopOpener>(desktop::make_desktop_opener(app.services().opener));
  running.setup.state->services->provide<desktop_shell::DesktopNotifier>(
      std::make_shared<ProgramNotifier>(app.services().notifications));
  running.setup.state->services->provide<desktop_shell::ProgramRestart>(std::make_shared<desktop_shell::ProgramRestart>(
      desktop_shell::ProgramRestart{[&app] { app.run_on_main([&app] { app.restart(); }); }}));
  return running.shell->install(running.setup.state);
}

// One call from a page: synchronous commands go to the command thread, asynchronous
// ones become runtime tasks; each answers the page itself.
void handle_invocation(Running& running, desktop::PageInvocation call) {
  auto respond = [respond = std::move(call.respond)](CommandReply reply) {
    respond(reply.ok, std::move(reply.json));
  };
  std::optional<nlohmann::json> args;
  if (call.args_json) {
    auto parsed = parse_command_payload(*call.args_json);
    if (!parsed.ok()) {
      respond(CommandReply::rejected(parsed.error()));
      return;
    }
    args = std::move(parsed).value();
  }
  const CommandTable::Entry* entry = running.commands->find(call.name);
  if (!entry) {
    respond(CommandReply::rejected(command_not_found_text(call.name)));
    return;
  }
  CommandEnv env;
  env.state = running.setup.state;
  env.app = running.setup.app;
  env.spawn = [](std::function<void()> task) { runtime().spawn(std::move(task)); };
  Invocation invocation{std::move(call.name), std::move(args), std::move(respond)};
  if (entry->mode == CommandMode::sync) {
    running.command_thread->post([commands = running.commands, env = std::move(env),
                                  invocation = std::move(invocation)]() mutable {
      dispatch_command(*commands, env, std::move(invocation));
    });
    return;
  }
  dispatch_command(*running.commands, env, std::move(invocation));
}

}  // namespace

int run(int argc, char** argv, const DesktopTestHooks* hooks) {
  std::optional<Result<StaticConfig>> created;
  if (!run_on_thread_with_stack(kConfigStackBytes, "kelvo-config", [&] { created = create_static_config(); })) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 101;
  }
  if (!created || !created->ok()) {
    std::fprintf(stderr, "[kelvon] the generated configuration failed during creation: %s\n",
                 created ? created->error().c_str() : "no result");
    return 101;
  }
  StaticConfig config = std::move(*created).value();

  // The desktop's own opener, dialogs and notifications, unless a test brings its own.
  desktop::DesktopAppConfig app_config;
  if (hooks) app_config.services = hooks->services;
  desktop::DesktopApp app(std::move(app_config));
  Running running;
  std::unique_ptr<desktop::SingleInstance> instance;  // released before the app goes
  try {
    running.commands = config.commands;

    // Single instance: a second launch hands over to this copy and ends. A copy that
    // can neither become the running one nor reach it does not start.
    auto acquired = acquire_single_instance(std::vector<std::string>(argv, argv + argc),
                                            [&app](std::vector<std::string> args, std::string) {
                                              return single_instance_handler(app, std::move(args));
                                            });
    if (!acquired.ok()) {
      std::fprintf(stderr, "[kelvon] cannot take the single-instance guard: %s\n", acquired.error().c_str());
      return 1;
    }
    instance = std::move(acquired).value();
    if (!instance) return 0;
    // A restart's new process must be able to take the guard.
    app.on_before_restart([&instance] {
      if (instance) instance->release();
    });
    // Deep links arrive as one URL argument of a launch (see single_instance_handler)
    // and reach the listener that setup installs; this launch's own after setup.
    running.launch_link = deep_link_from_args(std::vector<std::string>(argv, argv + argc));

    for (desktop::WindowConfig& window : config.windows) app.add_window(std::move(window));

    running.setup.choose_root = [] { return choose_data_root(); };
    running.setup.app = app.handle();
    running.setup.start_history_monitor = true;
    running.setup.clean_opened_copies = true;
    running.setup.clean_leftover_temporaries = true;
    running.setup.start_local_watcher = true;
    running.setup.start_webdav_watcher = true;
    running.setup.start_queue_tick = true;
    running.setup.start_provider = true;
    running.setup.start_autorecover_watcher = true;
    if (hooks) running.setup.before_capture_read_for_testing = hooks->before_capture_read;
    running.setup.start_version_thumb_worker = true;
    running.setup.start_cloud_spillover = true;
    running.setup.start_host_bridge = true;
    running.setup.start_plugin_checks = true;
    running.setup.start_usage_report = true;
    running.setup.start_weekly_digest = true;
    running.setup.start_client_share_watch = true;
    running.setup.listen = [&app](std::string event, std::function<void(std::string_view)> callback) {
      return app.listen(std::move(event), std::move(callback));
    };
    running.shell = std::make_unique<ProgramShell>(
        app, ProgramShell::Options{hooks ? hooks->tray_backend : std::shared_ptr<desktop::TrayBackend>()});
    running.setup.connect_desktop = [shell = running.shell.get()](Services& services) {
      shell->connect(services);
      // Before any worker starts: the thumbnails drawn in the background give the freed
      // memory back now and then (app/background_memory.h).
      services.background_work_done = [] { (void)after_background_work(); };
    };
    app.on_setup([&running](desktop::DesktopApp& app) { return setup_program(running, app); });
    app.on_window_event([&running](desktop::DesktopApp& app, desktop::WindowEvent& event) {
      Services* services = running.setup.state ? running.setup.state->services.get() : nullptr;
    handle_window_event(app, *running.shell, services, running.hand_back_window_code, event);
    });
    app.on_menu_event([&running](desktop::DesktopApp&, std::string_view id) { running.shell->handle_menu_event(id); });
    app.on_run_event(handle_run_event);
    app.on_invoke([&running, &app, hooks](desktop::PageInvocation call) {
      if (hooks && hooks->intercept && hooks->intercept(app, call)) return;
      handle_invocation(running, std::move(call));
    });
    if (hooks && hooks->window_launcher) app.set_window_process_launcher(hooks->window_launcher);
    if (hooks && !hooks->asset_override_dir.empty()) {
      app.set_asset_override_dir_for_testing(hooks->asset_override_dir.string());
    }
    // Dialogs, the opener and notifications for the pages.
    desktop::register_standard_plugin_commands(app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[kelvon] error while building the application: %s\n", e.what());
    return 1;
  }

  int code = app.run(argc, argv);
  running.idle_give_back.cancel();
  running.hand_back_window_code.cancel();
  // Quitting (a confirmed quit from the menu bar or the tray) ends the loop; then the workers stop, each finishing what it holds.
  running.shell->remove_tray();
  // The command in progress ends before the windows go; queued ones are dropped.
  running.command_thread.reset();
  // The host bridge stops serving (requests in flight end with their connections),
  // and the Live Guard worker's wait ends.
  running.setup.host_bridge.reset();
  if (running.setup.state && running.setup.state->live_guard_worker) running.setup.state->live_guard_worker->stop();
  // The local watcher ends with the program (its cycle in progress stops between files).
  running.setup.local_watcher.reset();
  // So do the WebDAV and AutoRecover watchers (a request in flight finishes first).
  running.setup.webdav_watcher.reset();
  running.setup.autorecover_watcher.reset();
  // The week report's task ends with the program (a check in progress finishes first).
  running.setup.weekly_digest.reset();
  // So does the watch of clients' answers (a pass in progress stops before its next request).
  running.setup.client_share_watch.reset();
  // The cloud spill-over ends with the program (a pass in progress finishes first).
  running.setup.cloud_spillover.reset();
  // The cloud upload worker stops too: an upload in progress is cancelled, and it and
  // the versions still noted stay "pending" for the next start's loop.
  running.setup.cloud_uploads.reset();
  // Background listings of mounted drives end with the program.
  if (running.setup.state) stop_drive_seeding(*running.setup.state->services);
  // The provider's "connect" child ends (SIGTERM, at most 5 s, then SIGKILL), then its
  // "unregister" runs.
  if (running.setup.state) {
    if (auto* provider = running.setup.state->services->find<cloud_files::ProviderControl>()) provider->stop();
  }
  // The thumbnail in progress ends; queued ones are dropped (a warm request redoes them).
  if (running.setup.state) previews::finish_version_thumb_worker(*running.setup.state->services, {});
  runtime().shutdown();
  return code;
}

}  // namespace kelvo
