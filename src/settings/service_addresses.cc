/*
 * Resolves service addresses from environment variables or built-in defaults at the moment of the
 * call, caching nothing. The lookups go through setting; the hub functions then reduce the address
 * to scheme and host and build the hub pages from those two parts, so a path in the configured hub
 * address has no effect.
 */
#include "settings/service_addresses.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/loopback_host.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo {

namespace {

constexpr const char* kDefaultCloudHistoryBaseUrl = "https://api.kelvo.invalid";
constexpr const char* kDefaultAccountHubUrl = "https://account.kelvo.invalid";
// The two literals join into one text, and the space ending the first is the separator
// update_feed_urls splits on; without it both addresses would merge into one entry.
constexpr const char* kDefaultUpdateFeedUrls =
    "https://kelvo.invalid/releases/updates/latest.json "
    "https://downloads.kelvo.invalid/releases/updates/latest.json";

// The variable's value when it is set (also when set to the empty text), else the
// default.
std::string setting(const char* variable, const char* fallback) {
  // Only an unset variable picks the fallback: a value of blanks is trimmed to the empty text and
  // stays empty.
  const char* value = std::getenv(variable);
  return std::string(trim_unicode_whitespace(value ? value : fallback));
}

struct SchemeHost {
  std::string scheme;
  std::string host;
};

// The text before the first "://" and what follows it up to the first "/". None
// without "://" or with an empty host.
std::optional<SchemeHost> url_scheme_and_host(std::string_view url) {
  url = trim_unicode_whitespace(url);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty()) return std::nullopt;
  return SchemeHost{std::string(url.substr(0, sep)), std::string(host)};
}

// The host without its port.
std::string_view host_name(std::string_view host) {
  // A bracketed IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:8443"
  // gives "[::1]", while "localhost:3000" is cut at its colon.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

std::string cloud_history_builtin_base_url() {
  return setting("KELVO_CLOUD_HISTORY_BASE_URL", kDefaultCloudHistoryBaseUrl);
}

std::optional<std::string> account_hub_base_url() {
  auto parts = url_scheme_and_host(setting("KELVO_ACCOUNT_HUB_URL", kDefaultAccountHubUrl));
  if (!parts) return std::nullopt;
  return parts->scheme + "://" + parts->host;
}

std::string cloud_history_connect_page_url() {
  auto origin = account_hub_base_url();
  return origin ? *origin + "/cloud-history/connect" : std::string();
}

std::optional<std::string> account_hub_account_page_url() {
  // An empty connect page has no "://", so a missing hub origin ends here as none.
  auto parts = url_scheme_and_host(cloud_history_connect_page_url());
  if (!parts) return std::nullopt;
  return parts->scheme + "://" + parts->host + "/account";
}

bool account_hub_configured() {
  auto parts = url_scheme_and_host(setting("KELVO_ACCOUNT_HUB_URL", kDefaultAccountHubUrl));
  if (!parts) return false;
  const std::string scheme = ascii_lower(parts->scheme);
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(host_name(parts->host));
}

std::vector<std::string> update_feed_urls() {
  const std::string all = setting("KELVO_UPDATE_FEED_URLS", kDefaultUpdateFeedUrls);
  std::vector<std::string> urls;
  size_t at = 0;
  while (at < all.size()) {
    // Without a further space, find gives npos and min turns it into the end of the text. For "a
    // b" the passes see 0..1, the empty 2..2 and 3..4, so two entries come out.
    const size_t end = std::min(all.find(' ', at), all.size());
    if (end > at) urls.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return urls;
}

}  // namespace kelvo
