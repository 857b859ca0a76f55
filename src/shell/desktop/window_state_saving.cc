// Window states kept between runs, the part without a toolkit: loaded when the app
// starts running, an entry changed and the file saved half a second after the last
// change and at exit. What a shown window's signals note is window_state_tracking.cc,
// where windows are shown in the process.
#include <cstdio>

#include "base/utf8.h"
#include "os/folders/known_folders.h"
#include "shell/desktop/desktop_app_impl.h"

namespace kelvo::desktop {

namespace {

constexpr guint kSaveDelayMs = 500;

// The entry of `label`, created when missing and the store has room; null otherwise.
WindowStateEntry* entry_for(WindowStateStore& store, const std::string& label) {
  const auto it = store.find(label);
  if (it != store.end()) return &it->second;
  if (store.size() >= kWindowStateMaxWindows || label.size() > kWindowStateMaxLabelBytes || !is_valid_utf8(label)) {
    return nullptr;  // the file could not hold it
  }
  return &store.emplace(label, WindowStateEntry{}).first->second;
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

void DesktopApp::Impl::change_window_state(WindowRecord* record,
                                           const std::function<bool(WindowStateEntry&)>& change) {
  if (tearing_down || record->destroying) return;
  WindowStateEntry* entry = entry_for(window_states, record->config.label);
  if (entry == nullptr || !change(*entry)) return;
  window_states_dirty = true;
  schedule_window_state_save();
}

void DesktopApp::Impl::note_window_visible(WindowRecord* record, bool visible) {
  change_window_state(record, [visible](WindowStateEntry& entry) {
    if (entry.visible == visible) return false;
    entry.visible = visible;
    return true;
  });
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
