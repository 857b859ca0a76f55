// The search and filter parameters of the timeline view: a text query (full-text
// words), note and tag flags, a time window, a period scope ("month:2025-03") and the
// page's offset and limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "base/record_kit/fields.h"
#include "base/result.h"

namespace kelvo::archive {

struct ArchiveCatalogQueryParams {
  std::string query;
  bool filter_has_note = false;
  bool filter_has_tags = false;
  std::optional<uint64_t> filter_date_from_ms;  // ms since the epoch; negative ones are refused
  std::optional<uint64_t> filter_date_to_ms;
  std::optional<std::string> period_scope;
  uint32_t offset = 0;
  uint32_t limit = 0;
};

// The parameters from the command argument "params": a JSON object whose keys are all
// optional (unknown ones ignored, a repeated one an error; the dates and the scope may
// be null), or a JSON array of the eight values in declaration order with trailing
// ones left out. The error is the reader's message.
Result<ArchiveCatalogQueryParams, std::string> archive_query_params_read(const nlohmann::json& value);

}  // namespace kelvo::archive

namespace kelvo::kit {

template <>
struct RecordSpec<archive::ArchiveCatalogQueryParams> {
  using R = archive::ArchiveCatalogQueryParams;
  static constexpr std::string_view name = "ArchiveCatalogQueryParams";
  static constexpr auto fields = std::tuple{
      field("query", &R::query),
      field("filterHasNote", &R::filter_has_note),
      field("filterHasTags", &R::filter_has_tags),
      field("filterDateFromMs", &R::filter_date_from_ms),
      field("filterDateToMs", &R::filter_date_to_ms),
      field("periodScope", &R::period_scope),
      field("offset", &R::offset),
      field("limit", &R::limit),
  };
};

}  // namespace kelvo::kit
