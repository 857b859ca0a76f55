#include "shell/desktop/app_scheme.h"

#include <gio/gio.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "shell/desktop/asset_mime.h"
#include "shell/desktop/desktop_app_impl.h"
#include "shell/desktop/embedded_assets.h"

namespace kelvo::desktop {

namespace {

namespace fs = std::filesystem;

// A test page never needs more; the built-in table has no such limit.
constexpr std::uintmax_t kMaxOverrideFileBytes = 64u << 20;

AppSchemeResponse not_found() { return {404, "text/plain", "Not found"}; }

// The asset path of a request path ("/a/b.js" -> "a/b.js"), or none when a segment
// is empty, "." or "..".
std::optional<std::string> asset_path(std::string_view path) {
  if (path.empty() || path == "/") return std::string("index.html");
  if (path.front() == '/') path.remove_prefix(1);
  std::string_view rest = path;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(path);
}

AppSchemeResponse from_override_dir(std::string_view dir, const std::string& rel) {
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(dir), ec);
  if (ec) return not_found();
  const fs::path file = fs::canonical(root / rel, ec);
  if (ec || !fs::is_regular_file(file, ec)) return not_found();
  const auto [end, unused] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  (void)unused;
  if (end != root.end()) return not_found();  // a link leading out of the folder
  // Opened without blocking and judged on the descriptor (read_file_capped_at).
  auto body = read_file_capped_at(file, kMaxOverrideFileBytes);
  if (!body.ok()) return not_found();
  return {200, std::string(asset_mime_type(rel)), std::move(body).value()};
}

AppSchemeResponse from_table(const std::string& rel) {
  const EmbeddedAsset* asset = find_embedded_asset(rel);
  if (asset == nullptr) return not_found();
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    std::fprintf(stderr, "[desktop] built-in page %s does not decompress\n", rel.c_str());
    return {500, "text/plain", "Damaged asset"};
  }
  return {200, std::string(asset->mime), std::move(*bytes)};
}

// The built-in table's assets decompressed, each once in the process and kept for the
// window's life (about 1 MB for the whole interface): a page asks for some 70 modules
// and styles at once, and each is answered from memory without decompressing or copying
// it again. Used on the main thread only, where WebKit calls the scheme's handler.
GBytes* decompressed_once(const EmbeddedAsset& asset) {
  static std::vector<GBytes*> kept(embedded_asset_table().size(), nullptr);
  const size_t index = static_cast<size_t>(&asset - embedded_asset_table().data());
  if (kept[index] == nullptr) {
    auto bytes = decompress_asset(asset);
    if (!bytes) return nullptr;
    auto* held = new std::string(std::move(*bytes));
    kept[index] = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer s) { delete static_cast<std::string*>(s); }, held);
  }
  return g_bytes_ref(kept[index]);
}

// The answer's body, taken from the kept table where the request names a built-in asset.
GBytes* body_of(const char* uri, const std::string& override_dir, AppSchemeResponse& answer) {
  const auto rel = override_dir.empty() ? requested_asset_path(uri) : std::nullopt;
  const EmbeddedAsset* asset = rel ? find_embedded_asset(*rel) : nullptr;
  if (asset != nullptr) {
    answer = {200, std::string(asset->mime), {}};
    if (GBytes* kept = decompressed_once(*asset)) return kept;
    std::fprintf(stderr, "[desktop] built-in page %s does not decompress\n", rel->c_str());
    answer = {500, "text/plain", "Damaged asset"};
  } else {
    answer = app_scheme_response(uri, override_dir);
  }
  auto* held = new std::string(std::move(answer.body));
  return g_bytes_new_with_free_func(held->data(), held->size(),
                                    [](gpointer s) { delete static_cast<std::string*>(s); }, held);
}

void answer_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* override_dir = static_cast<const std::string*>(data);
  AppSchemeResponse answer;
  GBytes* bytes = body_of(webkit_uri_scheme_request_get_uri(request), *override_dir, answer);
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  const std::string content_type =
      asset_mime_is_text(answer.mime) ? answer.mime + "; charset=utf-8" : answer.mime;
  // WebKit takes the charset from here (not from the header below).
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers

  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

std::optional<std::string> requested_asset_path(std::string_view uri) {
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, &error);
  if (parsed == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const std::string path = g_uri_get_path(parsed);
  const bool ours = scheme != nullptr && host != nullptr && kAppScheme == scheme && std::string_view(host) == "app";
  g_uri_unref(parsed);
  if (!ours || path.find('\0') != std::string::npos) return std::nullopt;
  return asset_path(path);
}

AppSchemeResponse app_scheme_response(std::string_view uri, std::string_view override_dir) {
  const auto rel = requested_asset_path(uri);
  if (!rel) return not_found();
  return override_dir.empty() ? from_table(*rel) : from_override_dir(override_dir, *rel);
}

void register_app_scheme(WebKitWebContext* context, std::string override_dir) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_request,
                                         new std::string(std::move(override_dir)),
                                         [](gpointer data) { delete static_cast<std::string*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Pages of other schemes (a remote sign-in page) cannot display ours. Not "local":
  // WebKit then refuses a page's fetch() of its own origin as a cross-origin request.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kelvo::desktop
