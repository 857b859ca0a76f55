#include "analysis/text_compare.h"

namespace kelvo::analysis {

std::optional<nlohmann::json> text_compare_result(std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}

std::optional<std::vector<nlohmann::json>> text_change_operations(std::string_view, std::string_view,
                                                                  std::string_view) {
  return std::nullopt;
}

}  // namespace kelvo::analysis
