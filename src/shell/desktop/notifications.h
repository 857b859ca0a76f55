// Desktop notifications (the freedesktop notification protocol over the session bus).
//
// The program shows a notification with notify() through the back end it is handed (a
// DesktopApp's is services().notifications), so tests can put a recording back end in
// place of the desktop's notification server. Permission needs no asking on this
// desktop: it is always "granted".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo::desktop {

// The application name notifications are sent under.
inline constexpr std::string_view kNotificationAppName = "KELVO";
// Longer titles and bodies are cut (at a character boundary) to these sizes.
inline constexpr size_t kNotificationTitleMaxBytes = 1024;
inline constexpr size_t kNotificationBodyMaxBytes = 16384;

class NotificationBackend {
 public:
  virtual ~NotificationBackend() = default;
  // Shows one notification. May be called from any thread.
  virtual Status show(std::string_view title, std::string_view body) = 0;
};

// Shows a notification with `title` and `body` (cut to their limits) through
// `notifications`. With the desktop's back end it blocks until the notification server
// has taken it (a D-Bus round trip), so callers on the main thread should expect a
// short wait. Errors: "notification_failed" when the server is missing or refuses it.
// Any thread.
Status notify(NotificationBackend& notifications, std::string_view title, std::string_view body);

// The notification permission: always "granted".
std::string_view notification_permission_state();

// The desktop's back end: org.freedesktop.Notifications on the session bus (GDBus),
// sent under the name "KELVO"; the bus is joined on the first notification. Thread-safe.
std::shared_ptr<NotificationBackend> make_dbus_notification_backend();

// A back end that shows nothing and records each call, for tests. Failures can be
// scripted: while `fail_with` is set, show() records the call and fails with it.
class RecordingNotificationBackend : public NotificationBackend {
 public:
  struct Shown {
    std::string title;
    std::string body;
  };
  Status show(std::string_view title, std::string_view body) override;
  std::vector<Shown> shown() const;
  void fail_with(std::string code);

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  std::string fail_code_;
};

}  // namespace kelvo::desktop
