// A request to the cloud-history service: the address under the base URL, the bearer,
// the JSON body, the capped answer and the rules for its status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cloud/cloud_session.h"
#include "core/app_state.h"

namespace kelvo::cloud {

struct ServiceCall {
  std::string method;
  std::string path;         // after "/v1/cloud-history/"
  std::string_view body;    // JSON; sent with Content-Type application/json when not empty
  uint64_t cap = kPlanAnswerCap;
  std::string label;        // of "<label>_http_<status>"
  bool refresh_on_401 = false;  // one refresh and retry; otherwise a 401 is only mapped
  // A code of its own for a status (403 "unauthorized", 404 "version_not_found"...);
  // none: the usual text.
  std::function<std::optional<std::string>(int status, std::string_view body)> status_code;
  // The time limits in place of the client's service limits (the account panel asks
  // within the hub's).
  std::optional<ExchangeLimits> limits;
};

// Sends `call` with `credentials`. The 2xx answer's body, or: a send error, the capped
// reader's error, the 401 mapping (map_unauthorized, emitting), the call's own code
// for a status, else error_from_response.
Result<std::string> service_request(const AppState& state, const Credentials& credentials, const ServiceCall& call);

// Percent-encoding of one path segment or query value: bytes outside A-Z a-z 0-9 - . _ ~
// become "%" and two upper-case hex digits.
std::string url_query_value_encode(std::string_view text);

}  // namespace kelvo::cloud
