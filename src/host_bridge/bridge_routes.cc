/*
 * Takes a bridge request from route lookup to an answer. The caller finds the route, asks
 * refusal_before_body whether to read the body at all, then calls answer_bridge_request. Each
 * input is decoded before its token is checked, so a malformed request gets its 400 or 422 even
 * from an unauthorised caller. An answer is either a finished response or a piece of work that
 * later runs against the application state and turns its result into a response.
 */
#include "host_bridge/bridge_routes.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "host_bridge/bridge_requests.h"
#include "host_bridge/bridge_token.h"
#include "host_bridge/document_routes.h"

namespace kelvo {

namespace {

// The handlers below pick their branch by the end of the path, and each has a last branch without
// a test: ping for GET, semantic-merge-applied for JSON work, the plain checkpoint for body
// tokens. A route added here without a branch of its own would land in one of those.
constexpr std::array kRoutes{
    BridgeRoute{"/kelvon-host/v1/ping", "GET", RouteInput::query, kBridgeJsonBodyLimit},
    BridgeRoute{"/kelvon-host/v1/document-state", "GET", RouteInput::query, kBridgeJsonBodyLimit},
    BridgeRoute{"/kelvon-host/v1/local-history", "GET", RouteInput::query, kBridgeJsonBodyLimit},
    BridgeRoute{"/kelvon-host/v1/local-history-preview", "GET", RouteInput::query, kBridgeJsonBodyLimit},
    BridgeRoute{"/kelvon-host/v1/restore-local-version", "POST", RouteInput::json_body, kBridgeJsonBodyLimit},
    BridgeRoute{"/kelvon-host/v1/semantic-merge-applied", "POST", RouteInput::json_body, kBridgeJsonBodyLimit},
    BridgeRoute{"/kelvon-host/v1/semantic-save-ops", "POST", RouteInput::json_body, kBridgeJsonBodyLimit},
    BridgeRoute{"/kelvon-host/v1/live-guard-checkpoint", "POST", RouteInput::json_body, kBridgeJsonBodyLimit},
    BridgeRoute{"/kelvon-host/v1/live-guard-shadow-checkpoint", "POST", RouteInput::json_body, kBridgeJsonBodyLimit},
    BridgeRoute{"/kelvon-host/v1/live-guard-shadow-upload", "POST", RouteInput::raw_upload, kBridgeUploadBodyLimit},
};

BridgeResponse unauthorized() { return json_response(401, bridge_failure("unauthorized")); }
BridgeResponse work_failure(std::string_view code) { return json_response(400, bridge_failure(code)); }

BridgeAnswer at_once(BridgeResponse response) { return BridgeAnswer{std::move(response), {}}; }

// Work that runs in the bridge's command context.
template <class Work>
BridgeAnswer later(const BridgeContext& bridge, Work work) {
  // The closure holds its own copy of bridge.state and no reference to the bridge context, since
  // it runs after this function has returned.
  return BridgeAnswer{std::nullopt, [state = bridge.state, work = std::move(work)]() mutable {
                        return work_response(work(*state));
                      }};
}

// A GET route's work once its query decoded and its caller is authorised.
template <class Query, class Task>
BridgeAnswer query_work(const BridgeContext& bridge, const BridgeRequest& request, Task task) {
  auto query = Query::from_form(request.query);
  if (!query.ok()) return at_once(text_refusal(400, kQueryRefusal, query.error()));
  if (!bridge_token_accepted(bridge.token, std::nullopt, request.authorization)) return at_once(unauthorized());
  // The decoded query moves into the closure, so the work does not depend on the request still
  // existing.
  return later(bridge, [query = std::move(query).value(), task](AppState& state) { return task(state, query); });
}

// The answer of a GET route.
BridgeAnswer answer_get(const BridgeContext& bridge, const BridgeRequest& request) {
  const std::string_view path = request.route.path;
  // Each route's query record decodes first: a bad one is refused whatever the token.
  if (path.ends_with("/document-state")) {
    return query_work<DocumentStateQuery>(bridge, request, host_document_state_task);
  }
  // A suffix test keeps the two history routes apart: "/local-history-preview" does not end with
  // "/local-history", so their order is free.
  if (path.ends_with("/local-history")) return query_work<LocalHistoryQuery>(bridge, request, host_local_history_task);
  if (path.ends_with("/local-history-preview")) {
    return query_work<LocalHistoryPreviewQuery>(bridge, request, host_local_history_preview_task);
  }
  // What is left is ping, which has no query record, so only the token is checked. It is answered
  // at once, without the command context.
  if (!bridge_token_accepted(bridge.token, std::nullopt, request.authorization)) return at_once(unauthorized());
  const std::string body = bridge.ping ? bridge.ping->body() : PingAnswer(bridge.data_root).body();
  return at_once(BridgeResponse{200, "application/json", body});
}

// A JSON route's work once its body record decoded and its caller is authorised:
// the route's own checks answer 400 at once, the rest runs later.
BridgeAnswer body_work(const BridgeContext& bridge, std::string_view path, std::string_view body) {
  if (path.ends_with("/restore-local-version")) {
    // The result is used without asking whether it is ok, because body_token has already decoded
    // the same text with the same reader. Calling this function without that step would lose the
    // guarantee.
    auto record = read_restore_local_version_body(body);
    auto explicit_document = check_restore_request(*record);
    if (!explicit_document.ok()) return at_once(work_failure(explicit_document.error()));
    // The check's outcome travels with the record, so the task gets the document settled here.
    return later(bridge, [record = std::move(record).value(), doc = std::move(explicit_document).value()](
                             AppState& state) { return host_bridge_restore_task(state, record, doc); });
  }
  if (path.ends_with("/semantic-save-ops")) {
    auto record = read_semantic_save_ops_body(body);
    auto document = check_semantic_save_ops(*record);
    if (!document.ok()) return at_once(work_failure(document.error()));
    return later(bridge, [record = std::move(record).value(), doc = std::move(document).value()](AppState& state) {
      return host_semantic_save_ops_task(state, doc, record);
    });
  }
  auto record = read_semantic_merge_applied_body(body);
  auto checked = check_semantic_merge_applied(*record);
  if (!checked.ok()) return at_once(work_failure(checked.error()));
  return later(bridge, [record = std::move(record).value(), checked = std::move(checked).value()](AppState& state) {
    return host_semantic_merge_applied_task(state, checked, record);
  });
}

// The body record of a JSON route and its own token, or the 422 description.
Result<std::optional<std::string>, std::string> body_token(std::string_view path, std::string_view body) {
  // One generic lambda serves the different record types, since each has a token member. The rest
  // of the record is thrown away, and body_work decodes it anew.
  auto take = [](auto read) -> Result<std::optional<std::string>, std::string> {
    if (!read.ok()) return failure(read.error());
    return std::move(read->token);
  };
  if (path.ends_with("/restore-local-version")) return take(read_restore_local_version_body(body));
  if (path.ends_with("/semantic-merge-applied")) return take(read_semantic_merge_applied_body(body));
  if (path.ends_with("/semantic-save-ops")) return take(read_semantic_save_ops_body(body));
  if (path.ends_with("/live-guard-shadow-checkpoint")) return take(read_shadow_checkpoint_body(body));
  return take(read_checkpoint_body(body));
}

BridgeAnswer answer_json(const BridgeContext& bridge, const BridgeRequest& request, std::string_view body) {
  // Depth is measured on the raw text, so overly nested input is refused before a parser builds
  // anything from it.
  if (json_nesting_depth(body, kBridgeJsonMaxDepth) > kBridgeJsonMaxDepth) {
    return at_once(text_refusal(400, kJsonSyntaxRefusal, "nesting deeper than 128 levels"));
  }
  try {
    // The parsed value is not used; this pass only separates text that is not JSON (400) from JSON
    // of the wrong shape (422).
    [[maybe_unused]] const nlohmann::json parsed = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return at_once(text_refusal(400, kJsonSyntaxRefusal, e.what()));
  }
  auto own = body_token(request.route.path, body);
  if (!own.ok()) return at_once(text_refusal(422, kJsonShapeRefusal, own.error()));
  if (!bridge_token_accepted(bridge.token, *own, request.authorization)) return at_once(unauthorized());
  // Placed after decoding and the token check, so only an authorised caller with a well-shaped
  // body learns that these routes are disabled. It also keeps them from falling into body_work's
  // last branch.
  if (request.route.path.find("/live-guard-") != std::string_view::npos) {
    return at_once(work_failure("live_guard_disabled"));
  }
  return body_work(bridge, request.route.path, body);
}

}  // namespace

std::span<const BridgeRoute> bridge_routes() { return kRoutes; }

// Compares the whole path, so a trailing slash or another letter case finds nothing. The pointer
// leads into the constant table and stays valid for the program's life.
const BridgeRoute* find_bridge_route(std::string_view path) {
  for (const BridgeRoute& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Without a semicolon, find gives npos and the whole value is kept. "Application/JSON;
  // charset=utf-8" becomes "application/json" and is accepted, as is "application/problem+json";
  // "text/json" is not.
  std::string_view media = content_type->substr(0, content_type->find(';'));
  const std::string type = ascii_lower(trim_unicode_whitespace(media));
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

// Counts brackets without checking that they match, which is the parser's task. {"a":[1]} gives 2,
// while {"a":"[["} gives 1 because brackets inside a string are skipped.
size_t json_nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over whatever it is, so an escaped quote does
      // not end the string and an escaped backslash does not escape the quote behind it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // Stops at the first bracket past the limit, so the result is at most limit + 1: with a
      // limit of 2, "[[[[" returns 3. Callers should compare it with the limit, not take it as the
      // full depth.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

BridgeResponse body_too_large(uint64_t limit) {
  return text_refusal(413, kBodyRefusal, "length limit exceeded (" + std::to_string(limit) + " bytes)");
}

std::optional<BridgeResponse> refusal_before_body(const BridgeContext& bridge, const BridgeRequest& request) {
  // Judges the declared length alone: a body exactly at the limit passes, and so does a request
  // that declares none.
  const bool declared_too_large = request.content_length && *request.content_length > request.route.body_limit;
  switch (request.route.input) {
    case RouteInput::query:
      if (declared_too_large) return body_too_large(request.route.body_limit);
      return std::nullopt;
    case RouteInput::json_body:
      // A wrong content type is reported ahead of an excessive length. The token waits until the
      // body is read, because it may stand in there.
      if (!is_json_content_type(request.content_type)) return text_refusal(415, kContentTypeRefusal);
      if (declared_too_large) return body_too_large(request.route.body_limit);
      return std::nullopt;
    case RouteInput::raw_upload: {
      auto query = ShadowUploadQuery::from_form(request.query);
      if (!query.ok()) return text_refusal(400, kQueryRefusal, query.error());
      if (declared_too_large) return body_too_large(request.route.body_limit);
      // The upload's token is in its query or header, so this is the one kind of route that can be
      // authorised before its body arrives; answer_bridge_request relies on that and does not
      // check again.
      if (!bridge_token_accepted(bridge.token, query->token, request.authorization)) return unauthorized();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

BridgeResponse work_response(const Result<nlohmann::json>& outcome) {
  if (outcome.ok()) return json_response(200, *outcome);
  // One code maps to 404 and the others to 400; the code itself is in the envelope either way.
  const unsigned status = outcome.error() == "pending_semantic_merge_not_found" ? 404 : 400;
  return json_response(status, bridge_failure(outcome.error()));
}

// Expects refusal_before_body to have let the request through. The body matters only to JSON
// routes.
BridgeAnswer answer_bridge_request(const BridgeContext& bridge, const BridgeRequest& request, std::string_view body) {
  switch (request.route.input) {
    case RouteInput::query:
      return answer_get(bridge, request);
    case RouteInput::json_body:
      return answer_json(bridge, request, body);
    case RouteInput::raw_upload:
      // Authorised before its body was read (refusal_before_body); the body is gone.
      return at_once(json_response(410, bridge_failure("live_guard_shadow_removed_v2")));
  }
  // Reached only if the input kind is none of the three values handled above.
  return at_once(empty_response(500));
}

}  // namespace kelvo
