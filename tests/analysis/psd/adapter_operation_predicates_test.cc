// The shared rules on semantic operations: the live hint predicates and whether a
// Photoshop version's operations still lack the document analysis's hints.
#include "analysis/psd/adapter_operation_predicates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace kelvo::analysis::psd {
namespace {

using nlohmann::json;

// Without a source the key is left out altogether, which is a different input from an empty or
// null source.
json op(std::string_view kind, std::optional<std::string_view> source = std::nullopt) {
  json o = {{"opType", kind}};
  if (source) o["source"] = *source;
  return o;
}

// A live hint needs both a known hint kind and the live source. Each is trimmed and compared in
// any case.
TEST(AdapterHintPredicates, LiveHintsInAnyCase) {
  const json mixed = op(" Layer_Object_HINT ", "UXP_LIVE");
  EXPECT_TRUE(is_live_layer_object_hint(mixed));
  EXPECT_TRUE(is_adapter_hint_operation(mixed));
  // These kinds count as live adapter hints but not as layer hints, so the second predicate is the
  // narrower one.
  for (const char* kind : {"text_snippet_hint", "adapter_diff_hint", "font_face_hint", "linked_asset_hint"}) {
    EXPECT_TRUE(is_adapter_hint_operation(op(kind, "uxp_live"))) << kind;
    EXPECT_FALSE(is_live_layer_object_hint(op(kind, "uxp_live"))) << kind;
  }
  // The document hint is not among the accepted kinds, even from the live source.
  EXPECT_FALSE(is_adapter_hint_operation(op("layered_document_hint", "uxp_live")));
  EXPECT_FALSE(is_adapter_hint_operation(op("layer_object_hint", "psd_adapter")));
  EXPECT_FALSE(is_adapter_hint_operation(op("layer_object_hint")));
  // A source that is a number, or an operation that is a string or an array, answers false and
  // does not throw.
  EXPECT_FALSE(is_adapter_hint_operation(json{{"opType", "layer_object_hint"}, {"source", 3}}));
  EXPECT_FALSE(is_adapter_hint_operation(json("layer_object_hint")));
  EXPECT_FALSE(is_live_layer_object_hint(json::array()));
}

TEST(PsdNeedsAdapterHints, ByTheListsKinds) {
  using Ops = std::vector<json>;
  struct Case {
    const char* name;
    std::optional<Ops> ops;
    bool want;
  };
  // A kind without the hint ending, even an empty one, stands for a real change and settles the
  // answer as false. With hints alone the answer is true, unless there is a diff hint, or a layer
  // hint with no live one beside it. Live layer hints thus do not replace those of the analysis.
  const Case cases[] = {
      {"no operations", std::nullopt, true},
      {"an empty list", Ops{}, true},
      {"one text change among hints", Ops{op("layer_object_hint", "psd_adapter"), op("text_change")}, false},
      {"an empty kind", Ops{json::object()}, false},
      {"placeholder document hints", Ops{op("layered_document_hint", "tier_infer"), op(" LAYERED_document_hint ", "Tier_Infer")},
       true},
      {"the analysis's document hint alone", Ops{op("layered_document_hint", "psd_adapter")}, true},
      {"a diff hint alone", Ops{op("adapter_diff_hint", "psd_adapter")}, false},
      {"the analysis's layer hints", Ops{op("font_face_hint"), op("layer_object_hint", "psd_adapter")}, false},
      {"a sourceless layer hint beside a live one", Ops{op("layer_object_hint"), op("layer_object_hint", "uxp_live")},
       true},
      {"a sourceless layer hint alone", Ops{op("layer_object_hint")}, false},
      {"snippets without layer hints", Ops{op("text_snippet_hint", "uxp_live")}, true},
      {"a font hint in capitals", Ops{op(" FONT_FACE_HINT")}, true},
      {"a kind shorter than the ending", Ops{op("hint")}, false},
      {"a live layer hint in capitals", Ops{op("layer_object_hint"), op("Layer_Object_Hint", "UXP_LIVE")}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(psd_needs_adapter_hints("poster.psd", c.ops), c.want) << c.name;
  // The extension is matched in any case, and a name that is just "psd", without the dot, is not a
  // Photoshop file.
  EXPECT_TRUE(psd_needs_adapter_hints("POSTER.PSB", std::nullopt));
  EXPECT_FALSE(psd_needs_adapter_hints("notes.txt", std::nullopt));
  EXPECT_FALSE(psd_needs_adapter_hints("psd", std::vector<json>{}));
}

// Only the analysis's own document hint of the file's format tells that the content
// was read: one of another format, one without a format, or one another source gave
// leaves the version to be read again.
TEST(PsdHoldsDocumentAnalysis, OnlyTheAnalysisOfTheFilesFormat) {
  // Passing no adapter leaves out the format key. The source defaults to the analysis's own, so a
  // case names a source just when that is its point.
  const auto doc_hint = [](std::optional<std::string_view> adapter, std::string_view source = "psd_adapter") {
    json o = op("layered_document_hint", source);
    if (adapter) o["adapterType"] = *adapter;
    return o;
  };
  struct Case {
    const char* name;
    const char* file;
    std::vector<json> ops;
    bool want;
  };
  // The hint's format must equal the file's extension after trimming and in any case, and the hint
  // may stand anywhere in the list. For the .png the two agree, yet the answer is false because
  // the extension itself is not one the analysis reads.
  const std::vector<Case> cases = {
      {"the analysis of a psd", "a.psd", {doc_hint("psd")}, true},
      {"in any case, trimmed", "a.PSD", {op("text_snippet_hint", "psd_adapter"), doc_hint(" PSD ", " Psd_Adapter ")}, true},
      {"the analysis of a psb", "a.psb", {doc_hint("psb")}, true},
      {"a psb's analysis in a psd's history", "a.psd", {doc_hint("psb")}, false},
      {"no format", "a.psd", {doc_hint(std::nullopt)}, false},
      {"a format that is not a string", "a.psd", {json{{"opType", "layered_document_hint"}, {"source", "psd_adapter"},
                                                       {"adapterType", 1}}}, false},
      {"the live plugin's", "a.psd", {doc_hint("psd", "uxp_live")}, false},
      {"no document hint", "a.psd", {op("layer_object_hint", "psd_adapter")}, false},
      {"a file the analysis does not read", "a.png", {doc_hint("png")}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(psd_holds_document_analysis(c.file, &c.ops), c.want) << c.name;
  // No operations at all means the content was not read. The other predicate answers true for the
  // same state, since there the hints are still wanted.
  EXPECT_FALSE(psd_holds_document_analysis("a.psd", nullptr));
}

}  // namespace
}  // namespace kelvo::analysis::psd
