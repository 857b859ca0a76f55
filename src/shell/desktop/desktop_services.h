// The desktop back ends a DesktopApp works with: the opener (opener.h), the dialogs
// (dialogs.h) and notifications (notifications.h).
//
// The application is given them in its configuration (DesktopAppConfig) and keeps
// them for its whole life; the framework operations it opens to the pages, its
// external link opener and the rest of the desktop layer reach them through it
// (DesktopApp::services()). A member left empty is the desktop's own back end: GIO,
// posix_spawn and GDBus for the opener, GTK for dialogs where windows are shown in
// the process (none in the core: dialogs.h), GDBus for notifications.
// Tests put recording or scripted back ends in their place.
#pragma once

#include <memory>

namespace kelvo::desktop {

class OpenerBackend;
class DialogBackend;
class NotificationBackend;

struct DesktopServices {
  std::shared_ptr<OpenerBackend> opener;
  std::shared_ptr<DialogBackend> dialogs;
  std::shared_ptr<NotificationBackend> notifications;
};

// `services` with every empty member set to the desktop's own back end, so none is
// null. Creating the desktop's back ends starts nothing (the bus is joined on the
// first notification); any thread.
DesktopServices with_desktop_defaults(DesktopServices services);

}  // namespace kelvo::desktop
