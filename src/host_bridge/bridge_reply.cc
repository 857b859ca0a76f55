/*
 * Builds the bridge's answers: bridge_reply makes the envelope, json_response turns it into text,
 * and the other two make replies without JSON.
 */
#include "host_bridge/bridge_reply.h"

namespace kelvo {

nlohmann::json bridge_reply(bool ok, nlohmann::json error, const nlohmann::json& own_members) {
  nlohmann::json reply = nlohmann::json::object();
  reply["ok"] = ok;
  // Asked before the move below, which leaves the error value empty.
  const bool error_is_text = error.is_string();
  if (!ok && error_is_text) reply["errorCode"] = error;
  reply["error"] = std::move(error);
  if (own_members.is_object()) {
    for (auto it = own_members.begin(); it != own_members.end(); ++it) reply[it.key()] = it.value();
  }
  return reply;
}

nlohmann::json bridge_failure(std::string_view code) { return bridge_reply(false, std::string(code)); }

BridgeResponse json_response(unsigned status, const nlohmann::json& envelope) {
  // The replace handler substitutes invalid UTF-8, where the default one would throw in the middle
  // of a reply.
  return BridgeResponse{status, "application/json", envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

BridgeResponse text_refusal(unsigned status, std::string_view beginning, std::string_view detail) {
  std::string body(beginning);
  body += detail;
  return BridgeResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

BridgeResponse empty_response(unsigned status, bool close) { return BridgeResponse{status, "", "", close}; }

}  // namespace kelvo
