// The bridge's ten routes under "/kelvon-host/v1/": what each decodes, where its token
// comes from, its body limit, and its answer once its input has decoded.
//
// Order of a request's checks, each refusing before anything after it runs:
//   GET routes: the query record (400 text), the Authorization token (401), the work.
//   JSON routes: the content type (415 text), the body's length (413 text, before a
//     byte is read when Content-Length says so), well-formed JSON of at most 128
//     levels (400 text), the body record (422 text), the token: the body's "token"
//     when it has one, else the header (401), the work.
//   The shadow upload: the query record (400 text), the length (413), the token: the
//     query's "token" when given, else the header (401, before its body is read),
//     then the body is discarded as it arrives and the answer is 410.
// The work of the document-state, local-history, local-history-preview, restore and
// semantic routes (document_routes.h) is handed back to the server, which runs it on
// the services' blocking pool and answers: 200 with the reply object, 400 with the
// error code's envelope (404 for "pending_semantic_merge_not_found"), 500 "join_error"
// for work that failed abnormally or was dropped unrun. The Live Guard checkpoint
// routes answer 400 "live_guard_disabled".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "host_bridge/bridge_reply.h"
#include "host_bridge/ping.h"
#include "host_bridge/query_form.h"

namespace kelvo {

inline constexpr std::string_view kBridgeRoutePrefix = "/kelvon-host/v1/";
inline constexpr uint64_t kBridgeJsonBodyLimit = 1'048'576;        // 1 MiB
inline constexpr uint64_t kBridgeUploadBodyLimit = 536'870'912;    // 512 MiB
inline constexpr size_t kBridgeJsonMaxDepth = 128;

enum class RouteInput { query, json_body, raw_upload };

struct BridgeRoute {
  std::string_view path;
  std::string_view method;
  RouteInput input;
  uint64_t body_limit;
};

// The route of `path`, or null.
const BridgeRoute* find_bridge_route(std::string_view path);
std::span<const BridgeRoute> bridge_routes();

// What a route's answer may read: the bridge's token, the data root, the ping and the
// command context the routes work in (its I/O lock and services shared with the
// commands).
struct BridgeContext {
  std::string token;
  std::filesystem::path data_root;
  std::shared_ptr<const PingAnswer> ping;
  std::shared_ptr<AppState> state;
};

// A route's answer: given at once, or work to run on the blocking pool whose result
// is the answer.
struct BridgeAnswer {
  std::optional<BridgeResponse> now;
  std::function<BridgeResponse()> work;
};

// The answer of a route's work: the reply object with 200, an error code's envelope
// with 400 (404 for "pending_semantic_merge_not_found").
BridgeResponse work_response(const Result<nlohmann::json>& outcome);

// A request as far as the server has read it.
struct BridgeRequest {
  const BridgeRoute& route;
  const QueryForm& query;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> content_type;
  std::optional<uint64_t> content_length;  // as the request declares it
};

// The refusal a request gets before its body is read (the upload's query, the
// content type, a declared length over the route's limit, the upload's token), or
// nothing.
std::optional<BridgeResponse> refusal_before_body(const BridgeContext& bridge, const BridgeRequest& request);

// The answer once the whole body (JSON routes; empty for the others) is read.
BridgeAnswer answer_bridge_request(const BridgeContext& bridge, const BridgeRequest& request, std::string_view body);

// The refusal of a body that grew past `limit` while it was read.
BridgeResponse body_too_large(uint64_t limit);

// Whether a Content-Type value names JSON ("application/json" or "application/*+json",
// parameters and case aside).
bool is_json_content_type(std::optional<std::string_view> content_type);

// The deepest nesting of arrays and objects in `text` (strings skipped), stopping
// once it passes `limit`.
size_t json_nesting_depth(std::string_view text, size_t limit);

}  // namespace kelvo
