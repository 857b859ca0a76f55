// What our URI scheme answers for a request: the lookup behind "kelvo-app://app/<path>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::desktop {

// The content-security policy every response of our scheme carries.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

struct AppSchemeResponse {
  int status = 404;  // 200, 404, or 500 for an asset that does not decompress
  std::string mime;  // of the body
  std::string body;
};

// The asset path a request names ("kelvo-app://app/a/b.js" -> "a/b.js", "/" -> "index.html"),
// or none when the request is not ours or a segment is empty, "." or "..".
std::optional<std::string> requested_asset_path(std::string_view uri);

// The answer for the request `uri`. The host must be "app"; the path is
// percent-decoded, "/" (or nothing) means "index.html", and a path with an empty, "."
// or ".." segment is not found. Query and fragment are ignored. Files come from the
// built-in table, or from `override_dir` (a test-only source) when it is not empty.
AppSchemeResponse app_scheme_response(std::string_view uri, std::string_view override_dir);

}  // namespace kelvo::desktop
