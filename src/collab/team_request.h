// The one request of the team-review service, below "<base>/v1/" of the cloud-history
// service, authorised by the cloud-history bearer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cloud/cloud_requests.h"
#include "core/app_state.h"

namespace kelvo::collab {

// The team answers' cap.
inline constexpr uint64_t kTeamAnswerCap = 262144;

// One team call. `method` exactly "GET", "POST" or "DELETE" (else "invalid_input",
// nothing sent); `path` joined to "<base>/v1/" with its leading "/" removed; `body`,
// when given, sent as application/json. The 2xx body, or:
//  - "cloud_history_disabled" while the cloud history is off; the credentials' own
//    failures ("missing_cloud_history_token", the base URL's, "keychain_error");
//  - "timeout", "connection_failed", "network_error", "insecure_url";
//  - the capped reader's "response_body_too_large" / "invalid_data" (whatever the status);
//  - a 401: one refresh of the token and one retry; a second 401 (or no new token)
//    gives the unauthorized mapping, which may announce a replaced session only when
//    `announce` is set;
//  - any other status: "team_collab_http_<status>" with the answer's detail.
// At most two requests.
Result<std::string> team_collab_request(const AppState& state, std::string_view method, std::string_view path,
                                        const std::optional<std::string>& body, bool announce);

// Percent-encoding of one path segment or query value (cloud/cloud_requests.h).
using cloud::url_query_value_encode;

}  // namespace kelvo::collab
