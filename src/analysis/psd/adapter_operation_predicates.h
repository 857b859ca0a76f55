// Small shared rules on a version's semantic operations: which operations are adapter
// hints that the host plug-in reported live, and whether a Photoshop version's list
// still lacks the hints of the document analysis. Every field read ("opType",
// "source") is a JSON string trimmed of Unicode white space; anything else reads as
// the empty text. Kinds and sources are compared without regard to ASCII case.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kelvo::analysis::psd {

// A "layer_object_hint" from the "uxp_live" source.
bool is_live_layer_object_hint(const nlohmann::json& op);

// A layer-object, text-snippet, diff, font-face or linked-asset hint from the
// "uxp_live" source; any other source (none included) gives false.
bool is_adapter_hint_operation(const nlohmann::json& op);

// Whether the operations of a version of `file_name` still need the hints of the
// document analysis: false for a name whose extension is not psd or psb; true for no
// operations; false once any operation's kind does not end in "_hint"; true when all
// are placeholder document hints ("tier_infer"); false without any layer, snippet,
// font or asset hint or analysis document hint; false when the analysis's layer hints
// are there; with layer hints of another source, whether a live one is among them;
// otherwise true.
bool psd_needs_adapter_hints(std::string_view file_name,
                             const std::optional<std::vector<nlohmann::json>>& operations);
// The same, of the operations `operations` points to (null: none).
bool psd_needs_adapter_hints(std::string_view file_name, const std::vector<nlohmann::json>* operations);

// Whether the operations `operations` points to (null: none) hold the document hint of
// the analysis of `file_name`'s format ("layered_document_hint" from "psd_adapter", its
// "adapterType" the format psd_document_format gives), which every list of hints it
// computes from a document's bytes begins with: the analysis has read them, whatever it
// found there (a document it cannot read gives that hint alone). A hint of another
// format (a PSB analysis of a version now named .psd) or without a format is not one.
bool psd_holds_document_analysis(std::string_view file_name, const std::vector<nlohmann::json>* operations);

}  // namespace kelvo::analysis::psd
