// Where a navigation of a window that shows our built-in pages may go.
#pragma once

#include <string_view>

namespace kelvo::desktop {

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;   // a request for a new window (target "_blank" and the like)
  bool link_click = false;   // started by clicking a link
  unsigned mouse_button = 0; // 1 primary, 2 middle, 3 secondary, 0 none
  bool ctrl = false, shift = false, alt = false, meta = false;
};

enum class NavigationVerdict { follow, block, open_externally };

// The rule for windows showing built-in pages:
//  1. a primary-button link click without Meta or Alt that asks for a new window (or
//     holds Ctrl or Shift), to an http:, https:, mailto: or tel: URL, is handed to the
//     external opener;
//  2. any other new-window request is blocked (no pop-ups);
//  3. a page of our origin is followed;
//  4. an http: or https: URL is opened externally, anything else is blocked.
NavigationVerdict decide_app_page_navigation(const NavigationRequest& request);

// The rule for a remote window (one showing an address outside our origin, such as
// the account sign-in): it navigates freely inside itself; a request for a new window
// (a pop-up, a link with target "_blank") to an http: or https: URL goes to the
// external opener, the user's browser; any other new-window request is blocked.
NavigationVerdict decide_remote_page_navigation(const NavigationRequest& request);

}  // namespace kelvo::desktop
