/*
 * Turns launch arguments and event payloads into normalised URL texts. Both routes go through
 * url_text, which cleans the text and checks its scheme; a payload may carry any scheme, a command
 * line just two. What follows the colon is passed on unchecked.
 */
#include "app/deep_link_urls.h"

#include "base/json.h"

#include "core/command_payload.h"

namespace kelvo {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
// trimmed.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::optional<std::string> url_text(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string url;
  url.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  if (url.empty() || !is_ascii_alpha(url[0])) return std::nullopt;
  size_t i = 1;
  while (i < url.size() && (is_ascii_alpha(url[i]) || is_ascii_digit(url[i]) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i >= url.size() || url[i] != ':') return std::nullopt;
  for (size_t k = 0; k < i; ++k) {
    if (url[k] >= 'A' && url[k] <= 'Z') url[k] = static_cast<char>(url[k] - 'A' + 'a');
  }
  return url;
}

// The view points into the argument's text, which must outlive it.
std::string_view url_scheme(std::string_view url) { return url.substr(0, url.find(':')); }

std::optional<std::vector<std::string>> parse_deep_link_payload(std::string_view payload_json) {
  auto parsed = parse_command_payload(payload_json);
  if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const nlohmann::json& element : *parsed) {
    if (!element.is_string()) return std::nullopt;
    auto url = url_text(element.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  // An empty array gives an empty list, not none.
  return urls;
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  auto url = url_text(args[1]);
  if (!url) return std::nullopt;
  std::string_view scheme = url_scheme(*url);
  if (scheme != "kelvo" && scheme != "kelvo-mas") return std::nullopt;
  return url;
}

}  // namespace kelvo
