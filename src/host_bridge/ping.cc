/*
 * Builds the ping reply as text, with two values filled in at run time: the AutoRecover
 * preference, cached against the preferences file's stamp, and the auto-exempt size, fetched for
 * each reply.
 */
#include "host_bridge/ping.h"

#include "history/index/live_guard_debug_info.h"
#include "settings/app_preferences.h"

namespace kelvo {

// The JSON is joined by hand, so a new key must be put at its sorted place and a new text value
// would need its own escaping.
std::string ping_reply_text(bool adobe_autorecover_enabled, uint64_t auto_exempt_bytes) {
  const std::string exempt = std::to_string(auto_exempt_bytes);
  std::string text;
  text.reserve(600);
  text += "{\"adobeAutorecoverEnabled\":";
  text += adobe_autorecover_enabled ? "true" : "false";
  text +=
      ",\"capabilities\":{\"documentState\":true,\"liveGuardCheckpoint\":false,\"liveGuardShadowCheckpoint\":false,"
      "\"localHistory\":true,\"officeLiveGuardShadowUpload\":false,\"pendingSemanticMerge\":true,\"ping\":true,"
      "\"restoreLocalVersion\":true,\"semanticMergeApplied\":true},\"error\":null,\"liveGuardAutoExemptBytes\":";
  text += exempt;
  text += ",\"liveGuardEnabled\":false,\"liveGuardRealtimeMaxBytes\":";
  text += exempt;
  text += ",\"liveGuardShadowEnabled\":false,\"liveGuardWorkFolderMismatchStopBytes\":";
  text += std::to_string(kLiveGuardWorkFolderMismatchStopBytes);
  text += ",\"ok\":true,\"protocolVersion\":1}";
  return text;
}

// The file path is built from the member, since the parameter has already been moved from; this
// needs data_root_ declared before preferences_file_.
PingAnswer::PingAnswer(std::filesystem::path data_root)
    : data_root_(std::move(data_root)), preferences_file_(data_root_ / kAppPreferencesRel) {}

std::string PingAnswer::body() const {
  std::optional<bool> autorecover = autorecover_.get(preferences_file_);
  if (!autorecover) {
    const FileStamp before = autorecover_.stamp_of(preferences_file_);
    autorecover = app_preferences_load(data_root_).autorecover.enabled;
    // Kept only if the stamp is the same before and after the load; otherwise a value read during
    // a change could be stored under the wrong stamp. The value read still serves this reply.
    if (autorecover_.stamp_of(preferences_file_) == before) autorecover_.put(preferences_file_, before, *autorecover);
  }
  return ping_reply_text(*autorecover, history::live_guard_auto_exempt_bytes());
}

}  // namespace kelvo
