// What the host bridge answers: the JSON reply envelope and the plain-text refusals of
// requests that do not decode.
//
// An envelope is compact JSON whose members stand in ascending byte order of their
// names: "ok"; "error" (null for a success, else the error value); "errorCode" only
// when "ok" is false and "error" is a text; then the route's own members, each
// replacing an earlier one of the same name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo {

// The envelope as a JSON object (nlohmann's object keeps its keys in byte order).
nlohmann::json bridge_reply(bool ok, nlohmann::json error, const nlohmann::json& own_members = nlohmann::json::object());

// A failure's envelope: {"error":code,"errorCode":code,"ok":false}.
nlohmann::json bridge_failure(std::string_view code);

// One reply of the bridge, before it is sent.
struct BridgeResponse {
  unsigned status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  bool close = false;  // the connection ends after this reply
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
};

// A JSON reply: `envelope` compact, with the content type "application/json".
BridgeResponse json_response(unsigned status, const nlohmann::json& envelope);

// A plain-text refusal ("text/plain; charset=utf-8") made of its fixed beginning and
// the decoder's description.
BridgeResponse text_refusal(unsigned status, std::string_view beginning, std::string_view detail = {});

// A reply without a body.
BridgeResponse empty_response(unsigned status, bool close = false);

// The fixed beginnings of the decoding refusals.
inline constexpr std::string_view kQueryRefusal = "Failed to deserialize query string: ";
inline constexpr std::string_view kContentTypeRefusal = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxRefusal = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonShapeRefusal = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kBodyRefusal = "Failed to buffer the request body: ";

}  // namespace kelvo
