/*
 * Sends one request to the team service with the session's credentials and returns the body of a
 * successful answer unparsed. Credentials, client and method are checked before the exchange is
 * built, and a 401 can lead to one repeat with a refreshed token.
 */
#include "collab/team_request.h"

#include "cloud/cloud_client.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_http.h"
#include "cloud/cloud_session.h"

namespace kelvo::collab {

Result<std::string> team_collab_request(const AppState& state, std::string_view method, std::string_view path,
                                        const std::optional<std::string>& body, bool announce) {
  auto credentials = cloud::cloud_history_credentials(state);
  if (!credentials.ok()) return std::move(credentials).take_failure();
  // A successful look-up without a value means there are no credentials to use, which is told
  // apart from a failed look-up.
  if (!credentials->has_value()) return failure("cloud_history_disabled");
  cloud::CloudClient* client = cloud::find_cloud_client(state);
  if (client == nullptr) return failure("cloud_history_unavailable");
  if (method != "GET" && method != "POST" && method != "DELETE") return failure("invalid_input");

  // Slashes are stripped on both sides, so "/v1/" joins base and path without doubling any.
  std::string base = (*credentials)->base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  cloud::Exchange e;
  e.method = std::string(method);
  e.url = base + "/v1/" + std::string(path);
  e.bearer = cloud::trimmed((*credentials)->token);
  if (body) {
    e.headers = {{"Content-Type", "application/json"}};
    e.body = *body;
  }
  e.limits = client->limits().service;
  e.cap = kTeamAnswerCap;

  bool retry_armed = true;
  for (;;) {
    auto answer = cloud::send(e);
    if (!answer.ok()) return std::move(answer).take_failure();
    if (answer->status == 401) {
      if (retry_armed) {
        // Disarmed before the refresh, so a second 401 ends the loop: at most two sends.
        retry_armed = false;
        if (auto fresh = client->refresh_after_unauthorized(state, *e.bearer)) {
          e.bearer = cloud::trimmed(*fresh);
          continue;
        }
      }
      return failure(cloud::map_unauthorized(state, answer->body, announce));
    }
    if (answer->ok()) return std::move(answer->body);
    return failure(cloud::error_from_response(answer->status, answer->body, "team_collab"));
  }
}

}  // namespace kelvo::collab
