#include "cloud/cloud_requests.h"

#include "cloud/cloud_errors.h"

namespace kelvo::cloud {

Result<std::string> service_request(const AppState& state, const Credentials& credentials, const ServiceCall& call) {
  CloudClient* client = find_cloud_client(state);
  if (client == nullptr) return failure("cloud_history_unavailable");
  Exchange e;
  e.method = call.method;
  e.url = credentials.base_url + "/v1/cloud-history/" + call.path;
  e.bearer = credentials.token;
  if (!call.body.empty()) e.headers = {{"Content-Type", "application/json"}};
  e.body = call.body;
  e.limits = call.limits.value_or(client->limits().service);
  e.cap = call.cap;
  auto answer = send(e);
  if (!answer.ok()) return std::move(answer).take_failure();
  if (answer->status == 401 && call.refresh_on_401) {
    if (auto retry = client->refresh_after_unauthorized(state, credentials.token)) {
      e.bearer = *retry;
      answer = send(e);
      if (!answer.ok()) return std::move(answer).take_failure();
    }
  }
  if (answer->ok()) return std::move(answer->body);
  if (answer->status == 401) return failure(map_unauthorized(state, answer->body, true));
  if (call.status_code) {
    if (auto code = call.status_code(answer->status, answer->body)) return failure(*code);
  }
  return failure(error_from_response(answer->status, answer->body, call.label));
}

}  // namespace kelvo::cloud
