/*
 * Sends one cloud-history request and turns the answer into either its body or an error text. The
 * address and bearer come from the caller's credentials, the client from the app state supplies
 * default time limits and the token renewal, and the status rules run once the last answer is in.
 */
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
    // At most one retry. Without a new token the first 401 answer stays in place and is mapped
    // below.
    if (auto retry = client->refresh_after_unauthorized(state, credentials.token)) {
      e.bearer = *retry;
      answer = send(e);
      if (!answer.ok()) return std::move(answer).take_failure();
    }
  }
  if (answer->ok()) return std::move(answer->body);
  if (answer->status == 401) return failure(map_unauthorized(state, answer->body, true));
  // A 401 has already returned, so the call's own codes cannot override its mapping.
  if (call.status_code) {
    if (auto code = call.status_code(answer->status, answer->body)) return failure(*code);
  }
  return failure(error_from_response(answer->status, answer->body, call.label));
}


std::string url_query_value_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      // A space, byte 0x20, has the halves 2 and 0 and becomes "%20".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace kelvo::cloud
