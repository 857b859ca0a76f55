/*
 * Carries out the integration calls against the hub and builds the link that opens a file on the
 * desktop. Tracking and disconnecting both make their change first and then go through
 * `figma_status_get`, so they share its error handling. A failure from that last step therefore
 * does not mean the change was refused. Opening a file sends nothing to the hub: it checks the
 * ids, builds the link and passes it to the installed opener.
 */
#include "hub/figma_integration.h"

#include "base/url_encoding.h"
#include "cloud/cloud_errors.h"
#include "core/desktop_opener.h"
#include "hub/hub_request.h"

namespace kelvo::hub {

namespace {
// Shared by the GET that reads the status and the DELETE that disconnects.
constexpr std::string_view kStatusPath = "/api/desktop/figma/status";
}  // namespace

Result<FigmaIntegrationStatus> figma_status_get(const AppState& state) {
  auto body = figma_hub_get(state, kStatusPath);
  if (!body.ok()) return std::move(body).take_failure();
  auto status = figma_status_read(*body);
  if (!status.ok()) return failure("figma_hub_unavailable");
  return std::move(*status);
}

Result<FigmaIntegrationStatus> figma_track_file(const AppState& state, std::string_view file_key,
                                                bool register_webhook) {
  const std::string key = cloud::trimmed(file_key);
  // The length is measured after trimming, so surrounding blanks do not count towards the limit.
  if (key.size() > kMaxFigmaIdBytes) return failure("invalid_input");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["fileKey"] = key;
  body["registerWebhook"] = register_webhook;
  // With the default handler `dump` throws on text that is not valid UTF-8; `replace` writes the
  // replacement character instead, so a malformed key cannot raise an exception here.
  auto sent = figma_hub_post_json(state, "/api/desktop/figma/track", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!sent.ok()) return std::move(sent).take_failure();
  return figma_status_get(state);
}

Result<FigmaIntegrationStatus> figma_disconnect(const AppState& state) {
  auto status = figma_hub_delete(state, kStatusPath);
  if (!status.ok()) return std::move(status).take_failure();
  // The delete call succeeds with a status number, so an HTTP refusal has to be caught here: 204
  // goes on to the status, 404 fails.
  if (*status < 200 || *status > 299) return failure("figma_hub_unavailable");
  return figma_status_get(state);
}

std::optional<std::string> figma_file_link(std::string_view file_key, std::optional<std::string_view> version_id) {
  const std::string key = cloud::trimmed(file_key);
  if (key.empty()) return std::nullopt;
  std::string link = "figma://file/" + url_path_segment_encode(key);
  if (version_id) {
    const std::string version = cloud::trimmed(*version_id);
    if (!version.empty()) link += "?version-id=" + url_path_segment_encode(version);
  }
  return link;
}

Status figma_open_in_desktop_app(const AppState& state, std::string_view file_key,
                                 std::optional<std::string_view> /*web_url*/,
                                 std::optional<std::string_view> version_id) {
  const std::string key = cloud::trimmed(file_key);
  if (key.empty()) return failure("fileKey_required");
  if (key.size() > kMaxFigmaIdBytes || (version_id && cloud::trimmed(*version_id).size() > kMaxFigmaIdBytes))
    return failure("invalid_input");
  auto link = figma_file_link(key, version_id);
  DesktopOpener* opener = state.services ? state.services->find<DesktopOpener>() : nullptr;
  // The key is not blank by now, so `link` holds a value; the test still guards the dereference
  // below.
  if (!link || opener == nullptr) return failure("open_failed");
  if (!opener->open_figma_link(*link).ok()) return failure("open_failed");
  return {};
}

}  // namespace kelvo::hub
