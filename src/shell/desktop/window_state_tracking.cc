// Window states kept between runs, for windows shown in this process: restored when a
// window is created and followed from the window's configure and window-state signals
// (its show and hide through note_window_visible; the saving is window_state_saving.cc).
//
// The size and position kept are those of the window in its normal state: while it is
// maximised, full screen, tiled or minimised they are left as they were, so that
// leaving that state next time returns to them.
#include <algorithm>
#include <cstdio>

#include "shell/desktop/desktop_app_impl.h"
#include "shell/desktop/window_fit.h"

namespace kelvo::desktop {

namespace {

constexpr int kNotNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED |
                           GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_WITHDRAWN;

// True when the rectangle overlaps one of the display's monitors (a position kept from
// a monitor that is gone is not used).
bool on_some_monitor(GdkDisplay* display, int x, int y, int width, int height) {
  const GdkRectangle wanted{x, y, std::max(width, 1), std::max(height, 1)};
  const int monitors = gdk_display_get_n_monitors(display);
  for (int i = 0; i < monitors; ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (gdk_rectangle_intersect(&wanted, &area, nullptr)) return true;
  }
  return false;
}

template <class T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = value;
  return true;
}

}  // namespace

void DesktopApp::Impl::restore_window_state(WindowRecord* record) {
  const auto it = window_states.find(record->config.label);
  if (it == window_states.end()) return;
  const WindowStateEntry& entry = it->second;
  int width = record->config.width, height = record->config.height;
  if (entry.width > 0 && entry.height > 0) {
    // A size kept from a larger screen is fitted to this one.
    const WindowSizing kept = fit_to_work_area({static_cast<int>(std::min<uint32_t>(entry.width, G_MAXINT16)),
                                                static_cast<int>(std::min<uint32_t>(entry.height, G_MAXINT16)), 0, 0},
                                               record->work_area.width, record->work_area.height);
    width = kept.width;
    height = kept.height;
    gtk_window_set_default_size(record->window, width, height);
  }
  if (on_some_monitor(gtk_widget_get_display(GTK_WIDGET(record->window)), entry.x, entry.y, width, height)) {
    gtk_window_move(record->window, entry.x, entry.y);
  }
  if (entry.maximized) gtk_window_maximize(record->window);
  if (entry.fullscreen) gtk_window_fullscreen(record->window);
}

void DesktopApp::Impl::note_window_geometry(WindowRecord* record) {
  if (tearing_down || record->destroying || !gtk_widget_get_mapped(GTK_WIDGET(record->window))) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(record->window));
  if (gdk == nullptr || (gdk_window_get_state(gdk) & kNotNormal) != 0) return;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_size(record->window, &width, &height);
  gtk_window_get_position(record->window, &x, &y);
  const bool decorated = gtk_window_get_decorated(record->window) != FALSE;
  change_window_state(record, [&](WindowStateEntry& entry) {
    bool changed = false;
    changed |= assign(entry.width, static_cast<uint32_t>(std::max(width, 0)));
    changed |= assign(entry.height, static_cast<uint32_t>(std::max(height, 0)));
    changed |= assign(entry.x, static_cast<int32_t>(x));
    changed |= assign(entry.y, static_cast<int32_t>(y));
    changed |= assign(entry.decorated, decorated);
    return changed;
  });
}

void DesktopApp::Impl::note_window_flags(WindowRecord* record, GdkWindowState state) {
  // A withdrawn (hidden) window loses its window-manager states; they are kept.
  if (tearing_down || record->destroying || (state & GDK_WINDOW_STATE_WITHDRAWN) != 0) return;
  change_window_state(record, [state](WindowStateEntry& entry) {
    bool changed = assign(entry.maximized, (state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    changed |= assign(entry.fullscreen, (state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    return changed;
  });
}

}  // namespace kelvo::desktop
