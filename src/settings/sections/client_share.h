// Preferences section of client share: the client responses already seen by the
// response watch. The client share feature owns these settings; it has no folder of
// its own yet, so the section lives with the preferences file. Its keys stand at the
// top level of the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/utf8.h"

namespace kelvo {

struct ClientSharePreferences {
  std::vector<std::string> seen_response_ids;
  bool response_watch_bootstrapped = false;

  bool operator==(const ClientSharePreferences&) const = default;
};

namespace preferences {

inline constexpr size_t kMaxSeenResponseIds = 1000;
inline constexpr size_t kMaxSeenResponseIdBytes = 256;

// Before every save: the seen ids keep their newest (last) 1000 entries, each cut to
// 256 bytes, so the list cannot grow the file past the loader's guard.
inline void bound_for_storage(ClientSharePreferences& c) {
  auto& ids = c.seen_response_ids;
  if (ids.size() > kMaxSeenResponseIds) ids.erase(ids.begin(), ids.end() - kMaxSeenResponseIds);
  for (auto& id : ids) id = truncate_utf8_to(id, kMaxSeenResponseIdBytes);
}

}  // namespace preferences

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<ClientSharePreferences> {
  using R = ClientSharePreferences;
  static constexpr std::string_view name = "ClientSharePreferences";
  static constexpr auto fields = std::tuple{
      field("clientShareSeenResponseIds", &R::seen_response_ids),
      field("clientShareResponseWatchBootstrapped", &R::response_watch_bootstrapped),
  };
};

}  // namespace kelvo::kit
