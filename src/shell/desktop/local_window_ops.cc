// What DesktopApp does to a window shown in this process (a GtkWindow): show, hide,
// focus, title, visibility, and the questions and About box over it; and GTK's set-up
// at run(). The core, whose windows are window processes, has windowless.cc instead.
#include "shell/desktop/desktop_app_impl.h"

namespace kelvo::desktop {

bool DesktopApp::Impl::open_toolkit(int* argc, char*** argv) { return gtk_init_check(argc, argv) != FALSE; }

void DesktopApp::Impl::show_local_window(WindowRecord* record) { gtk_widget_show(GTK_WIDGET(record->window)); }

void DesktopApp::Impl::hide_local_window(WindowRecord* record) { gtk_widget_hide(GTK_WIDGET(record->window)); }

void DesktopApp::Impl::focus_local_window(WindowRecord* record) { gtk_window_present(record->window); }

void DesktopApp::Impl::unminimize_local_window(WindowRecord* record) { gtk_window_deiconify(record->window); }

void DesktopApp::Impl::set_local_window_title(WindowRecord* record, const std::string& title) {
  gtk_window_set_title(record->window, title.c_str());
}

bool DesktopApp::Impl::local_window_visible(WindowRecord* record) const {
  return record->window != nullptr && gtk_widget_get_visible(GTK_WIDGET(record->window));
}

namespace {

// The window a dialog over `record` is modal to: its GtkWindow while it is shown.
void* dialog_parent(WindowRecord* record) {
  return record->window != nullptr && gtk_widget_get_visible(GTK_WIDGET(record->window)) ? record->window : nullptr;
}

}  // namespace

void DesktopApp::Impl::confirm_over_local_window(WindowRecord* record, const MessageDialogOptions& options,
                                                 std::function<void(bool)> done) {
  confirm_dialog(*services.dialogs, dialog_parent(record), options, std::move(done));
}

void DesktopApp::Impl::about_over_local_window(WindowRecord* record, const AboutBoxOptions& options) {
  (void)show_about_box(dialog_parent(record), options);
}

}  // namespace kelvo::desktop
