#include "history/records/history_command_records.h"

#include "base/record_kit/record_io.h"

namespace kelvo::history {
namespace {

// The kit also reads a record from an array of its values; references are objects only.
template <class T>
Result<std::vector<T>, std::string> read_object_seq(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!element.is_object()) {
        return failure("invalid type: expected struct " + std::string(kit::RecordSpec<T>::name));
      }
    }
  }
  return kit::read_json_value<std::vector<T>>(value);
}

}  // namespace

Result<std::vector<RecentEventRef>, std::string> recent_event_ref_read_seq(const nlohmann::json& value) {
  return read_object_seq<RecentEventRef>(value);
}

Result<std::vector<LocalHistorySummaryRef>, std::string> local_history_summary_ref_read_seq(
    const nlohmann::json& value) {
  return read_object_seq<LocalHistorySummaryRef>(value);
}

}  // namespace kelvo::history
