// The program's account sign-in window (cloud/account_auth_window.h) on the desktop
// application: built on the main thread as a remote window without a command
// channel, its navigation hook ending the sign-in at the hub's callback link.
#pragma once

#include <memory>

#include "cloud/account_auth_window.h"
#include "core/services.h"
#include "shell/desktop/desktop_app.h"

namespace kelvo {

// Installs the sign-in slot and the window maker in `services`.
void provide_account_auth_windows(Services& services, desktop::DesktopApp& app);

// The window-event side: a close of the sign-in window that the program did not ask
// for ends the pending sign-in with "user_cancelled".
void account_auth_window_closing(Services* services);

}  // namespace kelvo
