/*
 * Turns two Figma requests into hub calls and copies the answers into records. Each function
 * checks the size of its ids, posts through figma_hub_post_json, parses the body with
 * hub_json_value and then fills the record one member at a time. A missing or wrongly typed member
 * therefore leaves a default or fallback and does not fail the call. The two functions share no
 * state and can run in either order.
 */
#include "hub/figma_sessions.h"

#include <limits>

#include "base/url_encoding.h"
#include "cloud/cloud_errors.h"
#include "hub/hub_request.h"

namespace kelvo::hub {

namespace {

// An absent id and an empty one stay distinct: the first is sent as null, the second as "".
nlohmann::json text_or_null(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  return std::string(*text);
}

}  // namespace

Result<FigmaVersionComparison> figma_compare_versions(const AppState& state, std::string_view file_key,
                                                      std::optional<std::string_view> left_version_id,
                                                      std::optional<std::string_view> right_version_id,
                                                      std::optional<std::string_view> render_node_id) {
  const std::string key = cloud::trimmed(file_key);
  for (const auto& given : {left_version_id, right_version_id, render_node_id}) {
    // These three are measured as given because they are sent untrimmed, so surrounding blanks
    // count: 512 bytes pass, 513 do not.
    if (given && given->size() > kMaxFigmaIdBytes) return failure("invalid_input");
  }
  if (key.size() > kMaxFigmaIdBytes) return failure("invalid_input");
  // nlohmann::json keeps an object's keys sorted: the byte order the hub expects.
  nlohmann::json body = nlohmann::json::object();
  body["fileKey"] = key;
  body["leftVersionId"] = text_or_null(left_version_id);
  body["rightVersionId"] = text_or_null(right_version_id);
  body["renderNodeId"] = text_or_null(render_node_id);
  // The replace handler writes U+FFFD for invalid UTF-8 in an id; with the default strict handler
  // dump would throw.
  auto answer = figma_hub_post_json(state, "/api/desktop/figma/compare", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!answer.ok()) return std::move(answer).take_failure();
  auto value = hub_json_value(*answer);
  if (!value) return failure("figma_hub_unavailable");

  FigmaVersionComparison c;
  c.ok = hub_true_member(*value, "ok");
  if (auto v = hub_string_member(*value, "source")) c.source = *v;
  c.file_key = hub_string_member(*value, "fileKey").value_or("");
  c.file_name = hub_string_member(*value, "fileName").value_or("");
  c.left_version_id = hub_string_member(*value, "leftVersionId");
  c.right_version_id = hub_string_member(*value, "rightVersionId");
  // A body such as [] is valid JSON and gets this far; it skips the block and gives a comparison
  // whose ok is false.
  if (value->is_object()) {
    if (auto ops = value->find("semanticOps"); ops != value->end() && ops->is_array()) {
      if (auto read = figma_semantic_ops_read(*ops); read.ok()) c.semantic_ops = std::move(*read);
    }
    // A render that is null or not an object needs no test here, since hub_string_member gives
    // none for it.
    if (auto render = value->find("render"); render != value->end()) c.render_png_url = hub_string_member(*render, "pngUrl");
  }
  c.web_url = hub_string_member(*value, "webUrl");
  c.restore_hint = hub_string_member(*value, "restoreHint");
  return c;
}

Result<FigmaRestoreSession> figma_restore_session_create(const AppState& state, std::string_view cloud_version_id) {
  const std::string id = cloud::trimmed(cloud_version_id);
  if (id.empty()) return failure("cloudVersionId_required");
  if (id.size() > kMaxFigmaIdBytes) return failure("invalid_input");
  // The id is one path segment: unencoded, a "/" or "?" inside it would change the address called.
  auto answer = figma_hub_post_json(state, "/api/desktop/figma/archive/" + url_path_segment_encode(id), "{}");
  if (!answer.ok()) return std::move(answer).take_failure();
  auto value = hub_json_value(*answer);
  if (!value) return failure("figma_hub_unavailable");

  FigmaRestoreSession s;
  s.ok = hub_true_member(*value, "ok");
  s.restore_token = hub_string_member(*value, "restoreToken").value_or("");
  if (value->is_object()) {
    if (auto e = value->find("expiresInSec"); e != value->end()) {
      // Unsigned comes first because is_number_integer is true for unsigned values too, and one
      // above the int64_t range could come out negative there. So 600 is taken, while -5, 12.5 and
      // "600" leave the default.
      if (e->is_number_unsigned()) s.expires_in_sec = e->get<uint64_t>();
      else if (e->is_number_integer() && e->get<int64_t>() >= 0) s.expires_in_sec = static_cast<uint64_t>(e->get<int64_t>());
    }
  }
  s.file_key = hub_string_member(*value, "fileKey").value_or("");
  s.file_name = hub_string_member(*value, "fileName").value_or("");
  s.cloud_version_id = hub_string_member(*value, "cloudVersionId").value_or(id);
  return s;
}

}  // namespace kelvo::hub
