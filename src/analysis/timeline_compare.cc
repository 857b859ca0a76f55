#include "analysis/timeline_compare.h"

#include "analysis/file_extension.h"

namespace kelvo::analysis {

bool is_timeline_compare_file(std::string_view file_name) {
  auto ext = file_name_extension(file_name);
  return ext && (*ext == "prproj" || *ext == "fcpxml");
}

std::optional<nlohmann::json> timeline_compare_result(std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}

std::optional<std::vector<nlohmann::json>> timeline_change_operations(std::string_view, std::string_view,
                                                                      std::string_view) {
  return std::nullopt;
}

}  // namespace kelvo::analysis
