// The window table every DesktopApp keeps, whatever shows its windows: looking a
// window up, the window handler, the close flow and forgetting an ended window.
#include <cctype>
#include <cstdio>

#include "shell/desktop/desktop_app_impl.h"

namespace kelvo::desktop {

// A page given as a full URL ("https://…", "file://…", "data:…") rather than a
// built-in page name.
bool is_url(std::string_view page) {
  const size_t colon = page.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // Letters, digits, '+', '-' and '.' may stand before the colon: "data:x" is a URL, while "my
  // page:1" fails at the space and is taken as a page name.
  for (char c : page.substr(0, colon)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// "index.html" and "//index.html" both become kAppOrigin followed by "/index.html"; an empty page
// gives the origin and "/".
std::string page_uri(std::string_view page) {
  if (is_url(page)) return std::string(page);
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  std::string uri(kAppOrigin);
  uri.append("/").append(page);
  return uri;
}

WindowRecord* DesktopApp::Impl::find(std::string_view label) const {
  const auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

// The handler is copied under the lock and called after its release, so it can call back into
// functions that take `mu` themselves.
void DesktopApp::Impl::call_window_handler(WindowEvent& event) {
  std::function<void(DesktopApp&, WindowEvent&)> handler;
  {
    std::lock_guard lock(mu);
    handler = window_handler;
  }
  if (handler) handler(owner, event);
}

void DesktopApp::Impl::set_visible_flag(WindowRecord* record, bool visible) {
  std::lock_guard lock(mu);
  record->visible = visible;
}

void DesktopApp::Impl::create_window_now(WindowConfig config) {
  if (config.label.empty() || find(config.label) != nullptr) {
    std::fprintf(stderr, "[desktop] cannot create window \"%s\": the label is %s\n", config.label.c_str(),
                 config.label.empty() ? "empty" : "taken");
    return;
  }
  if (config.own_process) return create_remote_window(std::move(config));
  create_local_window(std::move(config));
}

void DesktopApp::Impl::request_close(WindowRecord* record) {
  if (record->closing || record->destroying) return;
  // Marks the request as running, so a close asked for from inside the handler returns at once.
  record->closing = true;
  // Copied because the handler may end the window and free `record`; the lookup below then
  // compares the pointer without reading through it.
  const std::string label = record->config.label;
  WindowEvent event{WindowEventKind::close_requested, label};
  call_window_handler(event);
  if (find(label) != record) return;  // the handler already ended it
  record->closing = false;
  if (!event.prevent_close) destroy_window(record);
}

void DesktopApp::Impl::destroy_window(WindowRecord* record) {
  if (record->destroying) return;
  if (record->config.own_process) return remote_destroy(record);
  destroy_local_window(record);
}

// Takes the record out of the table under the lock but frees it only on return, after the handler
// has run. Callers must not use `record` afterwards. At the time of the destroyed event the label
// is already free again.
void DesktopApp::Impl::forget_window(WindowRecord* record) {
  std::unique_ptr<WindowRecord> owned;
  {
    std::lock_guard lock(mu);
    const auto it = windows.find(record->config.label);
    if (it != windows.end() && it->second.get() == record) {
      owned = std::move(it->second);
      windows.erase(it);
    }
  }
  if (!tearing_down && owned) {
    WindowEvent event{WindowEventKind::destroyed, owned->config.label};
    call_window_handler(event);
  }
}

}  // namespace kelvo::desktop
