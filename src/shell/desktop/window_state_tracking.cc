// Window states kept between runs: restored when a window is created, followed from
// the window's configure, window-state, show and hide signals, and saved to
// .window-state.json half a second after the last change and at exit.
//
// The size and position kept are those of the window in its normal state: while it is
// maximised, full screen, tiled or minimised they are left as they were, so that
// leaving that state next time returns to them.
#include <algorithm>
#include <cstdio>

#include "base/utf8.h"
#include "shell/desktop/desktop_app_impl.h"
#include "shell/desktop/window_fit.h"
#include "os/folders/known_folders.h"

namespace kelvo::desktop {

namespace {

constexpr guint kSaveDelayMs = 500;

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

// The entry of `label`, created when missing and the store has room; null otherwise.
WindowStateEntry* entry_for(WindowStateStore& store, const std::string& label) {
  const auto it = store.find(label);
  if (it != store.end()) return &it->second;
  if (store.size() >= kWindowStateMaxWindows || label.size() > kWindowStateMaxLabelBytes || !is_valid_utf8(label)) {
    return nullptr;  // the file could not hold it
  }
  return &store.emplace(label, WindowStateEntry{}).first->second;
}

template <class T>
bool assign(T& field, T value) {
  if (field == value) return false;
  field = value;
  return true;
}

}  // namespace

void DesktopApp::Impl::load_window_states() {
  {
    std::lock_guard lock(mu);
    window_state_dir = window_state_folder;
  }
  if (window_state_dir.empty()) window_state_dir = local_app_data_dir();
  window_states = load_window_state(window_state_dir);
}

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
  WindowStateEntry* entry = entry_for(window_states, record->config.label);
  if (entry == nullptr) return;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_size(record->window, &width, &height);
  gtk_window_get_position(record->window, &x, &y);
  bool changed = false;
  changed |= assign(entry->width, static_cast<uint32_t>(std::max(width, 0)));
  changed |= assign(entry->height, static_cast<uint32_t>(std::max(height, 0)));
  changed |= assign(entry->x, static_cast<int32_t>(x));
  changed |= assign(entry->y, static_cast<int32_t>(y));
  changed |= assign(entry->decorated, gtk_window_get_decorated(record->window) != FALSE);
  if (!changed) return;
  window_states_dirty = true;
  schedule_window_state_save();
}

void DesktopApp::Impl::note_window_flags(WindowRecord* record, GdkWindowState state) {
  // A withdrawn (hidden) window loses its window-manager states; they are kept.
  if (tearing_down || record->destroying || (state & GDK_WINDOW_STATE_WITHDRAWN) != 0) return;
  WindowStateEntry* entry = entry_for(window_states, record->config.label);
  if (entry == nullptr) return;
  bool changed = assign(entry->maximized, (state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  changed |= assign(entry->fullscreen, (state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (!changed) return;
  window_states_dirty = true;
  schedule_window_state_save();
}

void DesktopApp::Impl::note_window_visible(WindowRecord* record, bool visible) {
  if (tearing_down || record->destroying) return;
  WindowStateEntry* entry = entry_for(window_states, record->config.label);
  if (entry == nullptr || !assign(entry->visible, visible)) return;
  window_states_dirty = true;
  schedule_window_state_save();
}

void DesktopApp::Impl::schedule_window_state_save() {
  if (window_state_timer != 0) g_source_remove(window_state_timer);
  window_state_timer = g_timeout_add(
      kSaveDelayMs,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<DesktopApp::Impl*>(data);
        app->window_state_timer = 0;
        app->save_window_states_now();
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopApp::Impl::save_window_states_now() {
  if (window_state_timer != 0) {
    g_source_remove(window_state_timer);
    window_state_timer = 0;
  }
  if (!window_states_dirty) return;
  window_states_dirty = false;
  const Status saved = save_window_state(window_state_dir, window_states);
  if (!saved.ok()) {
    std::fprintf(stderr, "[window-state] cannot save %s: %s\n", std::string(kWindowStateFileName).c_str(),
                 saved.error().c_str());
  }
}

}  // namespace kelvo::desktop
