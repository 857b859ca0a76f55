/*
 * Sends desktop notifications over D-Bus, and offers a recording backend that only stores them.
 * notify() cuts the title and body to their byte limits and passes them to whichever backend it is
 * given. The D-Bus backend connects at the first show(), asks the server once it can whether
 * bodies are read as markup, and then makes a blocking Notify call. Each backend guards its state
 * with its own mutex.
 */
#include "shell/desktop/notifications.h"

#include <gio/gio.h>
#include <unistd.h>

#include <iostream>

#include "base/utf8.h"

namespace kelvo::desktop {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
// How long one call to the server may take before the notification counts as failed.
constexpr int kCallTimeoutMs = 25000;

// The freedesktop notification protocol spoken over the session bus with GDBus.
class DbusNotificationBackend : public NotificationBackend {
 public:
  ~DbusNotificationBackend() override {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  Status show(std::string_view title, std::string_view body) override {
    // Held through the blocking D-Bus calls, so notifications go out one at a time and a second
    // caller waits for the first.
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    // The connection is kept for later calls. After a failure bus_ stays null, so the next show()
    // tries again.
    if (bus_ == nullptr) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) return not_shown(error);
    // D-Bus carries only valid UTF-8; a server that reads markup in bodies gets it escaped.
    gchar* t = g_utf8_make_valid(title.data(), static_cast<gssize>(title.size()));
    gchar* b = g_utf8_make_valid(body.data(), static_cast<gssize>(body.size()));
    // Only the body is escaped, "a < b" becoming "a &lt; b"; the title goes out as it is. Escaping
    // for a server without markup would show the entities to the user.
    if (server_reads_markup()) {
      gchar* escaped = g_markup_escape_text(b, -1);
      g_free(b);
      b = escaped;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(static_cast<gint64>(getpid())));
    // g_variant_new copies the strings, so t and b can be freed right after it. It also consumes
    // the hints builder, and the null stands for an empty string array. The result is floating and
    // is taken over by the call below, so it needs no unref.
    GVariant* args = g_variant_new("(susssasa{sv}i)", std::string(kNotificationAppName).c_str(), 0u, "", t, b,
                                   nullptr, &hints, -1);
    g_free(t);
    g_free(b);
    GVariant* reply = g_dbus_connection_call_sync(bus_, kServerName, kServerPath, kServerInterface, "Notify", args,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    if (reply == nullptr) return not_shown(error);
    g_variant_unref(reply);
    return {};
  }

 private:
  // Takes ownership of the error, which may be null. The message goes to the log only; callers get
  // the fixed code.
  static Status not_shown(GError* error) {
    std::cerr << "[notifications] not shown: " << (error ? error->message : "unknown error") << std::endl;
    if (error) g_error_free(error);
    return failure("notification_failed");
  }

  // Whether the server announces "body-markup"; asked until a server answers.
  bool server_reads_markup() {
    if (markup_known_) return markup_;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kServerName, kServerPath, kServerInterface,
                                                  "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    // No answer counts as no markup for this notification, but markup_known_ stays false, so the
    // next one asks again.
    if (reply == nullptr) return false;
    GVariantIter* caps = nullptr;
    g_variant_get(reply, "(as)", &caps);
    const gchar* cap = nullptr;
    // "&s" borrows each string from the reply, so cap is not freed and the reply must live until
    // the loop ends.
    while (g_variant_iter_loop(caps, "&s", &cap)) {
      if (g_strcmp0(cap, "body-markup") == 0) markup_ = true;
    }
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    markup_known_ = true;
    return markup_;
  }

  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;  // guarded by mutex_
  bool markup_known_ = false;       // guarded by mutex_
  bool markup_ = false;             // guarded by mutex_
};

}  // namespace

std::shared_ptr<NotificationBackend> make_dbus_notification_backend() {
  return std::make_shared<DbusNotificationBackend>();
}

Status notify(NotificationBackend& notifications, std::string_view title, std::string_view body) {
  return notifications.show(truncate_utf8_to(title, kNotificationTitleMaxBytes),
                            truncate_utf8_to(body, kNotificationBodyMaxBytes));
}

std::string_view notification_permission_state() { return "granted"; }

Status RecordingNotificationBackend::show(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so shown() also lists notifications that were answered with
  // an error.
  shown_.push_back({std::string(title), std::string(body)});
  if (!fail_code_.empty()) return failure(fail_code_);
  return {};
}

std::vector<RecordingNotificationBackend::Shown> RecordingNotificationBackend::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void RecordingNotificationBackend::fail_with(std::string code) {
  std::lock_guard lock(mutex_);
  // An empty code makes show() succeed again.
  fail_code_ = std::move(code);
}

}  // namespace kelvo::desktop
