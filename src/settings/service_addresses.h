// The addresses of the built-in remote services: the cloud-history service, the
// account hub web site and the update feed.
//
// They are settings of the deployment, read from the environment on every call so a
// test or a deployment can point them elsewhere:
//  - KELVO_CLOUD_HISTORY_BASE_URL: the service base URL (default
//    "https://api.kelvo.invalid"); set to the empty text, no service is built in and
//    the interface offers the manual connection;
//  - KELVO_ACCOUNT_HUB_URL: the hub address (default "https://account.kelvo.invalid");
//    only its scheme and host are used;
//  - KELVO_UPDATE_FEED_URLS: the update feed's release documents, tried in order,
//    separated by spaces (default "https://kelvo.invalid/releases/updates/latest.json"
//    then "https://downloads.kelvo.invalid/releases/updates/latest.json").
// The defaults use the reserved domain kelvo.invalid, so nothing leaves the machine
// until a deployment names real hosts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// The built-in cloud-history base URL, trimmed; empty when none is configured.
std::string cloud_history_builtin_base_url();

// The hub origin: the scheme, "://" and the host (port included) of the configured
// hub address, without path or trailing slash; none when the address has no
// "://" or no host.
std::optional<std::string> account_hub_base_url();

// The hub's connect page, the hub origin followed by "/cloud-history/connect"; empty
// when there is no hub origin.
std::string cloud_history_connect_page_url();

// The hub's account page: the scheme and host of the connect page followed by
// "/account"; none when the connect page has no usable scheme and host.
std::optional<std::string> account_hub_account_page_url();

// True when the hub origin may carry credentials: an "https://" origin, or an
// "http://" one whose host is a loopback host (base/loopback_host.h: 127.0.0.0/8, ::1,
// localhost).
bool account_hub_configured();

// The update feed's addresses in the order they are asked (empty entries dropped; the
// empty text configures none).
std::vector<std::string> update_feed_urls();

}  // namespace kelvo
