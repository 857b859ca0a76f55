#include "host_bridge/ping.h"

#include "history/index/live_guard_debug_info.h"
#include "host_bridge/bridge_reply.h"
#include "settings/app_preferences.h"

namespace kelvo {

nlohmann::json ping_reply(const std::filesystem::path& data_root) {
  const AppPreferences prefs = app_preferences_load(data_root);
  const uint64_t exempt = history::live_guard_auto_exempt_bytes();
  nlohmann::json capabilities = {
      {"documentState", true},        {"liveGuardCheckpoint", false},  {"liveGuardShadowCheckpoint", false},
      {"localHistory", true},         {"officeLiveGuardShadowUpload", false}, {"pendingSemanticMerge", true},
      {"ping", true},                 {"restoreLocalVersion", true},  {"semanticMergeApplied", true},
  };
  nlohmann::json own = {
      {"protocolVersion", 1},
      {"liveGuardEnabled", false},
      {"liveGuardShadowEnabled", false},
      {"liveGuardAutoExemptBytes", exempt},
      {"liveGuardRealtimeMaxBytes", exempt},
      {"liveGuardWorkFolderMismatchStopBytes", kLiveGuardWorkFolderMismatchStopBytes},
      {"adobeAutorecoverEnabled", prefs.autorecover.enabled},
      {"capabilities", std::move(capabilities)},
  };
  return bridge_reply(true, nullptr, own);
}

}  // namespace kelvo
