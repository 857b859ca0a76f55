// DesktopApp: our desktop application framework over GTK 3 and WebKitGTK 4.1.
//
// The program assembles it (handlers, windows, the command handler), then run()
// gives the main thread to GLib's main loop until exit (with GTK set up where windows
// are shown in the process; the core, whose windows are all window processes, loads
// no toolkit). Windows hold a webview that
// shows the built-in web interface from our own URI scheme ("kelvo-app://app/…").
// Pages reach the core only through the command channel (window "main", our origin):
//
//   window.__KELVO__.invoke(name, args) -> Promise   resolves / rejects with JSON
//   window.__KELVO__.listen(event, callback) -> Promise<unlisten function>
//   window.__KELVO__.unlisten(event, id)
//   window.__KELVO__.emit(event, payload)
//
// invoke() sends `args` as JSON (an ArrayBuffer or typed array is a bytes payload:
// the call arrives without arguments); the Promise resolves with the answered JSON
// value, or rejects with it (an error code arrives as a string). A listener is called
// with {event, id, payload}; `id` is what unlisten() takes. Event names hold only
// letters, digits, '-', '/', ':' and '_'.
//
// Framework operations the page may call directly are invoked as "plugin:<group>|<op>"
// (for example "plugin:event|emit", "plugin:dialog|message", "plugin:opener|open_url",
// "plugin:window|is_visible", "plugin:process|restart"); any other "plugin:" name is
// refused with "Command <name> not allowed by ACL".
//
// Threads: every public function may be called from any thread unless it says
// otherwise; work on windows is posted to the main thread.
#pragma once

#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "base/result.h"
#include "shell/desktop/about_box.h"
#include "shell/desktop/desktop_services.h"
#include "shell/desktop/dialogs.h"
#include "shell/desktop/menu_model.h"

namespace kelvo::desktop {

// Our URI scheme for the built-in pages, and the origin of the main window.
inline constexpr std::string_view kAppScheme = "kelvo-app";
inline constexpr std::string_view kAppOrigin = "kelvo-app://app";

// A key combination of a window that stands for a menu item: pressing it in the
// window hands `item_id` to the menu-event handler, before the page sees the key.
struct WindowShortcut {
  std::string accelerator;  // GTK's accelerator syntax: "<Primary>q"
  std::string item_id;
};

struct WindowConfig {
  std::string label;                   // "main"
  // A built-in page ("index.html", served at kAppOrigin), or a full URL such as an
  // https:// address (a remote window). A window showing built-in pages never leaves
  // our origin: links out are handed to the external opener.
  std::string page = "index.html";
  std::string title = "KELVO";
  // The inner size and minimum size asked for; where the work area of the monitor the
  // window opens on is smaller, both are cut down to fit it, frame included
  // (window_fit.h). A size kept from an earlier run is fitted the same way.
  int width = 1600, height = 1000;
  int min_width = 0, min_height = 0;
  bool visible = true;
  // Only a window with the channel can invoke commands (and only at our origin).
  bool command_channel = false;
  // An application menu bar above the webview, filled by set_menu_bar(); hidden while
  // it has no menus. Its action items go to the menu-event handler; its edit items act
  // on the webview.
  bool menu_bar = false;
  // Accelerators that cannot be parsed are left out, with a line on standard error.
  std::vector<WindowShortcut> shortcuts;
  // While the window is hidden its webview, and with it the page's web process, is
  // ended (the memory of a page nobody sees goes back); shown again, a new webview
  // loads the address the page was at, its #fragment included. Events sent to the
  // window's page in between, and while the new page starts, wait for its listeners:
  // the latest of each name, kReleasedPageEventsKept names at most (the oldest dropped
  // first), until the page has been back for kReleasedPageEventsWaitMs.
  bool release_page_when_hidden = false;
  // The window lives in a window process of its own (window_side.h): none runs until
  // the window is shown, and hiding the window ends it (and with it the webview and
  // the web process); shown again, a new one loads the address the page was at. This
  // process then makes no web context and draws nothing for the window. The page's
  // calls, its events, menu choices and the close request cross the link as they
  // would arrive from a window of this process; native_window() and
  // native_content_box() are null for it. A window process that ends in any way
  // counts as the window closed (close_requested, as when the user closes it).
  bool own_process = false;
  // A window made new keeps the events sent to its page before the page listens, as a
  // released page's window does (the latest of each name, for kReleasedPageEventsWaitMs).
  bool keep_events_for_new_page = false;
  // Navigations to an address of one of these schemes are never loaded: they go to the
  // window's navigation hook (set_navigation_hook). In a window of this process the
  // hook is asked as for any navigation; in a window process the address crosses the
  // link and the hook's answer is not waited for (the load is already stopped).
  std::vector<std::string> handed_back_schemes;
};

inline constexpr size_t kReleasedPageEventsKept = 32;
inline constexpr int64_t kReleasedPageEventsWaitMs = 15000;

enum class WindowEventKind { close_requested, focused, moved, resized, destroyed };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  // For close_requested: set to true to keep the window (the handler hides it).
  bool prevent_close = false;
};

enum class RunEventKind { ready, exit_requested, exit };

// One call from a page: the name, the arguments (none for a non-JSON payload), and
// the responder that must be called exactly once (from any thread).
struct PageInvocation {
  std::string name;
  std::optional<std::string> args_json;
  std::string window_label;
  std::function<void(bool ok, std::string json)> respond;
};

// What a DesktopApp is made with.
struct DesktopAppConfig {
  // The opener, dialog and notification back ends of the application; empty members
  // are the desktop's own (see desktop_services.h).
  DesktopServices services;
};

class DesktopApp;

// A framework operation that pages call directly ("plugin:<group>|<op>"). Runs on the
// main thread; answers through the invocation's responder (at once or later, from any
// thread).
using PluginCommand = std::function<void(DesktopApp&, PageInvocation)>;

class DesktopApp {
 public:
  explicit DesktopApp(DesktopAppConfig config = {});
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // The application's back ends, fixed when it was made: no member is null. Any thread.
  const DesktopServices& services() const;

  // --- assembly (before run) ---
  // Windows created when the loop is ready, in order.
  void add_window(WindowConfig config);
  // Runs once on the main thread when the loop is ready, after the windows exist and
  // before any command is served. An error ends run() with exit code 1 and a message.
  void on_setup(std::function<Status(DesktopApp&)> setup);
  void on_window_event(std::function<void(DesktopApp&, WindowEvent&)> handler);
  void on_run_event(std::function<void(DesktopApp&, RunEventKind)> handler);
  void on_menu_event(std::function<void(DesktopApp&, std::string_view item_id)> handler);
  // Receives every command call of the pages (not the "plugin:" ones), on the main
  // thread; without a handler a call is rejected with "Command <name> not found".
  void on_invoke(std::function<void(PageInvocation)> handler);
  // Called on the main thread right before restart() starts the new process (the
  // single-instance guard releases its lock here).
  void on_before_restart(std::function<void()> hook);
  // Opens a framework operation to the pages under `name` ("plugin:dialog|message"),
  // replacing an earlier handler of that name. The event, window and process
  // operations are built in; every name without a handler is refused by the ACL.
  void register_plugin_command(std::string name, PluginCommand handler);
  // Where links leaving a built-in page go (called on the main thread with the URL).
  // Default: the URL's handler, started through services().opener (launch_uri).
  void set_external_link_opener(std::function<void(std::string url)> opener);
  // Called on the main thread for every navigation of the window `label` before it
  // loads (its first page included); returning false stops that load. Kept by label
  // until replaced; an empty function removes it.
  void set_navigation_hook(std::string label, std::function<bool(std::string_view uri)> hook);
  // Where window sizes, positions and states are kept between runs (window_state.h):
  // each window takes its stored size, position, maximised and full-screen state when
  // it is created (whether it is shown is its config's choice), and changes are saved
  // half a second after they settle and at exit. Default: local_app_data_dir().
  // Before run().
  void set_window_state_folder(std::filesystem::path folder);
  // What starts the window process of an own_process window: returns this process's
  // end of a connected stream socket whose other end a window side serves
  // (window_side.h). Default: spawn_window_process() (window_process.h). Before run().
  void set_window_process_launcher(std::function<Result<int>()> launcher);
  // Called on the main thread with the address a channel window's page of our origin
  // is at, each time it changes (its #fragment included).
  void on_page_address(std::function<void(std::string_view label, std::string_view uri)> handler);
  // When set, events the pages emit ("plugin:event|emit", "plugin:event|emit_to", with
  // the target label or none) go to `handler` on the main thread instead of being
  // delivered here (a window process hands them to the core).
  void on_page_emit(
      std::function<void(std::optional<std::string> target, std::string event, std::string payload_json)> handler);
  // TEST-ONLY SEAM: serve the pages from the files of `dir` instead of the built-in
  // table (same headers, same 404 rule). Never used by the program itself.
  void set_asset_override_dir_for_testing(std::string dir);

  // --- running ---
  // Initialises GTK where windows are shown in this process (kelvo_shell_web; none in
  // the core), creates the windows, runs setup and the main loop. Returns the exit
  // code. Main thread only; once per process.
  int run(int argc, char** argv);
  // Like run() without a loop of its own, for an application that shares the loop of
  // the thread it is started on (GTK already initialised there): the windows, setup
  // and the ready event, then it runs until exit(), which ends its windows, sends the
  // exit run event and returns at once. Main thread; once, and never with run().
  Status start_in_running_loop();
  // Ends the loop: the exit_requested run event, the loop stops, the exit run event,
  // then run() returns `code`. The loop ends only this way (closing the last window
  // does not end it). A second call while exiting changes nothing.
  void exit(int code);
  // Starts the program again with the same arguments (the single-instance guard is
  // released first, see on_before_restart), then exits with 0. When the new process
  // cannot be started, a line goes to standard error and this one keeps running.
  void restart();
  // Runs `fn` on the main thread (soon, in order of posting).
  void run_on_main(std::function<void()> fn);
  // Runs `fn` on the main thread unless the program is ending by then (exit() called, or
  // the loop ended), and waits for that: true once `fn` has begun there, false when it
  // never will (dropped; also when the main thread has not come to it by `deadline`, and
  // then it never runs). On the main thread it runs `fn` at once unless ending.
  bool run_on_main_unless_ending(std::function<void()> fn, std::chrono::steady_clock::time_point deadline);

  // --- windows, by label ---
  // Operations on a missing label do nothing. Called on the main thread they take
  // effect before they return; from other threads they are posted to it.
  bool has_window(std::string_view label) const;
  // Before run(): like add_window. A label already in use is refused with a line on
  // standard error.
  void create_window(WindowConfig config);
  void show(std::string_view label);
  void unminimize(std::string_view label);
  void focus(std::string_view label);
  void hide(std::string_view label);
  // Like the user closing it: close_requested goes to the window-event handler, which
  // may keep the window (prevent_close); otherwise it is destroyed.
  void close(std::string_view label);
  bool is_visible(std::string_view label) const;
  // True while the window's page is ended because the window is hidden
  // (WindowConfig::release_page_when_hidden). Main thread only.
  bool page_released(std::string_view label) const;
  void set_title(std::string_view label, std::string title);
  // Runs `script` in the window's page when it shows one of our own pages (the result
  // is not waited for); nothing otherwise.
  void evaluate_script(std::string_view label, std::string script);
  // A PNG of what the window's webview shows now (its visible part), handed to `done`
  // on the main thread. Errors: "window_not_found" for a missing label,
  // "snapshot_failed" when WebKit cannot draw the page or the PNG cannot be written.
  void snapshot_png(std::string_view label, std::function<void(Result<std::string>)> done);
  // The window's GtkWindow* (as an opaque pointer, so GTK stays out of this header),
  // or null. Main thread only; for the desktop layer's own parts (menu bar, dialogs).
  void* native_window(std::string_view label) const;
  // The vertical GtkBox* holding the window's webview (packed at its end): a menu bar
  // packed with gtk_box_pack_start sits above it. Null for a missing label. Main
  // thread only.
  void* native_content_box(std::string_view label) const;

  // --- questions and boxes over a window ---
  // An ok/cancel question over the window `label`: in its window process when it is in
  // one that runs (modal to it, through that process's dialogs); for a window shown in
  // this process, here through services().dialogs (modal to the window while it is
  // shown); otherwise (its window closed, or no such window) in a window process
  // started for the question alone, with no parent (window_protocol.h, "dialog"), which
  // ends once it has answered. `done` runs once on the main thread: true for ok; false
  // when the window process ends first or cannot be started.
  void confirm_over_window(std::string_view label, MessageDialogOptions options, std::function<void(bool)> done);
  // The About box over the window `label`, the same way; a window process started for
  // it ends when it is closed, and while it is shown a second request brings it to the
  // front instead of opening another.
  void show_about_over_window(std::string_view label, AboutBoxOptions options);

  // --- menus ---
  // Fills the menu bar of the window `label` (one created with menu_bar) with `menus`,
  // replacing what it showed; an empty list hides the bar. Error: "invalid_input" for a
  // tree that fails validate_menu() (nothing changes). A window without a bar ignores it.
  Status set_menu_bar(std::string_view label, std::vector<MenuItem> menus);
  // Hands a menu or tray item's id to the menu-event handler (on the main thread).
  void dispatch_menu_event(std::string_view item_id);

  // --- events to pages ---
  // To every page (emit) or to one window's page (emit_to); payload is JSON text.
  void emit(std::string_view event, std::string_view payload_json);
  void emit_to(std::string_view label, std::string_view event, std::string_view payload_json);
  // Native listeners of events emitted by pages or by the core (emit and emit_to
  // both), called on the main thread; returns an id.
  int listen(std::string event, std::function<void(std::string_view payload_json)> callback);
  void unlisten(int id);

  // A copyable, thread-safe handle for code outside commands (stored in the
  // process-wide slot by the setup step). Its emit() reaches every page; once run()
  // has returned (or the app is gone) it does nothing.
  std::shared_ptr<AppHandle> handle();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::desktop
