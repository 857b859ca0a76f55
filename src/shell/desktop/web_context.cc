// The web context every window shown in this process shares, and scripts run in a
// window's page.
#include <cstdlib>

#include "os/folders/known_folders.h"
#include "shell/desktop/desktop_app_impl.h"
#include "shell/desktop/opening_trace.h"

namespace kelvo::desktop {

namespace {

// The memory the web process of the pages is held to: past a third of it WebKit drops
// what it can rebuild (decoded pictures, caches, a garbage collection), past half of it
// more. The program's pages are a single local document; this is several times what
// they need. Developer switch: KELVO_WEBVIEW_MEMORY_LIMIT_MB=<n> (0: WebKit's own).
constexpr unsigned kWebProcessMemoryLimitMb = 512;

unsigned web_process_memory_limit_mb() {
  const char* given = g_getenv("KELVO_WEBVIEW_MEMORY_LIMIT_MB");
  if (given == nullptr || *given == '\0') return kWebProcessMemoryLimitMb;
  return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
}

// The cache model of the webviews of this process. Not the document-viewer model for
// our own pages: it keeps no resource in memory that nothing uses at the moment, so
// each module a page asks for ahead (its module preloads) was dropped before its import
// came and fetched again, one level of imports after the next. The document-browser
// model keeps such answers for the page's life in its memory cache (held to a share of
// the memory above); the built-in assets are answered by the program and never kept on
// disk. But that model also lets WebKit's network process keep remote documents in its
// disk cache, and a remote page shown in a window may hold a secret: the account's
// sign-in page carries the account's token in its connect link. So a process that
// shows a remote page, or ever did, has the document-viewer model, which keeps nothing.
void choose_cache_model(WebKitWebContext* context, bool shows_app_pages) {
  static bool remote_page_shown = false;
  if (!shows_app_pages) remote_page_shown = true;
  const WebKitCacheModel model =
      remote_page_shown ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER : WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER;
  if (webkit_web_context_get_cache_model(context) != model) webkit_web_context_set_cache_model(context, model);
}

// The web context of all windows, its data kept in the program's local data folder.
WebKitWebContext* make_web_context() {
  const std::string base = (local_app_data_dir() / "webview").string();
  const std::string data = base + "/data";
  const std::string cache = base + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  if (const unsigned limit = web_process_memory_limit_mb(); limit > 0) {
    webkit_memory_pressure_settings_set_memory_limit(pressure, limit);
  }
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  return context;
}

}  // namespace

WebKitWebContext* DesktopApp::Impl::web_context(bool shows_app_pages) {
  if (context != nullptr) {
    choose_cache_model(context, shows_app_pages);
    return context;
  }
  std::string override_dir;
  {
    std::lock_guard lock(mu);
    override_dir = asset_override_dir;
  }
  // One per process: the windows of every DesktopApp here share it (a page test runs
  // a window side beside the core, and a new one for each reopening).
  static WebKitWebContext* shared = nullptr;
  if (shared == nullptr) {
    shared = make_web_context();
    register_app_scheme(shared, std::move(override_dir));
    opening_trace("web context made");
  }
  context = shared;
  choose_cache_model(context, shows_app_pages);
  return context;
}

void DesktopApp::Impl::evaluate_local_script(WindowRecord* record, const std::string& script) {
  if (record->webview == nullptr) return;  // its page is ended while the window is hidden
  const char* uri = webkit_web_view_get_uri(record->webview);
  if (uri == nullptr || !is_app_origin_uri(uri)) return;  // scripts only for our pages
  webkit_web_view_evaluate_javascript(record->webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kelvo::desktop
