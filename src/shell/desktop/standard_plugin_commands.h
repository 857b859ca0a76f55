// The framework operations of dialogs, the opener and notifications, opened to the
// pages of a DesktopApp. Each takes a JSON object (unknown members are ignored) and
// answers with JSON; a bad argument rejects the call with "invalid args `<key>` ...".
//
//   plugin:dialog|message  {message, title?, kind?, okLabel?}            -> null
//   plugin:dialog|ask      {message, title?, kind?, okLabel?, cancelLabel?} -> true (yes) | false
//   plugin:dialog|confirm  {message, title?, kind?, okLabel?, cancelLabel?} -> true (ok) | false
//   plugin:dialog|open     {title?, directory?, multiple?, defaultPath?, filters?}
//                          -> a path, a list of paths (multiple), or null when cancelled
//   plugin:dialog|save     {title?, defaultPath?, filters?}          -> a path, or null
//   plugin:opener|open_url           {url}   -> null; rejects with open_url's code
//   plugin:opener|reveal_item_in_dir {path}  -> null; the path must be absolute
//   plugin:notification|notify                {title, body?} -> null; rejects with notify's code
//   plugin:notification|is_permission_granted {}             -> true
//   plugin:notification|request_permission    {}             -> "granted"
//
// `kind` is "info" (the default), "warning" or "error"; `filters` is a list of
// {name, extensions: ["psd", ...]}. Dialogs are modal to the calling window. Each
// operation goes through the back ends of the application it runs in
// (DesktopApp::services(): dialogs.h, opener.h, notifications.h). Notifications are
// shown off the main thread.
#pragma once

#include "shell/desktop/desktop_app.h"

namespace kelvo::desktop {

// Registers every operation above on `app` (replacing earlier handlers of those names).
void register_standard_plugin_commands(DesktopApp& app);

}  // namespace kelvo::desktop
