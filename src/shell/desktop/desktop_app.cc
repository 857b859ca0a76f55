// DesktopApp: assembly, the run lifecycle, and the public operations, which post their
// work on windows to the main thread.
#include "shell/desktop/desktop_app.h"

#include <spawn.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "shell/desktop/desktop_app_impl.h"
#include "shell/desktop/opening_trace.h"
#include "shell/desktop/opener.h"
#include "shell/desktop/window_process.h"
#include "shell/desktop/window_protocol.h"
#include "os/folders/known_folders.h"

extern char** environ;

namespace kelvo::desktop {

namespace {

// One application per process: GTK cannot be set up twice.
std::atomic<bool> g_ran{false};

// Shares ownership of the queue but not of the application, so a handle kept after the application
// is gone still has a valid queue to call.
class DesktopAppHandle final : public AppHandle {
 public:
  DesktopAppHandle(std::shared_ptr<MainQueue> queue, DesktopApp::Impl* app) : queue_(std::move(queue)), app_(app) {}

  // The closure only runs while the queue is open, that is while `app_` lives.
  void emit(std::string_view event, std::string_view payload_json) override {
    // The views are copied into strings because the closure may run after the caller's buffers are
    // gone.
    queue_->run_or_post([app = app_, event = std::string(event), payload = std::string(payload_json)] {
      app->deliver_event(std::nullopt, event, payload);
    });
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  DesktopApp::Impl* app_;
};

// Links go to the URL's handler through the application's opener.
std::function<void(std::string)> default_link_opener(std::shared_ptr<OpenerBackend> opener) {
  return [opener = std::move(opener)](std::string url) {
    const Status opened = opener->launch_uri(url);
    if (!opened.ok()) std::fprintf(stderr, "[desktop] cannot open the link: %s\n", opened.error().c_str());
  };
}

}  // namespace

// The service defaults are filled in before the body runs, because the default link opener takes
// its back end from them.
DesktopApp::Impl::Impl(DesktopApp& owner_app, DesktopServices app_services)
    : owner(owner_app), services(with_desktop_defaults(std::move(app_services))) {
  link_opener = default_link_opener(services.opener);
  register_builtin_plugin_commands();
}

// The handler is copied under mu and called without it, so it may itself call methods that take
// the lock, such as on_run_event().
void DesktopApp::Impl::call_run_handler(RunEventKind kind) {
  std::function<void(DesktopApp&, RunEventKind)> handler;
  {
    std::lock_guard lock(mu);
    handler = run_handler;
  }
  if (handler) handler(owner, kind);
}

// The first call fixes the exit code. The flag is set before the handler runs, so an exit() made
// inside exit_requested returns here instead of recursing.
void DesktopApp::Impl::exit_now(int code) {
  if (exiting || tearing_down) return;
  exiting = true;
  exit_code = code;
  call_run_handler(RunEventKind::exit_requested);
  // While a hosted setup is still running, setup_done is false and there is no loop, so the call
  // falls through to quit_before_loop, which start_in_running_loop() checks afterwards.
  if (hosted && setup_done) {
    // No loop of its own to leave: the windows end from the loop, after the caller.
    queue->post([this] { end_hosted(); });
    return;
  }
  // g_main_loop_run() marks the loop as running when it starts, so a quit asked for earlier would
  // be lost; the flag makes run() skip the loop instead.
  if (loop != nullptr && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
  else quit_before_loop = true;
}

void DesktopApp::Impl::restart_now() {
  if (exiting || tearing_down) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu);
    hook = before_restart;
  }
  if (hook) hook();
  save_window_states_now();  // the new process reads them as it starts
  // posix_spawn() wants a null-terminated array of char pointers. These point into the strings of
  // argv, which must stay unchanged until the call returns.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  // The environment this process was given (not what it set for its own display).
  const EnvironmentAsGiven env;
  pid_t pid = 0;
  // The path names the running program's own file, so the restart does not depend on argv[0] or
  // the search path. posix_spawn() returns the error number itself, which is why rc and not errno
  // is reported.
  const int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), env.envp());
  if (rc != 0) {
    std::fprintf(stderr, "[desktop] restart failed: cannot start the program again: %s\n", std::strerror(rc));
    return;
  }
  // Reached only once the new process exists; on failure the return above leaves this one running.
  exit_now(0);
}

void DesktopApp::Impl::open_externally(const std::string& url) {
  std::function<void(std::string)> opener;
  {
    std::lock_guard lock(mu);
    opener = link_opener;
  }
  if (opener) opener(url);
}

// The order matters: states are saved while the windows still exist, then tearing_down makes
// exit_now(), restart_now() and end_hosted() return at once, and the queue closes before any
// window goes, so that posted work does not meet half-destroyed records.
void DesktopApp::Impl::teardown() {
  save_window_states_now();  // as the windows are now, before they go
  tearing_down = true;
  queue->close();
  early_calls.clear();
  end_dialog_processes();
  // Takes the first window anew on each pass, since destroying one may change the map. A pass must
  // either remove the record or leave it marked as destroying, in which case the next pass erases
  // it; otherwise the loop would not end.
  while (!windows.empty()) {
    WindowRecord* record = windows.begin()->second.get();
    if (record->destroying) {
      // Not reachable through GTK any more: drop it here.
      std::lock_guard lock(mu);
      windows.erase(windows.begin());
      continue;
    }
    destroy_window(record);
  }
  // There is no loop to release in hosted mode or when the display could not be opened.
  if (loop != nullptr) {
    g_main_loop_unref(loop);
    loop = nullptr;
  }
  // create_window() reads the phase from any thread, so it changes only under mu.
  std::lock_guard lock(mu);
  phase = Phase::ended;
}

DesktopApp::DesktopApp(DesktopAppConfig config) : impl_(std::make_unique<Impl>(*this, std::move(config.services))) {}

// Handles can outlive the application and their closures hold a plain pointer to Impl, so the
// queue must close before impl_ is destroyed.
DesktopApp::~DesktopApp() { impl_->queue->close(); }

const DesktopServices& DesktopApp::services() const { return impl_->services; }

// --- assembly ---

void DesktopApp::add_window(WindowConfig config) { create_window(std::move(config)); }

void DesktopApp::on_setup(std::function<Status(DesktopApp&)> setup) {
  std::lock_guard lock(impl_->mu);
  impl_->setup = std::move(setup);
}

void DesktopApp::on_window_event(std::function<void(DesktopApp&, WindowEvent&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->window_handler = std::move(handler);
}

void DesktopApp::on_run_event(std::function<void(DesktopApp&, RunEventKind)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->run_handler = std::move(handler);
}

void DesktopApp::on_menu_event(std::function<void(DesktopApp&, std::string_view)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->menu_handler = std::move(handler);
}

void DesktopApp::on_invoke(std::function<void(PageInvocation)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->invoke_handler = std::move(handler);
}

void DesktopApp::on_before_restart(std::function<void()> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->before_restart = std::move(hook);
}

void DesktopApp::register_plugin_command(std::string name, PluginCommand handler) {
  std::lock_guard lock(impl_->mu);
  // An empty function removes the entry instead of storing something that cannot be called.
  if (handler) impl_->plugin_commands[std::move(name)] = std::move(handler);
  else impl_->plugin_commands.erase(name);
}

void DesktopApp::set_external_link_opener(std::function<void(std::string)> opener) {
  std::lock_guard lock(impl_->mu);
  impl_->link_opener = std::move(opener);
}

void DesktopApp::set_navigation_hook(std::string label, std::function<bool(std::string_view)> hook) {
  std::lock_guard lock(impl_->mu);
  if (hook) impl_->navigation_hooks[std::move(label)] = std::move(hook);
  else impl_->navigation_hooks.erase(label);
}

void DesktopApp::set_window_state_folder(std::filesystem::path folder) {
  std::lock_guard lock(impl_->mu);
  impl_->window_state_folder = std::move(folder);
}

void DesktopApp::set_window_process_launcher(std::function<Result<int>()> launcher) {
  std::lock_guard lock(impl_->mu);
  impl_->window_process_launcher = std::move(launcher);
}

void DesktopApp::on_page_address(std::function<void(std::string_view, std::string_view)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->page_address_handler = std::move(handler);
}

void DesktopApp::on_page_emit(std::function<void(std::optional<std::string>, std::string, std::string)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->page_emit_handler = std::move(handler);
}

void DesktopApp::set_asset_override_dir_for_testing(std::string dir) {
  std::lock_guard lock(impl_->mu);
  impl_->asset_override_dir = std::move(dir);
}

// --- running ---

// The windows, setup and the ready event (run() and start_in_running_loop()).
void DesktopApp::Impl::begin_running() {
  // The phase change and the taking of the list share one lock, so a window added from another
  // thread at this moment lands either in this list or on the queue, and is not lost between them.
  // The windows are then created without holding mu.
  std::vector<WindowConfig> initial;
  {
    std::lock_guard lock(mu);
    phase = Phase::running;
    initial.swap(initial_windows);
  }
  // Must come before the windows are made, since each takes its stored size and position on
  // creation.
  load_window_states();
  for (auto& config : initial) create_window_now(std::move(config));

  std::function<Status(DesktopApp&)> setup_step;
  {
    std::lock_guard lock(mu);
    setup_step = setup;
  }
  const Status status = setup_step ? setup_step(owner) : Status{};
  if (!status.ok()) {
    std::fprintf(stderr, "[desktop] setup failed: %s\n", status.error().c_str());
    // Set directly rather than through exit_now(), so a failed setup sends no exit_requested
    // event; run() still sends exit and returns 1.
    exiting = true;
    exit_code = 1;
    quit_before_loop = true;
  } else {
    // Set before the early calls are served, so that an exit() from one of them in hosted mode
    // takes the posted path. If setup or an early call asked to exit, the ready event is not sent.
    setup_done = true;
    serve_early_calls();
    if (!exiting) call_run_handler(RunEventKind::ready);
  }
}

int DesktopApp::run(int argc, char** argv) {
  Impl& d = *impl_;
  // The exchange tests and sets in one step, so of two callers only one gets through. The flag
  // stays set after a failed start too, so run() cannot be tried again.
  if (g_ran.exchange(true)) {
    std::fprintf(stderr, "[desktop] the application can run only once per process\n");
    return 1;
  }
  // Comes first because later steps rely on the queue knowing which thread is the main one.
  d.queue->bind_to_this_thread();
  // Copied before open_toolkit(), which receives pointers to argc and argv and so could change
  // them; restart_now() needs the arguments as given.
  d.argv.assign(argv, argv + argc);
  if (!Impl::open_toolkit(&argc, &argv)) {
    std::fprintf(stderr, "[desktop] cannot open the display\n");
    d.teardown();
    return 1;
  }
  opening_trace("toolkit opened");
  d.loop = g_main_loop_new(nullptr, FALSE);
  d.begin_running();
  if (!d.quit_before_loop) g_main_loop_run(d.loop);
  // Sent after the loop has ended but before teardown, so the handler still finds the windows that
  // exist.
  d.call_run_handler(RunEventKind::exit);
  d.teardown();
  return d.exit_code;
}

Status DesktopApp::start_in_running_loop() {
  Impl& d = *impl_;
  d.hosted = true;
  d.queue->bind_to_this_thread();
  d.begin_running();
  // Set by a failed setup and also by exit() called during it, so both end the windows here and
  // return the same error.
  if (d.quit_before_loop) {
    d.end_hosted();
    return failure("setup_failed");
  }
  return {};
}

// Reached from the closure exit_now() posts and from a failed start. The check keeps a second
// arrival from sending the exit event again.
void DesktopApp::Impl::end_hosted() {
  if (tearing_down) return;
  call_run_handler(RunEventKind::exit);
  teardown();
}

void DesktopApp::exit(int code) {
  impl_->queue->run_or_post([d = impl_.get(), code] { d->exit_now(code); });
}

void DesktopApp::restart() {
  impl_->queue->run_or_post([d = impl_.get()] { d->restart_now(); });
}

// Posts even when called on the main thread, so fn runs later from the loop, not inside this call.
void DesktopApp::run_on_main(std::function<void()> fn) { impl_->queue->post(std::move(fn)); }

// Off the main thread, three parties may settle one shared turn: the posted closure, the queue
// dropping that closure, and the caller running out of time. The first to move it away from
// waiting decides, so the returned value always agrees with whether fn starts.
bool DesktopApp::run_on_main_unless_ending(std::function<void()> fn, std::chrono::steady_clock::time_point deadline) {
  Impl* d = impl_.get();
  // Waiting here would block the very thread that has to run the work, so fn is called directly.
  if (d->queue->on_main_thread()) {
    if (d->exiting || d->tearing_down || d->queue->closed()) return false;
    fn();
    return true;
  }
  enum class Turn { waiting, begun, refused };
  // Held by shared pointers, because the caller may return at its deadline while the closure is
  // still queued.
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    Turn turn = Turn::waiting;
    void settle(Turn to) {
      std::lock_guard lock(mu);
      // Only a waiting turn changes, so the guard's destructor, which also runs after a normal
      // run, cannot turn begun into refused.
      if (turn == Turn::waiting) turn = to;
      changed.notify_all();
    }
  };
  // Settles the turn as refused when the posted work goes without having run (the queue
  // dropped it as it closed).
  struct RefuseUnlessRun {
    explicit RefuseUnlessRun(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    RefuseUnlessRun(const RefuseUnlessRun&) = delete;
    RefuseUnlessRun& operator=(const RefuseUnlessRun&) = delete;
    ~RefuseUnlessRun() { shared->settle(Turn::refused); }
    std::shared_ptr<Shared> shared;
  };
  auto shared = std::make_shared<Shared>();
  // The guard cannot be copied, so the closure holds it by shared pointer; it settles the turn
  // only when its last holder is gone.
  auto refuse = std::make_shared<RefuseUnlessRun>(shared);
  const bool posted = d->queue->post([d, shared, refuse, fn = std::move(fn)] {
    {
      std::lock_guard lock(shared->mu);
      // With a deadline 2 seconds away and a main thread that arrives after 3, the caller has
      // already set refused, and fn is skipped here.
      if (shared->turn != Turn::waiting) return;  // the caller stopped waiting
      shared->turn = d->exiting || d->tearing_down ? Turn::refused : Turn::begun;
      shared->changed.notify_all();
      if (shared->turn == Turn::refused) return;
    }
    // Called after the lock is released, so the caller wakes once fn has begun and does not wait
    // for its end. What fn uses must therefore outlive the caller's frame.
    fn();
  });
  // Gives up the caller's own hold on the guard. Without this, a closure dropped by the queue
  // would leave the guard alive and the wait below would last until the deadline.
  refuse.reset();
  if (!posted) return false;
  std::unique_lock lock(shared->mu);
  shared->changed.wait_until(lock, deadline, [&] { return shared->turn != Turn::waiting; });
  // Done with the lock held, so the closure cannot begin between the timeout and this refusal.
  if (shared->turn == Turn::waiting) shared->turn = Turn::refused;
  return shared->turn == Turn::begun;
}

// --- windows ---

bool DesktopApp::has_window(std::string_view label) const {
  // Counts a window that is being destroyed until its record is erased, but not one still waiting
  // in the list for run().
  std::lock_guard lock(impl_->mu);
  return impl_->windows.find(label) != impl_->windows.end();
}

void DesktopApp::create_window(WindowConfig config) {
  {
    // The block ends the lock before run_or_post(), which on the main thread creates the window at
    // once.
    std::lock_guard lock(impl_->mu);
    if (impl_->phase == Impl::Phase::assembling) {
      impl_->initial_windows.push_back(std::move(config));
      return;
    }
  }
  // The config is moved out when the closure runs, so the closure is good for one run.
  impl_->queue->run_or_post([d = impl_.get(), config = std::move(config)]() mutable {
    d->create_window_now(std::move(config));
  });
}

namespace {

// Runs `op` on the window `label` on the main thread, if it exists then.
template <class Op>
void with_window(DesktopApp::Impl* d, std::string_view label, Op op) {
  // Captures the label and not the record, because the window may be gone by the time the closure
  // runs. A window already being destroyed is treated as missing.
  d->queue->run_or_post([d, label = std::string(label), op = std::move(op)] {
    if (WindowRecord* record = d->find(label); record != nullptr && !record->destroying) op(d, record);
  });
}

}  // namespace

void DesktopApp::show(std::string_view label) {
  with_window(impl_.get(), label, [](Impl* d, WindowRecord* r) {
    // A window in its own process has no widgets here, so the request goes to the remote side; the
    // other operations below branch the same way.
    if (r->config.own_process) return d->remote_show(r);
    d->show_local_window(r);
  });
}

void DesktopApp::unminimize(std::string_view label) {
  with_window(impl_.get(), label, [](Impl* d, WindowRecord* r) {
    if (r->config.own_process) return d->remote_send(r, {{"t", "unminimize"}});
    d->unminimize_local_window(r);
  });
}

void DesktopApp::focus(std::string_view label) {
  with_window(impl_.get(), label, [](Impl* d, WindowRecord* r) {
    if (r->config.own_process) return d->remote_send(r, {{"t", "focus"}});
    d->focus_local_window(r);
  });
}

void DesktopApp::hide(std::string_view label) {
  with_window(impl_.get(), label, [](Impl* d, WindowRecord* r) {
    if (r->config.own_process) return d->remote_hide(r);
    d->hide_local_window(r);
  });
}

void DesktopApp::close(std::string_view label) {
  with_window(impl_.get(), label, [](Impl* d, WindowRecord* r) { d->request_close(r); });
}

void DesktopApp::evaluate_script(std::string_view label, std::string script) {
  with_window(impl_.get(), label, [script = std::move(script)](Impl* d, WindowRecord* r) {
    if (r->config.own_process) return d->remote_send(r, {{"t", "eval"}, {"script", script}});
    d->evaluate_local_script(r, script);
  });
}

bool DesktopApp::is_visible(std::string_view label) const {
  // Only the main thread may ask the local window itself; other threads read the flag stored on
  // the record, under mu.
  if (impl_->queue->on_main_thread()) {
    WindowRecord* record = impl_->find(label);
    if (record == nullptr || record->destroying) return false;
    if (record->config.own_process) return record->visible;
    return impl_->local_window_visible(record);
  }
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->windows.find(label);
  return it != impl_->windows.end() && it->second->visible;
}

bool DesktopApp::page_released(std::string_view label) const {
  // Looks the record up without taking mu, which is why this is limited to the main thread.
  WindowRecord* record = impl_->find(label);
  if (record == nullptr || record->destroying) return false;
  // Without a link no window process is connected, so this is also true for such a window before
  // it is first shown.
  if (record->config.own_process) return record->link == nullptr;
  return record->webview == nullptr;
}

void DesktopApp::set_title(std::string_view label, std::string title) {
  with_window(impl_.get(), label, [title = std::move(title)](Impl* d, WindowRecord* r) {
    // Stored before sending, so the record holds the new title whichever side shows the window.
    r->config.title = title;
    if (r->config.own_process) return d->remote_send(r, {{"t", "title"}, {"value", title}});
    d->set_local_window_title(r, title);
  });
}

void* DesktopApp::native_window(std::string_view label) const {
  WindowRecord* record = impl_->find(label);
  return record != nullptr ? record->window : nullptr;
}

void* DesktopApp::native_content_box(std::string_view label) const {
  WindowRecord* record = impl_->find(label);
  return record != nullptr ? record->box : nullptr;
}

// --- menus ---

void DesktopApp::dispatch_menu_event(std::string_view item_id) {
  // The id is copied into the closure, and the handler gets a view of that copy, valid only during
  // its call.
  impl_->queue->run_or_post([d = impl_.get(), id = std::string(item_id)] {
    std::function<void(DesktopApp&, std::string_view)> handler;
    {
      std::lock_guard lock(d->mu);
      handler = d->menu_handler;
    }
    if (handler) handler(d->owner, id);
  });
}

// --- events ---

void DesktopApp::emit(std::string_view event, std::string_view payload_json) {
  impl_->queue->run_or_post([d = impl_.get(), event = std::string(event), payload = std::string(payload_json)] {
    // No target label means every page; emit_to() passes one to reach a single window's page.
    d->deliver_event(std::nullopt, event, payload);
  });
}

void DesktopApp::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  impl_->queue->run_or_post([d = impl_.get(), label = std::string(label), event = std::string(event),
                             payload = std::string(payload_json)] {
    d->deliver_event(label, event, payload);
  });
}

int DesktopApp::listen(std::string event, std::function<void(std::string_view)> callback) {
  std::lock_guard lock(impl_->mu);
  // Ids come from one counter under mu and are not handed out again after unlisten(), so an old id
  // cannot remove a newer listener.
  const int id = impl_->next_listener_id++;
  impl_->native_listeners[id] = Impl::NativeListener{std::move(event), std::move(callback)};
  return id;
}

void DesktopApp::unlisten(int id) {
  std::lock_guard lock(impl_->mu);
  impl_->native_listeners.erase(id);
}

std::shared_ptr<AppHandle> DesktopApp::handle() {
  return std::make_shared<DesktopAppHandle>(impl_->queue, impl_.get());
}

void DesktopApp::snapshot_png(std::string_view label, std::function<void(Result<std::string>)> done) {
  Impl* d = impl_.get();
  d->queue->run_or_post([d, label = std::string(label), done = std::move(done)]() mutable {
    // Looked up when the closure runs, so a window closed after the request gives the error and
    // not a stale record.
    WindowRecord* record = d->find(label);
    if (record == nullptr || record->destroying) {
      done(failure("window_not_found"));
      return;
    }
    if (record->config.own_process) return d->remote_snapshot(record, std::move(done));
    d->snapshot_local_window(record, std::move(done));
  });
}

Status DesktopApp::set_menu_bar(std::string_view label, std::vector<MenuItem> menus) {
  // Checked on the calling thread, so a bad tree is reported directly and nothing is posted. A
  // missing window is found only later and is not reported.
  if (Status valid = validate_menu(menus); !valid.ok()) return valid;
  impl_->queue->run_or_post([d = impl_.get(), label = std::string(label), menus = std::move(menus)] {
    if (WindowRecord* record = d->find(label); record != nullptr && !record->destroying) {
      if (record->config.own_process) {
        // The record keeps the menus even for a window created without a menu bar, though only one
        // with a bar is sent them.
        record->remote_menus = menus;
        if (record->config.menu_bar) d->remote_send(record, {{"t", "menus"}, {"menus", menus_to_json(menus)}});
        return;
      }
      d->set_menu_bar_now(record, menus);
    }
  });
  return {};
}

}  // namespace kelvo::desktop
