/*
 * Sorts navigation requests into follow, block or open externally, by the URL's scheme and the way
 * the request was started. Both rules are plain functions of the request and keep no state.
 */
#include "shell/desktop/link_policy.h"

#include <cctype>
#include <string>

#include "shell/desktop/desktop_app_impl.h"

namespace kelvo::desktop {

namespace {

// The lower-cased scheme of `uri` ("https"), or "" when it has none.
std::string scheme_of(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '+' || c == '-' || c == '.')) return {};
    scheme += static_cast<char>(std::tolower(u));
  }
  return scheme;
}

}  // namespace

NavigationVerdict decide_app_page_navigation(const NavigationRequest& request) {
  const std::string scheme = scheme_of(request.uri);
  const bool web = scheme == "http" || scheme == "https";
  const bool external = web || scheme == "mailto" || scheme == "tel";
  const bool plain_primary_click = request.link_click && request.mouse_button == 1 && !request.alt && !request.meta;
  if (plain_primary_click && (request.new_window || request.ctrl || request.shift) && external) {
    return NavigationVerdict::open_externally;
  }
  if (request.new_window) return NavigationVerdict::block;
  // Tested before the web schemes, so a page of our origin is followed whatever its scheme. A Ctrl
  // click that asks for no new window and has no external scheme also gets here.
  if (is_app_origin_uri(request.uri)) return NavigationVerdict::follow;
  return web ? NavigationVerdict::open_externally : NavigationVerdict::block;
}

NavigationVerdict decide_remote_page_navigation(const NavigationRequest& request) {
  if (!request.new_window) return NavigationVerdict::follow;
  const std::string scheme = scheme_of(request.uri);
  return scheme == "http" || scheme == "https" ? NavigationVerdict::open_externally : NavigationVerdict::block;
}

}  // namespace kelvo::desktop
