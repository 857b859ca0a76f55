// What a semantic merge between two versions of a Photoshop document could take over:
// the text snippets, fonts and linked assets that differ, the source's layers the
// target lacks as candidates, and a Korean suggestion chosen by what was found.
#pragma once

#include <optional>

#include "analysis/psd/merge_hints_result.h"
#include "analysis/psd/psd_layer_analysis.h"

namespace kelvo::analysis::psd {

inline constexpr size_t kMergeHintCandidatesMax = 48;

// The hints of merging `source` into `target`: each difference list the wide
// string_list_difference (source's entries first), the source layers whose signature
// no target layer has (each signature once) as "source_only" candidates, text kind
// first, then coverage descending, then name, at most 48. None when either adapter
// type is empty.
std::optional<AdapterMergeHints> compare_adapter_hints(const PsdLayerAnalysis& source,
                                                       const PsdLayerAnalysis& target);

}  // namespace kelvo::analysis::psd
