#include "shell/desktop/notifications.h"

#include <libnotify/notify.h>

#include <iostream>

#include "base/utf8.h"

namespace kelvo::desktop {
namespace {

// libnotify keeps process-wide state and is not thread-safe: one call at a time in the
// process, whichever back end makes it.
std::mutex& libnotify_mutex() {
  static std::mutex mutex;
  return mutex;
}

class LibnotifyBackend : public NotificationBackend {
 public:
  Status show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(libnotify_mutex());
    if (!notify_is_initted() && !notify_init(std::string(kNotificationAppName).c_str())) {
      return failure("notification_failed");
    }
    // D-Bus carries only valid UTF-8; a server that reads markup in bodies gets it escaped.
    gchar* t = g_utf8_make_valid(title.data(), static_cast<gssize>(title.size()));
    gchar* b = g_utf8_make_valid(body.data(), static_cast<gssize>(body.size()));
    if (server_reads_markup()) {
      gchar* escaped = g_markup_escape_text(b, -1);
      g_free(b);
      b = escaped;
    }
    NotifyNotification* n = notify_notification_new(t, b, nullptr);
    g_free(t);
    g_free(b);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      std::cerr << "[notifications] not shown: " << (error ? error->message : "unknown error")
                << std::endl;
      if (error) g_error_free(error);
      return failure("notification_failed");
    }
    return {};
  }

 private:
  // Whether the server announces "body-markup"; asked once per back end.
  bool server_reads_markup() {
    if (!markup_known_) {
      GList* caps = notify_get_server_caps();
      for (GList* c = caps; c != nullptr; c = c->next) {
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup_ = true;
      }
      g_list_free_full(caps, g_free);
      markup_known_ = caps != nullptr;
    }
    return markup_;
  }

  bool markup_known_ = false;  // guarded by libnotify_mutex()
  bool markup_ = false;
};

}  // namespace

std::shared_ptr<NotificationBackend> make_libnotify_backend() { return std::make_shared<LibnotifyBackend>(); }

Status notify(NotificationBackend& notifications, std::string_view title, std::string_view body) {
  return notifications.show(truncate_utf8_to(title, kNotificationTitleMaxBytes),
                            truncate_utf8_to(body, kNotificationBodyMaxBytes));
}

std::string_view notification_permission_state() { return "granted"; }

Status RecordingNotificationBackend::show(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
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
  fail_code_ = std::move(code);
}

}  // namespace kelvo::desktop
