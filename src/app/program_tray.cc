#include "app/program_tray.h"

#include "shell/desktop/desktop_app.h"

namespace kelvo {

namespace {

inline constexpr std::string_view kMainWindow = "main";

}  // namespace

std::vector<desktop::MenuItem> program_tray_menu(std::string_view ui_locale) {
  using desktop::MenuItem;
  const bool english = ui_locale == "en";
  return {
      MenuItem::action(std::string(kTrayShowItem), english ? "Open KELVO" : "KELVO 열기"),
      MenuItem::separator(),
      MenuItem::action(std::string(kTrayQuitItem), english ? "Quit" : "종료"),
  };
}

Result<std::unique_ptr<desktop::Tray>> install_program_tray(desktop::DesktopApp& app, std::string_view ui_locale,
                                                            std::shared_ptr<desktop::TrayBackend> backend) {
  desktop::TrayOptions options;
  options.icon_png = std::string(program_tray_icon_png());
  options.menu = program_tray_menu(ui_locale);
  return desktop::Tray::create(
      std::move(options), [&app](std::string_view id) { app.dispatch_menu_event(id); }, std::move(backend));
}

bool handle_program_menu_item(desktop::DesktopApp& app, std::string_view item_id) {
  if (item_id == kTrayShowItem) {
    app.show(kMainWindow);
    app.unminimize(kMainWindow);
    app.focus(kMainWindow);
    return true;
  }
  if (item_id == kTrayQuitItem || item_id == kWindowQuitItem) {
    app.exit(0);
    return true;
  }
  return false;
}

void close_main_window(desktop::DesktopApp& app, desktop::WindowEvent& event, bool tray_host_present) {
  event.prevent_close = true;
  if (tray_host_present) {
    app.hide(event.label);
  } else {
    app.exit(0);
  }
}

}  // namespace kelvo
