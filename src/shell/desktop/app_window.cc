// Windows: a GtkWindow holding a WebKitWebView, their signals, the close flow and the
// navigation policy.
#include <cctype>
#include <cstdio>
#include <limits>

#include "shell/desktop/desktop_app_impl.h"
#include "shell/desktop/link_policy.h"
#include "shell/desktop/opening_trace.h"
#include "shell/desktop/window_fit.h"
#include "shell/desktop/window_process.h"

namespace kelvo::desktop {

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->app->request_close(record);
  return TRUE;  // the close flow destroys the window itself when it is not kept
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->app->on_destroyed(record);
}

void on_show(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->app->bring_page_back(record);
  record->app->set_visible_flag(record, true);
  record->app->note_window_visible(record, true);
}

void on_hide(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->app->set_visible_flag(record, false);
  record->app->note_window_visible(record, false);
  record->app->schedule_page_release(record);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->app->note_window_flags(record, event->new_window_state);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  WindowEvent event{WindowEventKind::focused, record->config.label};
  record->app->call_window_handler(event);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->app->note_window_geometry(record);
  const bool moved = !record->geometry_known || configure->x != record->x || configure->y != record->y;
  const bool resized =
      !record->geometry_known || configure->width != record->width || configure->height != record->height;
  record->geometry_known = true;
  record->x = configure->x;
  record->y = configure->y;
  record->width = configure->width;
  record->height = configure->height;
  const std::string label = record->config.label;
  DesktopApp::Impl* app = record->app;
  if (moved) {
    WindowEvent event{WindowEventKind::moved, label};
    app->call_window_handler(event);
  }
  if (resized && app->find(label) == record) {
    WindowEvent event{WindowEventKind::resized, label};
    app->call_window_handler(event);
  }
  return FALSE;
}

// A window shortcut (WindowConfig::shortcuts) goes to the menu-event handler; other
// keys go on to the window's own handling and the page.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  const guint key = gdk_keyval_to_lower(event->keyval);
  const auto mods = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  for (const auto& shortcut : record->shortcuts) {
    if (shortcut.key == key && shortcut.mods == mods) {
      record->app->owner.dispatch_menu_event(shortcut.item_id);
      return TRUE;
    }
  }
  return FALSE;
}

// KELVO_OPENING_TRACE: the page's performance timeline read every 50 ms after its load,
// until the page marks its view painted (at most 10 s), its entries written as lines of
// the page (opening_trace.h). A later load of the same view (a reload) starts a new
// reading and ends the one before, so a page's lines are written once.
constexpr const char* kOpeningPollKey = "kelvo-opening-poll";
void trace_page_marks(WebKitWebView* view) {
  // Freed once its timer is gone and no reading is on its way.
  struct Poll {
    GWeakRef view;
    int left = 200;
    bool reading = false;
    bool written = false;
    bool timer_gone = false;
    guint serial = 0;
    // Whether a later load of `view` started a reading of its own.
    bool overtaken(WebKitWebView* view) const {
      return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(view), kOpeningPollKey)) != serial;
    }
    void free_when_done() {
      if (!timer_gone || reading) return;
      g_weak_ref_clear(&view);
      delete this;
    }
  };
  static guint serials = 0;
  auto* poll = new Poll;
  poll->serial = ++serials;
  g_object_set_data(G_OBJECT(view), kOpeningPollKey, GUINT_TO_POINTER(poll->serial));
  g_weak_ref_init(&poll->view, view);
  g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* poll = static_cast<Poll*>(data);
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&poll->view));
    if (view == nullptr || poll->written || poll->left <= 0 || poll->overtaken(view)) {
      if (view != nullptr) g_object_unref(view);
      poll->timer_gone = true;
      poll->free_when_done();
      return G_SOURCE_REMOVE;
    }
    if (poll->reading) {
      g_object_unref(view);
      return G_SOURCE_CONTINUE;
    }
    --poll->left;
    poll->reading = true;
    webkit_web_view_evaluate_javascript(
        view, opening_trace_page_script().c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* poll = static_cast<Poll*>(data);
          poll->reading = false;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value != nullptr) {
            char* text = jsc_value_to_string(value);
            g_object_unref(value);
            const auto read = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
            g_free(text);
            // Written once: when the page is done, or at the last reading.
            const bool done = read.is_object() && read.contains("done") && read["done"].is_boolean() &&
                              read["done"].get<bool>();
            if (read.is_object() && !poll->written && !poll->overtaken(WEBKIT_WEB_VIEW(source)) &&
                (done || poll->left <= 0) && read.contains("origin") && read["origin"].is_number() &&
                read.contains("entries") && read["entries"].is_array()) {
              poll->written = true;
              const double origin = read["origin"].get<double>();
              for (const auto& entry : read["entries"]) {
                if (!entry.is_array() || entry.size() != 3 || !entry[0].is_string() || !entry[1].is_string() ||
                    !entry[2].is_number())
                  continue;
                opening_trace_at(origin + entry[2].get<double>(), "page",
                                 entry[0].get<std::string>() + " " + entry[1].get<std::string>());
              }
            }
          }
          poll->free_when_done();
        },
        poll);
    g_object_unref(view);
    return G_SOURCE_CONTINUE;
  }, poll);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  // A new document starts without the listeners of the one before.
  if (load_event == WEBKIT_LOAD_COMMITTED) static_cast<WindowRecord*>(data)->page_listeners.clear();
  if (opening_trace_on()) {
    constexpr const char* kNames[] = {"load started", "load redirected", "load committed", "load finished"};
    opening_trace(kNames[load_event]);
    if (load_event == WEBKIT_LOAD_COMMITTED) trace_page_marks(view);
  }
}

// KELVO_OPENING_TRACE: each drawing of the webview into the window, with how long it took.
gint64 g_draw_began_us = 0;
gboolean on_webview_draw_begin(GtkWidget*, cairo_t*, gpointer) {
  g_draw_began_us = g_get_monotonic_time();
  opening_trace("webview drawing");
  return FALSE;
}
gboolean on_webview_draw_end(GtkWidget*, cairo_t*, gpointer) {
  opening_trace("webview drawn in " + std::to_string((g_get_monotonic_time() - g_draw_began_us) / 1000.0) + " ms");
  return FALSE;
}

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer) {
  opening_trace("window mapped");
  return FALSE;
}

// The address of a channel window's page, handed to the page-address handler.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (!record->config.command_channel || uri == nullptr || !is_app_origin_uri(uri)) return;
  std::function<void(std::string_view, std::string_view)> handler;
  {
    std::lock_guard lock(record->app->mu);
    handler = record->app->page_address_handler;
  }
  if (handler) handler(record->config.label, uri);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  std::fprintf(stderr, "[desktop] the web process of window \"%s\" ended (%s)\n", record->config.label.c_str(),
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  auto* record = static_cast<WindowRecord*>(data);
  DesktopApp::Impl* app = record->app;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw_uri != nullptr ? raw_uri : "";
  const std::string label = record->config.label;
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

  std::function<bool(std::string_view)> hook;
  {
    std::lock_guard lock(app->mu);
    const auto it = app->navigation_hooks.find(label);
    if (it != app->navigation_hooks.end()) hook = it->second;
  }
  if (hook && !hook(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (app->find(label) != record) {  // the hook closed the window
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  NavigationRequest request;
  request.uri = uri;
  request.new_window = new_window;
  request.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  request.mouse_button = webkit_navigation_action_get_mouse_button(action);
  request.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  request.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  request.alt = (modifiers & GDK_MOD1_MASK) != 0;
  request.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  // A remote window navigates inside itself; the pop-ups it asks for open in the browser.
  switch (record->shows_app_pages ? decide_app_page_navigation(request) : decide_remote_page_navigation(request)) {
    case NavigationVerdict::follow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::block:
      webkit_policy_decision_ignore(decision);
      break;
    case NavigationVerdict::open_externally:
      webkit_policy_decision_ignore(decision);
      app->open_externally(uri);
      break;
  }
  return TRUE;
}

// The work area of the monitor a window opens on: the one at its stored position when
// it has one, else the primary monitor, else the first. Empty when there is none.
GdkRectangle opening_work_area(GdkDisplay* display, const WindowStateStore& states, const std::string& label) {
  GdkRectangle area{0, 0, 0, 0};
  if (display == nullptr) return area;
  GdkMonitor* monitor = nullptr;
  if (const auto it = states.find(label); it != states.end()) {
    monitor = gdk_display_get_monitor_at_point(display, it->second.x, it->second.y);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace

void DesktopApp::Impl::create_local_window(WindowConfig config) {
  auto owned = std::make_unique<WindowRecord>();
  WindowRecord* record = owned.get();
  record->app = this;
  record->config = std::move(config);
  // A page of our origin may be given whole (the address a window process reopens at).
  record->shows_app_pages = !is_url(record->config.page) || is_app_origin_uri(record->config.page);
  if (record->config.keep_events_for_new_page) {
    record->events_wait_until_ms = g_get_monotonic_time() / 1000 + kReleasedPageEventsWaitMs;
  }
  const WindowConfig& cfg = record->config;

  // Only channel windows get the bridge script and the message handler at all.
  record->content = webkit_user_content_manager_new();
  if (cfg.command_channel) attach_channel(record);
  opening_trace("channel attached");

  {
    std::lock_guard lock(mu);
    windows.emplace(cfg.label, std::move(owned));
  }
  // The page first: its web process starts as the webview is made and the load is
  // asked for, and takes longer to come up than the window below takes to build.
  start_webview(record, page_uri(cfg.page));

  record->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(record->window, cfg.title.c_str());
  // The size and minimum asked for, cut down where the screen is smaller.
  record->work_area = opening_work_area(gtk_widget_get_display(GTK_WIDGET(record->window)), window_states, cfg.label);
  const WindowSizing sizing = fit_to_work_area({cfg.width, cfg.height, cfg.min_width, cfg.min_height},
                                               record->work_area.width, record->work_area.height);
  gtk_window_set_default_size(record->window, sizing.width, sizing.height);
  if (sizing.min_width > 0 || sizing.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = sizing.min_width;
    hints.min_height = sizing.min_height;
    gtk_window_set_geometry_hints(record->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  record->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  if (cfg.menu_bar) attach_menu_bar(record);
  gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->box));
  restore_window_state(record);

  g_signal_connect(record->window, "delete-event", G_CALLBACK(on_delete_event), record);
  g_signal_connect(record->window, "destroy", G_CALLBACK(on_window_destroy), record);
  g_signal_connect(record->window, "show", G_CALLBACK(on_show), record);
  g_signal_connect(record->window, "hide", G_CALLBACK(on_hide), record);
  g_signal_connect(record->window, "focus-in-event", G_CALLBACK(on_focus_in), record);
  g_signal_connect(record->window, "configure-event", G_CALLBACK(on_configure), record);
  g_signal_connect(record->window, "window-state-event", G_CALLBACK(on_window_state), record);
  if (opening_trace_on()) g_signal_connect(record->window, "map-event", G_CALLBACK(on_map_event), nullptr);
  for (const WindowShortcut& shortcut : cfg.shortcuts) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(shortcut.accelerator.c_str(), &key, &mods);
    if (key == 0) {
      std::fprintf(stderr, "[desktop] window \"%s\": cannot parse the shortcut \"%s\"\n", cfg.label.c_str(),
                   shortcut.accelerator.c_str());
      continue;
    }
    record->shortcuts.push_back({gdk_keyval_to_lower(key), mods, shortcut.item_id});
  }
  if (!record->shortcuts.empty()) {
    g_signal_connect(record->window, "key-press-event", G_CALLBACK(on_key_press), record);
  }

  gtk_widget_show_all(GTK_WIDGET(record->box));
  pack_webview(record);
  if (cfg.visible) gtk_widget_show(GTK_WIDGET(record->window));
  opening_trace("window built");
}

void DesktopApp::Impl::attach_webview(WindowRecord* record, const std::string& uri) {
  start_webview(record, uri);
  pack_webview(record);
}

void DesktopApp::Impl::start_webview(WindowRecord* record, const std::string& uri) {
  record->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(record->shows_app_pages),
                                                 "user-content-manager", record->content, nullptr));
  opening_trace("webview made");
  WebKitSettings* settings = webkit_web_view_get_settings(record->webview);
  // Developer switches: KELVO_WEBVIEW_DEVTOOLS=1 opens the inspector to the pages,
  // KELVO_WEBVIEW_CONSOLE=1 copies their console to standard output.
  g_object_set(settings, "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls",
               FALSE, "allow-universal-access-from-file-urls", FALSE, "enable-developer-extras",
               g_getenv("KELVO_WEBVIEW_DEVTOOLS") != nullptr, "enable-write-console-messages-to-stdout",
               g_getenv("KELVO_WEBVIEW_CONSOLE") != nullptr, nullptr);
  // The pages are drawn without GL: they are plain documents that the processor draws
  // as fast, and GL compositing costs the web process hundreds of MiB (most of all
  // where GL is itself drawn by the processor, as under a virtual display). Developer
  // switch: KELVO_WEBVIEW_ACCELERATION=always|on-demand.
  // (A window process for pages drawn without GL is also started with GDK_GL=disable
  // and without WebKit's DMA-BUF renderer: window_process_environment().)
  const WebviewAcceleration want = webview_acceleration(g_getenv("KELVO_WEBVIEW_ACCELERATION"));
  webkit_settings_set_hardware_acceleration_policy(settings, want == WebviewAcceleration::always      ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                             : want == WebviewAcceleration::on_demand ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                                                                                     : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(record->webview, "decide-policy", G_CALLBACK(on_decide_policy), record);
  g_signal_connect(record->webview, "load-changed", G_CALLBACK(on_load_changed), record);
  g_signal_connect(record->webview, "notify::uri", G_CALLBACK(on_uri_changed), record);
  g_signal_connect(record->webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), record);
  if (opening_trace_on()) {
    g_signal_connect(record->webview, "draw", G_CALLBACK(on_webview_draw_begin), nullptr);
    g_signal_connect_after(record->webview, "draw", G_CALLBACK(on_webview_draw_end), nullptr);
  }
  opening_trace("webview set up");
  webkit_web_view_load_uri(record->webview, uri.c_str());
  opening_trace("its page asked for");
}

void DesktopApp::Impl::pack_webview(WindowRecord* record) {
  gtk_box_pack_end(record->box, GTK_WIDGET(record->webview), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(record->webview));
}

void DesktopApp::Impl::schedule_page_release(WindowRecord* record) {
  if (!record->config.release_page_when_hidden || !record->shows_app_pages) return;
  if (record->webview == nullptr || record->release_source != 0 || record->destroying) return;
  // Ended from the main loop, not inside the hide: the window's own handlers finish first.
  record->release_source = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* r = static_cast<WindowRecord*>(data);
        r->release_source = 0;
        r->app->release_page(r);
        return G_SOURCE_REMOVE;
      },
      record);
}

void DesktopApp::Impl::release_page(WindowRecord* record) {
  if (record->webview == nullptr || record->destroying || gtk_widget_get_visible(GTK_WIDGET(record->window))) return;
  const char* uri = webkit_web_view_get_uri(record->webview);
  record->released_uri = uri != nullptr && is_app_origin_uri(uri) ? std::string(uri) : page_uri(record->config.page);
  g_signal_handlers_disconnect_by_data(record->webview, record);
  // The box holds the webview's only reference: destroying it ends the page's process.
  gtk_widget_destroy(GTK_WIDGET(record->webview));
  record->webview = nullptr;
  record->page_listeners.clear();
  record->events_wait_until_ms = std::numeric_limits<int64_t>::max();
}

void DesktopApp::Impl::bring_page_back(WindowRecord* record) {
  if (record->release_source != 0) {
    g_source_remove(record->release_source);
    record->release_source = 0;
  }
  if (record->webview != nullptr || record->destroying) return;
  attach_webview(record, record->released_uri.empty() ? page_uri(record->config.page) : record->released_uri);
  record->released_uri.clear();
  record->events_wait_until_ms = g_get_monotonic_time() / 1000 + kReleasedPageEventsWaitMs;
}

void DesktopApp::Impl::destroy_local_window(WindowRecord* record) {
  record->destroying = true;
  gtk_widget_destroy(GTK_WIDGET(record->window));  // "destroy" runs on_destroyed
}

void DesktopApp::Impl::on_destroyed(WindowRecord* record) {
  record->destroying = true;
  if (record->release_source != 0) {
    g_source_remove(record->release_source);
    record->release_source = 0;
  }
  g_signal_handlers_disconnect_by_data(record->window, record);
  if (record->webview != nullptr) g_signal_handlers_disconnect_by_data(record->webview, record);
  g_signal_handlers_disconnect_by_data(record->content, record);
  if (record->config.command_channel) {
    webkit_user_content_manager_unregister_script_message_handler(record->content, kChannelName);
  }
  g_object_unref(record->content);
  record->content = nullptr;

  forget_window(record);
}

}  // namespace kelvo::desktop
