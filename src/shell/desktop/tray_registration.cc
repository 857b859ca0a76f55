/*
 * Follows whether the tray host has taken the icon, and asks it again when the item's own request
 * gets no answer. The appearance of the host starts a round with two timers, one for the next
 * attempt and one for giving up. An attempt first reads the item's Id over the bus and, if that is
 * right, asks the watcher to register the item; a failed step schedules another attempt. Success,
 * the time limit or the host's departure ends the round. Everything runs on the main context, with
 * the state held in a shared Impl.
 */
#include "shell/desktop/tray_registration.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <iostream>

namespace kelvo::desktop {
namespace {

using RegistrationClock = std::chrono::steady_clock;


// Zero and negative durations become 1. This matters for answer_timeout(): once the deadline has
// passed, left() may be -40 ms, and GDBus would read -1 as a request for its default timeout.
guint milliseconds_of(std::chrono::milliseconds duration) {
  return static_cast<guint>(std::max<std::chrono::milliseconds::rep>(duration.count(), 1));
}

}  // namespace

// Timers and the name watch hold a plain pointer to this object and are removed in its destructor.
// Bus calls hold a weak reference, since their answers can come later than that.
struct TrayRegistrationWatch::Impl : std::enable_shared_from_this<TrayRegistrationWatch::Impl> {
  GDBusConnection* bus = nullptr;  // our reference
  std::string item_path, item_id;
  TrayRegistrationTiming timing;
  TrayRegistrationHandler on_change;

  TrayRegistration state = TrayRegistration::pending;
  guint name_watch = 0;
  bool host_present = false;
  // Zero means that the timer is not running; a callback that fires has to reset its own id.
  guint attempt_timer = 0, bound_timer = 0;
  // Null means that no round is in progress, and retry_later() and attempt() rely on that.
  GCancellable* attempts = nullptr;  // the calls of the round in progress
  RegistrationClock::time_point deadline;

  // The calls' answers reach the watch only while it lives.
  using Weak = std::weak_ptr<Impl>;

  ~Impl() {
    stop_round();
    if (name_watch != 0) g_bus_unwatch_name(name_watch);
    if (bus != nullptr) g_object_unref(bus);
  }

  void set(TrayRegistration next) {
    if (next == state) return;
    state = next;
    // A copy: the handler may end the watch (and with it on_change).
    if (TrayRegistrationHandler handler = on_change) handler(next);
  }

  // May be called at any time, also twice in a row. Answers to cancelled calls still arrive
  // afterwards and are discarded in answer_of().
  void stop_round() {
    if (attempt_timer != 0) g_source_remove(attempt_timer);
    if (bound_timer != 0) g_source_remove(bound_timer);
    attempt_timer = bound_timer = 0;
    if (attempts != nullptr) {
      g_cancellable_cancel(attempts);
      g_object_unref(attempts);
      attempts = nullptr;
    }
  }

  // A watcher is there and has not taken the icon: the library's grace, then ours.
  void start_round() {
    stop_round();
    set(TrayRegistration::pending);
    // With the default timing the first attempt comes after 3 s and the round ends after 20 s. The
    // handler may already have ended the watch by now; the caller's reference keeps this object
    // until it returns, and the destructor then removes the timers.
    deadline = RegistrationClock::now() + timing.bound;
    attempts = g_cancellable_new();
    attempt_timer = g_timeout_add(milliseconds_of(timing.grace), &Impl::on_attempt_time, this);
    bound_timer = g_timeout_add(milliseconds_of(timing.bound), &Impl::on_bound, this);
  }

  // Accepted from every state, so a late success also replaces failed or no_host.
  void registered() {
    stop_round();
    set(TrayRegistration::registered);
  }

  std::chrono::milliseconds left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RegistrationClock::now());
  }

  // How long a call of ours may wait for its answer: within the bound.
  int answer_timeout() const { return static_cast<int>(milliseconds_of(std::min(timing.answer, left()))); }

  void retry_later() {
    if (attempts == nullptr || attempt_timer != 0) return;
    // With the default retry of 2000 ms, 5000 ms left means another attempt, while 1500 ms left
    // means none, as it would fall beyond the deadline.
    if (left() <= timing.retry) return;  // the bound ends the round
    attempt_timer = g_timeout_add(milliseconds_of(timing.retry), &Impl::on_attempt_time, this);
  }

  // Asks our own item for its Id over the bus, as the host will; then the watcher.
  void attempt() {
    if (attempts == nullptr || state != TrayRegistration::pending) return;
    // Addressed to our own unique name, so the request travels through the bus and back. A correct
    // answer shows that the item is exported and being served before the watcher is asked to take
    // it.
    g_dbus_connection_call(bus, g_dbus_connection_get_unique_name(bus), item_path.c_str(),
                           "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kStatusNotifierItemInterface, "Id"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, answer_timeout(),
                           attempts, &Impl::on_item_answer, new Weak(weak_from_this()));
  }

  void item_answered(GVariant* reply) {
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    // Compared before `boxed` is released, because the string lies inside it. An answer of another
    // type counts as a wrong Id.
    const bool ours = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) &&
                      item_id == g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    if (!ours) {
      retry_later();
      return;
    }
    // The cancellable is the one of the whole round, so stopping the round also ends this second
    // call.
    g_dbus_connection_call(bus, std::string(kStatusNotifierWatcherName).c_str(), kStatusNotifierWatcherPath, kStatusNotifierWatcherInterface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", item_path.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, answer_timeout(), attempts,
                           &Impl::on_register_answer, new Weak(weak_from_this()));
  }

  // Takes the answer of a call of ours: the watch (kept alive meanwhile) and the
  // reply, or none when the watch is gone, the round was stopped or the call failed.
  static std::shared_ptr<Impl> answer_of(GObject* source, GAsyncResult* result, gpointer data, GVariant** reply) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    GError* error = nullptr;
    *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // A cancelled call must not lead to a retry, so it yields no watch at all. Other failures
    // yield the watch with a null reply, and the callers then try again later.
    const bool stopped = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    std::shared_ptr<Impl> self = stopped ? nullptr : weak->lock();
    // The reply may have arrived after the watch went; it is released here because the callers
    // return without looking at it.
    if (!self && *reply != nullptr) {
      g_variant_unref(*reply);
      *reply = nullptr;
    }
    return self;
  }

  static void on_item_answer(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = nullptr;
    std::shared_ptr<Impl> self = answer_of(source, result, data, &reply);
    if (!self) return;
    if (reply == nullptr) {
      self->retry_later();
      return;
    }
    self->item_answered(reply);
    g_variant_unref(reply);
  }

  static void on_register_answer(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = nullptr;
    std::shared_ptr<Impl> self = answer_of(source, result, data, &reply);
    if (!self) return;
    if (reply == nullptr) {
      self->retry_later();
      return;
    }
    g_variant_unref(reply);
    // The item's own request may have been answered in the meantime; the registration is then
    // already known and is not announced twice.
    if (self->state != TrayRegistration::pending) return;
    std::cerr << "[tray] the first registration went unanswered: registered the icon with the tray host" << std::endl;
    self->registered();
  }

  static gboolean on_attempt_time(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // GLib removes the source once this returns G_SOURCE_REMOVE. The id is cleared first so that
    // stop_round() does not remove it again and retry_later() can set a new timer.
    self->attempt_timer = 0;
    self->attempt();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_bound(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->bound_timer = 0;
    if (self->state != TrayRegistration::pending) return G_SOURCE_REMOVE;
    std::shared_ptr<Impl> keep = self->shared_from_this();  // the handler may end the watch
    std::cerr << "[tray] the tray host did not take the icon within "
              << std::chrono::duration_cast<std::chrono::seconds>(self->timing.bound).count() << " s" << std::endl;
    // Stopped before the report, so the handler finds no call or timer of this round still
    // running. The state then stays failed until the host vanishes or appears anew, or a late
    // answer to the item's own request comes in.
    self->stop_round();
    self->set(TrayRegistration::failed);
    return G_SOURCE_REMOVE;
  }

  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::shared_ptr<Impl> keep = self->shared_from_this();
    self->host_present = true;
    // The item's own request can be answered before this callback runs; a new round would then
    // throw a finished registration back to pending.
    if (self->state != TrayRegistration::registered) self->start_round();
  }

  // GLib also calls this at the start when nobody owns the name, which is how a desktop without a
  // tray host is first reported as no_host.
  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::shared_ptr<Impl> keep = self->shared_from_this();
    self->host_present = false;
    self->stop_round();
    self->set(TrayRegistration::no_host);
  }
};

TrayRegistrationWatch::TrayRegistrationWatch(GDBusConnection* bus, std::string item_path, std::string item_id,
                                             TrayRegistrationTiming timing, TrayRegistrationHandler on_change)
    : impl_(std::make_shared<Impl>()) {
  impl_->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  impl_->item_path = std::move(item_path);
  impl_->item_id = std::move(item_id);
  impl_->timing = timing;
  impl_->on_change = std::move(on_change);
  // Set up last, because the callbacks use the fields above. They get a plain pointer, which stays
  // valid as ~Impl ends the watch.
  impl_->name_watch = g_bus_watch_name_on_connection(bus, std::string(kStatusNotifierWatcherName).c_str(),
                                                     G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::on_host_appeared,
                                                     &Impl::on_host_vanished, impl_.get(), nullptr);
}

// Without its handler an Impl that is still held by a running callback can finish its work but
// reports to nobody.
TrayRegistrationWatch::~TrayRegistrationWatch() {
  impl_->on_change = nullptr;  // a handler that is running keeps the rest alive until it returns
}

// A loss counts only from registered. In the other states a round is already running, has failed,
// or there is no host to ask.
void TrayRegistrationWatch::indicator_connected(bool connected) {
  std::shared_ptr<Impl> keep = impl_;
  if (connected) {
    impl_->registered();
  } else if (impl_->state == TrayRegistration::registered) {
    // The watcher dropped the item or went: a new round while it is there.
    if (impl_->host_present) {
      impl_->start_round();
    } else {
      impl_->set(TrayRegistration::no_host);
    }
  }
}

TrayRegistration TrayRegistrationWatch::state() const { return impl_->state; }

std::string indicator_item_path(std::string_view id) {
  std::string path = "/org/ayatana/NotificationItem/";
  // A D-Bus path element allows only ASCII letters, digits and underscores, so "kelvon-tray"
  // becomes "kelvon_tray". A multibyte character gives one underscore for each of its bytes. The
  // id must not be empty, as a path may not end in a slash.
  for (const char c : id) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

}  // namespace kelvo::desktop
