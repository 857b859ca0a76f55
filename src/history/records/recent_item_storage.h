// RecentItemStorage: where a version's content is stored. Carried by versions,
// recent-file items and version rows, in the form of the enclosing record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/record_kit/fields.h"

namespace kelvo::history {

struct RecentItemStorage {
  std::string type;                     // "local" or "cloud"
  std::optional<std::string> device_id;  // as the cloud history reports it
  std::optional<std::string> tier;       // "hot", "archive" or the service's tier

  bool operator==(const RecentItemStorage&) const = default;
};

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::RecentItemStorage> {
  using R = history::RecentItemStorage;
  static constexpr std::string_view name = "RecentItemStorage";
  static constexpr auto fields = std::tuple{
      field("type", &R::type).required().cut_to(64),
      field("deviceId", &R::device_id).when_present().cut_to(8192).blank_becomes_absent(),
      field("tier", &R::tier).when_present().cut_to(64).blank_becomes_absent(),
  };
};

}  // namespace kelvo::kit
