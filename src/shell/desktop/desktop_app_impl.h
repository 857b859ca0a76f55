// The private state of DesktopApp, shared by its source files. GTK and WebKit types
// appear only here and in the .cc files, never in desktop_app.h; only the files of the
// libraries that show windows in the process call into them (kelvo_shell itself links
// GLib and GIO alone).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop/desktop_app.h"
#include "shell/desktop/frame_channel.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/menu_bar.h"
#include "shell/desktop/window_state.h"

namespace kelvo::desktop {

// The name pages post to (window.webkit.messageHandlers.kelvo).
inline constexpr const char* kChannelName = "kelvo";

// True when `uri` is a page of our origin ("kelvo-app://app/…").
bool is_app_origin_uri(std::string_view uri);

// True when `page` is a full URL ("https://…", "kelvo-app://app/…") rather than the
// name of a built-in page; the address a window's page is loaded from (app_window.cc).
bool is_url(std::string_view page);
std::string page_uri(std::string_view page);

// The JSON text of the string `text` (never fails; bad UTF-8 is replaced).
std::string json_string(std::string_view text);

// The rejection text of a call the ACL refuses: "Command <name> not allowed by ACL".
std::string acl_refusal(std::string_view name);

// One window and its webview. Created, changed and destroyed on the main thread;
// `visible` is also read by other threads under Impl::mu.
struct WindowRecord {
  DesktopApp::Impl* app = nullptr;
  WindowConfig config;
  bool shows_app_pages = false;  // a built-in page, not a URL
  GtkWindow* window = nullptr;
  GtkBox* box = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Event name -> the page's handler ids registered through "plugin:event|listen";
  // emptied when a new document commits.
  std::map<std::string, std::set<long long>, std::less<>> page_listeners;
  bool visible = false;       // guarded by Impl::mu
  bool closing = false;       // a close request is being decided
  bool destroying = false;
  bool geometry_known = false;
  int x = 0, y = 0, width = 0, height = 0;
  // The work area of the monitor the window opened on (empty when unknown): its size
  // and a restored size are fitted to it (window_fit.h).
  GdkRectangle work_area{0, 0, 0, 0};
  // WindowConfig::shortcuts, parsed: key value (lower case), modifiers, item id.
  struct Shortcut {
    guint key = 0;
    GdkModifierType mods{};
    std::string item_id;
  };
  std::vector<Shortcut> shortcuts;
  // The application menu bar (WindowConfig::menu_bar), packed above the webview. Made
  // (and its deleter taken) where windows are shown in the process (app_menu_bar.cc).
  std::shared_ptr<MenuBar> menu_bar;
  // WindowConfig::release_page_when_hidden: the address the ended page was at (empty
  // while a page is shown), the release waiting for the main loop, and the events
  // waiting for the page's listeners until `events_wait_until_ms` (steady clock; the
  // maximum while the page is ended).
  std::string released_uri;
  guint release_source = 0;
  struct WaitingEvent {
    std::string event;
    std::string payload_json;
  };
  std::vector<WaitingEvent> waiting_events;
  int64_t events_wait_until_ms = 0;
  // WindowConfig::own_process (remote_window.cc): no GTK object here. The link to the
  // window process (null while none runs), whether it was asked to end, the menu bar
  // it is to show, and the pictures asked of it, by request id.
  std::shared_ptr<FrameChannel> link;
  bool link_ending = false;
  std::vector<MenuItem> remote_menus;
  std::map<int64_t, std::function<void(Result<std::string>)>> pictures;
  std::map<int64_t, std::function<void(bool)>> questions;
  int64_t next_picture = 1;
};

struct DesktopApp::Impl {
  Impl(DesktopApp& owner, DesktopServices services);

  DesktopApp& owner;
  // Set when made, never changed: read by any thread without a lock.
  const DesktopServices services;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();

  enum class Phase { assembling, running, ended };

  // --- guarded by mu (written during assembly or by any thread) ---
  mutable std::mutex mu;
  Phase phase = Phase::assembling;
  std::vector<WindowConfig> initial_windows;
  std::function<Status(DesktopApp&)> setup;
  std::function<void(DesktopApp&, WindowEvent&)> window_handler;
  std::function<void(DesktopApp&, RunEventKind)> run_handler;
  std::function<void(DesktopApp&, std::string_view)> menu_handler;
  std::function<void(PageInvocation)> invoke_handler;
  std::function<void()> before_restart;
  std::map<std::string, PluginCommand, std::less<>> plugin_commands;
  std::function<void(std::string)> link_opener;
  std::map<std::string, std::function<bool(std::string_view)>, std::less<>> navigation_hooks;
  std::string asset_override_dir;
  std::filesystem::path window_state_folder;  // empty: local_app_data_dir()
  std::function<Result<int>()> window_process_launcher;
  std::function<void(std::string_view, std::string_view)> page_address_handler;
  std::function<void(std::optional<std::string>, std::string, std::string)> page_emit_handler;
  struct NativeListener {
    std::string event;
    std::function<void(std::string_view)> callback;
  };
  std::map<int, NativeListener> native_listeners;
  int next_listener_id = 1;
  // Changed on the main thread only (under mu); read there without it.
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows;

  // --- main thread only ---
  // Window processes started for a question or the About box alone, while no window
  // process of the window asked over runs (dialog_process.cc), by id: the link, and the
  // answer awaited (none for the About box).
  struct DialogProcess {
    std::shared_ptr<FrameChannel> link;
    std::function<void(bool)> answered;
    bool about = false;
  };
  std::map<int64_t, DialogProcess> dialog_processes;
  int64_t next_dialog_process = 1;
  WebKitWebContext* context = nullptr;  // made with the first webview (web_context(...))
  bool hosted = false;                   // start_in_running_loop()
  GMainLoop* loop = nullptr;
  std::vector<std::string> argv;
  bool setup_done = false;
  std::vector<PageInvocation> early_calls;  // arrived before setup finished
  bool exiting = false;
  bool quit_before_loop = false;
  bool tearing_down = false;
  int exit_code = 0;
  // Window states by label: what was loaded at start, updated as windows change.
  WindowStateStore window_states;
  std::filesystem::path window_state_dir;  // where they are saved
  bool window_states_dirty = false;
  guint window_state_timer = 0;  // the pending debounced save, or 0

  // desktop_app.cc
  void call_run_handler(RunEventKind kind);
  void exit_now(int code);
  void restart_now();
  void teardown();
  void open_externally(const std::string& url);

  // desktop_app.cc
  void begin_running();
  void end_hosted();

  // dialog_process.cc: a window process started for `dialog` (its kind and options,
  // window_protocol.h), `answered` called once with its answer (false when the process
  // ends first or cannot start). An About box already shown by such a process is
  // brought to the front instead of a second one.
  void ask_in_dialog_process(nlohmann::json dialog, std::function<void(bool)> answered);
  void on_dialog_frame(int64_t id, const nlohmann::json& frame);
  void on_dialog_end(int64_t id);
  void end_dialog_processes();
  // The link to a new window process, from the launcher (set_window_process_launcher) or
  // the program beside; the error is said on standard error with `what`.
  Result<int> start_window_process(const std::string& what);

  // remote_window.cc (WindowConfig::own_process)
  void create_remote_window(WindowConfig config);
  void launch_remote(WindowRecord* record);
  void remote_send(WindowRecord* record, const nlohmann::json& frame);
  void remote_show(WindowRecord* record);
  void remote_hide(WindowRecord* record);
  void remote_destroy(WindowRecord* record);
  void remote_snapshot(WindowRecord* record, std::function<void(Result<std::string>)> done);
  void on_remote_frame(const std::string& label, nlohmann::json frame);
  void on_remote_end(const std::string& label, const std::string& reason);
  void deliver_remote_event(WindowRecord* record, const std::optional<std::string>& target, std::string_view event,
                            std::string_view payload_json);

  // window_records.cc
  WindowRecord* find(std::string_view label) const;
  // A window in a process of its own (create_remote_window) or shown here
  // (create_local_window).
  void create_window_now(WindowConfig config);
  void request_close(WindowRecord* record);
  void destroy_window(WindowRecord* record);
  void call_window_handler(WindowEvent& event);
  // Takes `record` out of the window table (freed on return) and, unless the app is
  // tearing down, tells the window handler it was destroyed. Main thread.
  void forget_window(WindowRecord* record);
  void set_visible_flag(WindowRecord* record, bool visible);

  // Windows shown in this process (a GtkWindow holding a WebKitWebView): app_window.cc,
  // web_context.cc, webview_page.cc, webview_snapshot.cc, app_menu_bar.cc, the dialogs,
  // the About box and the app scheme, the library kelvo_shell_web. A program that shows
  // every window in a window process (the core) links kelvo_shell_windowless instead
  // (windowless.cc), so it loads neither GTK nor the web engine: there a window not in
  // its own process is refused, said on standard error, and the functions below find
  // no window to act on.
  void create_local_window(WindowConfig config);
  void destroy_local_window(WindowRecord* record);
  void evaluate_local_script(WindowRecord* record, const std::string& script);
  void snapshot_local_window(WindowRecord* record, std::function<void(Result<std::string>)> done);
  void show_local_window(WindowRecord* record);
  void hide_local_window(WindowRecord* record);
  void focus_local_window(WindowRecord* record);
  void unminimize_local_window(WindowRecord* record);
  void set_local_window_title(WindowRecord* record, const std::string& title);
  bool local_window_visible(WindowRecord* record) const;
  void set_menu_bar_now(WindowRecord* record, const std::vector<MenuItem>& menus);  // app_menu_bar.cc
  // A question or the About box over a window of this process (modal to it while it is
  // shown), through services.dialogs.
  void confirm_over_local_window(WindowRecord* record, const MessageDialogOptions& options,
                                 std::function<void(bool)> done);
  void about_over_local_window(WindowRecord* record, const AboutBoxOptions& options);
  // Sets the toolkit up for windows shown here (GTK, with the display); nothing where
  // none is (the core runs on GLib's main loop alone). False when it cannot be.
  static bool open_toolkit(int* argc, char*** argv);

  // app_window.cc
  void on_destroyed(WindowRecord* record);
  // The process's web context, its cache model chosen for a webview showing our own
  // pages or a remote page (before the webview is made). web_context.cc
  WebKitWebContext* web_context(bool shows_app_pages);
  // Makes the window's webview and starts loading `uri` (which starts its web process);
  // start_webview() leaves it unpacked, pack_webview() puts it into the window's box.
  void attach_webview(WindowRecord* record, const std::string& uri);
  void start_webview(WindowRecord* record, const std::string& uri);
  void pack_webview(WindowRecord* record);
  void schedule_page_release(WindowRecord* record);
  void release_page(WindowRecord* record);
  void bring_page_back(WindowRecord* record);
  // Events the page is not yet listening to, kept while the window's page is ended or
  // starting again; handed to it as it listens (webview_channel.cc).
  bool keep_for_page(WindowRecord* record, std::string_view event, std::string_view payload_json);
  void hand_waiting_events(WindowRecord* record, std::string_view event);
  void dispatch_to_page(WindowRecord* record, std::string_view event, std::string_view payload_json);  // webview_page.cc

  // window_state_saving.cc
  void load_window_states();
  // Applies `change` to the window's entry (made when missing and there is room); when
  // it says it changed it, the save is scheduled.
  void change_window_state(WindowRecord* record, const std::function<bool(WindowStateEntry&)>& change);
  void note_window_visible(WindowRecord* record, bool visible);
  void schedule_window_state_save();
  void save_window_states_now();
  // window_state_tracking.cc (windows shown here)
  void restore_window_state(WindowRecord* record);
  void note_window_geometry(WindowRecord* record);
  void note_window_flags(WindowRecord* record, GdkWindowState state);

  // app_menu_bar.cc
  void attach_menu_bar(WindowRecord* record);

  // webview_page.cc
  void attach_channel(WindowRecord* record);
  // webview_channel.cc
  void route_call(PageInvocation call);
  void serve_call(PageInvocation call);
  void serve_early_calls();
  void deliver_event(const std::optional<std::string>& target, std::string_view event,
                     std::string_view payload_json);

  // plugin_commands.cc
  void register_builtin_plugin_commands();
  // An event a page emitted: to the page-emit handler when there is one, else delivered.
  void emit_from_page(const std::optional<std::string>& target, const std::string& event, std::string payload_json);
};

// Registers the handler of kAppScheme on `context` (app_scheme.cc): the built-in pages,
// or the files of `override_dir` when it is not empty, with our security headers.
void register_app_scheme(WebKitWebContext* context, std::string override_dir);

// The script that defines window.__KELVO__ in channel windows (bridge_script.cc).
extern const char kBridgeScript[];

}  // namespace kelvo::desktop
