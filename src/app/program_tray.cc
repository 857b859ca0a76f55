#include "app/program_tray.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "desktop_shell/app_menu_layout.h"
#include "desktop_shell/menu_actions.h"
#include "desktop_shell/tray_menu.h"
#include "settings/ui_locale.h"
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/dialogs.h"
#include "shell/desktop/opener.h"

namespace kelvo {

namespace {

inline constexpr std::string_view kMainWindow = "main";

}  // namespace

struct ProgramShell::Inner : std::enable_shared_from_this<ProgramShell::Inner> {
  Inner(desktop::DesktopApp& a, Options o) : app(a), options(std::move(o)) {}

  desktop::DesktopApp& app;
  Options options;
  desktop_shell::TrayMenuMemory memory;
  std::unique_ptr<desktop::Tray> tray;  // main thread
  // Where the icon stands with the tray host (no icon before install()); main thread.
  desktop::TrayRegistration tray_registration = desktop::TrayRegistration::no_host;
  // The main window was hidden while the icon was still being registered.
  bool hidden_before_icon = false;

  std::mutex mutex;  // guards state and refresher, which install() sets
  std::shared_ptr<AppState> state;
  std::shared_ptr<desktop_shell::TrayMenuRefresher> refresher;

  std::shared_ptr<AppState> current_state() {
    std::lock_guard guard(mutex);
    return state;
  }

  bool english() {
    std::shared_ptr<AppState> s = current_state();
    return s && current_ui_locale(s->root) == "en";
  }

  void apply_snapshot(const desktop_shell::TrayMenuSnapshot& snapshot) {
    if (!tray) return;
    (void)tray->set_menu(desktop_shell::tray_menu_build(memory, snapshot));  // a failure keeps the previous menu
  }

  void quit() { app.exit(0); }

  // Hides the main window where the tray icon can bring it back, else ends the program.
  void hide_main_window_or_quit() {
    switch (tray_registration) {
      case desktop::TrayRegistration::registered:
        app.hide(kMainWindow);
        return;
      case desktop::TrayRegistration::pending:
        app.hide(kMainWindow);
        hidden_before_icon = true;
        return;
      case desktop::TrayRegistration::no_host:
      case desktop::TrayRegistration::failed:
        quit();
        return;
    }
  }

  void registration_changed(desktop::TrayRegistration now) {
    tray_registration = now;
    switch (now) {
      case desktop::TrayRegistration::pending:
        return;
      case desktop::TrayRegistration::registered:
        hidden_before_icon = false;
        std::fputs("[kelvon] the tray icon is registered with the tray host\n", stderr);
        return;
      case desktop::TrayRegistration::no_host:
        std::fputs("[kelvon] no tray host on the session bus: closing the main window ends the program\n", stderr);
        break;
      case desktop::TrayRegistration::failed:
        std::fputs("[kelvon] the tray host did not take the tray icon: closing the main window ends the program\n",
                   stderr);
        break;
    }
    // Hidden while the icon was awaited: nothing can bring the window back now.
    const bool stranded = hidden_before_icon && app.has_window(kMainWindow) && !app.is_visible(kMainWindow);
    hidden_before_icon = false;
    if (stranded) {
      std::fputs("[kelvon] the main window was hidden and there is no tray icon to bring it back: ending\n", stderr);
      quit();
    }
  }

  void request_refresh() {
    std::shared_ptr<desktop_shell::TrayMenuRefresher> current;
    {
      std::lock_guard guard(mutex);
      current = refresher;
    }
    if (current) current->request();
  }

  // Rebuilds the menu bar on the main thread, in the stored language.
  void post_menu_bar_rebuild() {
    app.run_on_main([weak = weak_from_this()] {
      if (auto inner = weak.lock()) {
        (void)inner->app.set_menu_bar(kMainWindow, desktop_shell::app_menu_layout(inner->english()));
      }
    });
  }
};

namespace {

// The actions' view of the desktop: the DesktopApp's main window, events, scripts,
// the opener and the dialogs.
class ProgramMenuHost : public desktop_shell::MenuActionHost {
 public:
  explicit ProgramMenuHost(ProgramShell::Inner& inner) : inner_(inner), app_(inner.app) {}

  bool has_main_window() const override { return app_.has_window(kMainWindow); }
  void show_main_window() override {
    app_.show(kMainWindow);
    app_.unminimize(kMainWindow);
    app_.focus(kMainWindow);
  }
  // Hidden only where the tray icon can bring it back; else, as closing it, the end.
  void hide_main_window() override { inner_.hide_main_window_or_quit(); }
  void emit(std::string_view event, std::string_view payload_json) override { app_.emit(event, payload_json); }
  void evaluate_in_main_window(std::string script) override { app_.evaluate_script(kMainWindow, std::move(script)); }
  // Off the main loop: the file manager is asked over D-Bus.
  void reveal_in_file_manager(const std::filesystem::path& path) override {
    std::shared_ptr<desktop::OpenerBackend> opener = app_.services().opener;
    std::shared_ptr<AppState> state = inner_.current_state();
    if (!opener || !state) return;
    state->services->spawn_blocking([opener, path] { (void)desktop::reveal_in_file_manager(*opener, path); });
  }
  void ask_to_quit(const desktop_shell::QuitConfirmation& texts) override {
    std::shared_ptr<desktop::DialogBackend> dialogs = app_.services().dialogs;
    if (!dialogs) return;
    desktop::MessageDialogOptions options;
    options.title = texts.title;
    options.message = texts.message;
    options.level = desktop::MessageLevel::info;
    options.ok_label = texts.confirm_label;
    options.cancel_label = texts.cancel_label;
    options.ok_is_default = true;
    void* parent = app_.is_visible(kMainWindow) ? app_.native_window(kMainWindow) : nullptr;
    std::weak_ptr<ProgramShell::Inner> weak = inner_.weak_from_this();
    desktop::confirm_dialog(*dialogs, parent, options, [weak](bool confirmed) {
      if (!confirmed) return;
      if (auto inner = weak.lock()) inner->quit();
    });
  }

 private:
  ProgramShell::Inner& inner_;
  desktop::DesktopApp& app_;
};

}  // namespace

ProgramShell::ProgramShell(desktop::DesktopApp& app, Options options)
    : inner_(std::make_shared<Inner>(app, std::move(options))) {}

ProgramShell::~ProgramShell() = default;

void ProgramShell::connect(Services& services) {
  std::weak_ptr<Inner> weak = inner_;
  services.tray_refresh = [weak] {
    if (auto inner = weak.lock()) inner->request_refresh();
  };
  services.ui_locale_changed = [weak](const std::shared_ptr<AppHandle>&) {
    if (auto inner = weak.lock()) {
      inner->post_menu_bar_rebuild();
      inner->request_refresh();
    }
  };
}

Status ProgramShell::install(std::shared_ptr<AppState> state) {
  Inner& inner = *inner_;
  {
    std::lock_guard guard(inner.mutex);
    inner.state = state;
  }
  const desktop_shell::TrayMenuSnapshot first =
      state ? desktop_shell::tray_menu_snapshot(*state) : desktop_shell::TrayMenuSnapshot{};
  if (Status bar = inner.app.set_menu_bar(kMainWindow, desktop_shell::app_menu_layout(first.english)); !bar.ok()) {
    return bar;
  }

  desktop::TrayOptions tray_options;
  tray_options.icon_png = std::string(program_tray_icon_png());
  tray_options.menu = desktop_shell::tray_menu_build(inner.memory, first);
  std::weak_ptr<Inner> weak = inner_;
  tray_options.on_registration = [weak](desktop::TrayRegistration now) {
    if (auto alive = weak.lock()) alive->registration_changed(now);
  };
  desktop::DesktopApp* app = &inner.app;
  auto tray = desktop::Tray::create(
      std::move(tray_options), [app](std::string_view id) { app->dispatch_menu_event(id); },
      inner.options.tray_backend);
  if (!tray.ok()) {
    std::fprintf(stderr, "[kelvon] no tray icon: %s: closing the main window ends the program\n",
                 tray.error().c_str());
    return {};
  }
  inner.tray = std::move(tray).value();
  inner.tray_registration = inner.tray->registration();
  if (!state) return {};

  desktop_shell::TrayMenuRefresher::Hooks hooks;
  hooks.take_snapshot = [state]() -> std::optional<desktop_shell::TrayMenuSnapshot> {
    return desktop_shell::tray_menu_snapshot(*state);
  };
  hooks.spawn_blocking = [services = state->services](std::function<void()> task) {
    services->spawn_blocking(std::move(task));
  };
  hooks.post_to_main = [app](std::function<void()> fn) { app->run_on_main(std::move(fn)); };
  hooks.apply = [weak](const desktop_shell::TrayMenuSnapshot& snapshot) {
    if (auto alive = weak.lock()) alive->apply_snapshot(snapshot);
  };
  auto refresher = std::make_shared<desktop_shell::TrayMenuRefresher>(std::move(hooks));
  {
    std::lock_guard guard(inner.mutex);
    inner.refresher = refresher;
  }
  refresher->request();
  return {};
}

void ProgramShell::handle_menu_event(std::string_view item_id) {
  ProgramMenuHost host(*inner_);
  desktop_shell::handle_menu_event(host, desktop_shell::MenuActionContext{inner_->current_state(), &inner_->memory},
                                   item_id);
}

void ProgramShell::refresh_tray() { inner_->request_refresh(); }

void ProgramShell::rebuild_menu_bar() { inner_->post_menu_bar_rebuild(); }

void ProgramShell::remove_tray() {
  inner_->tray.reset();
  inner_->tray_registration = desktop::TrayRegistration::no_host;
}

void ProgramShell::close_main_window(desktop::WindowEvent& event) {
  event.prevent_close = true;
  inner_->hide_main_window_or_quit();
}

}  // namespace kelvo
