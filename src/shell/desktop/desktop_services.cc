/*
 * Fills an opener, dialog or notification back end left unset with the desktop's own and keeps one
 * already supplied, so callers can replace a single service.
 */
#include "shell/desktop/desktop_services.h"

#include "shell/desktop/dialogs.h"
#include "shell/desktop/notifications.h"
#include "shell/desktop/opener.h"

namespace kelvo::desktop {

DesktopServices with_desktop_defaults(DesktopServices services) {
  if (!services.opener) services.opener = make_desktop_opener_backend();
  if (!services.dialogs) services.dialogs = make_desktop_dialog_backend();
  if (!services.notifications) services.notifications = make_dbus_notification_backend();
  return services;
}

}  // namespace kelvo::desktop
