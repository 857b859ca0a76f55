// Semantic modes, format hints and the text-comparison test, decided by file names.
#include "history/documents/semantic_mode.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/json.h"

#include "base/record_kit/record_io.h"

namespace kelvo::history {
namespace {

using nlohmann::json;

// Checks what a file's name alone decides: its semantic mode ("full", "adapter" or "none"), its
// format hint, and whether its text can be compared. Expected operations are built by op and hint,
// then compared as whole JSON values with what the functions return. Table checks cover the name
// functions first; later tests run version_infer_semantic_mode, which edits a version in place,
// and look at its mode, operations and change summary together. The last test covers text
// comparison, which follows its own list of extensions rather than the mode.
json op(std::string_view type) { return json{{"opType", type}, {"schema", 1}, {"source", "tier_infer"}}; }
// Extends op with a format, so an expected hint differs from a plain operation only in its opType
// and that one key. JSON objects compare by content, so adding format last does not affect
// equality.
json hint(std::string_view format) {
  json h = op("structured_data_hint");
  h["format"] = format;
  return h;
}

// The format table as the product defines it: format name and its extensions.
const std::pair<std::string, std::vector<std::string>> kFormatTable[] = {
    {"astro", {"astro"}}, {"bicep", {"bicep"}}, {"cmake", {"cmake"}}, {"css", {"css"}}, {"cue", {"cue"}},
    {"dart", {"dart"}}, {"docx", {"docx"}}, {"edn", {"edn"}}, {"ejs", {"ejs"}}, {"elm", {"elm"}},
    {"erb", {"erb"}}, {"fcpxml", {"fcpxml"}}, {"fish", {"fish"}}, {"gradle", {"gradle"}}, {"haml", {"haml"}},
    {"ini", {"ini"}}, {"less", {"less"}}, {"liquid", {"liquid"}}, {"lua", {"lua"}}, {"mdx", {"mdx"}},
    {"mjml", {"mjml"}}, {"nim", {"nim"}}, {"nix", {"nix"}}, {"nomad", {"nomad"}}, {"pptx", {"pptx"}},
    {"properties", {"properties"}}, {"prproj", {"prproj"}}, {"pug", {"pug"}}, {"r", {"r"}},
    {"rego", {"rego"}}, {"rst", {"rst"}}, {"sass", {"sass"}}, {"scss", {"scss"}}, {"slim", {"slim"}},
    {"svelte", {"svelte"}}, {"thrift", {"thrift"}}, {"toml", {"toml"}}, {"vb", {"vb"}}, {"vim", {"vim"}},
    {"vue", {"vue"}}, {"wat", {"wat"}}, {"xaml", {"xaml"}}, {"xlsx", {"xlsx"}}, {"xml", {"xml"}},
    {"zig", {"zig"}},
    {"asciidoc", {"adoc"}}, {"batch", {"bat", "cmd"}}, {"bibtex", {"bib"}}, {"clojure", {"clj"}},
    {"clojurescript", {"cljs"}}, {"coffeescript", {"coffee", "litcoffee"}}, {"csharp", {"cs", "csx"}},
    {"elixir", {"ex", "exs"}}, {"elvish", {"elv"}}, {"erlang", {"erl", "hrl"}}, {"fsharp", {"fs", "fsx"}},
    {"gdscript", {"gd"}}, {"godot_resource", {"tres", "tscn"}}, {"graphql", {"gql", "graphql"}},
    {"handlebars", {"hbs"}}, {"haskell", {"hs"}}, {"hcl", {"tf", "hcl", "tfvars"}}, {"html", {"htm", "html"}},
    {"idris", {"idr"}}, {"javascript", {"js", "cjs", "jsx", "mjs"}}, {"jinja", {"j2", "jinja"}},
    {"json", {"json", "jsonc"}}, {"json_lines", {"jsonl", "ndjson"}}, {"julia", {"jl"}}, {"latex", {"tex"}},
    {"makefile", {"mk"}}, {"markdown", {"md"}}, {"nushell", {"nu"}}, {"ocaml", {"ml", "mli"}},
    {"perl", {"pl", "pm"}}, {"postcss", {"pcss"}}, {"powershell", {"ps1"}}, {"protobuf", {"proto"}},
    {"purescript", {"purs"}}, {"razor", {"cshtml"}}, {"scala", {"sc", "scala"}}, {"stylus", {"styl"}},
    {"systemverilog", {"sv"}}, {"text", {"txt"}}, {"typescript", {"ts", "cts", "mts", "tsx"}},
    {"verilog", {"v"}}, {"vhdl", {"vhd", "vhdl"}}, {"yaml", {"yml", "yaml"}},
};

// Walks the whole table, so a format added to the product needs a row here and new totals below.
TEST(FormatTable, EveryExtensionIsFullModeWithItsFormatHint) {
  std::set<std::string> extensions;
  for (const auto& [format, exts] : kFormatTable) {
    for (const auto& ext : exts) {
      extensions.insert(ext);
      std::string upper = ext;
      // The cast matters because std::toupper is undefined for a negative char value.
      for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      // Two spellings per extension: one behind a directory, one in upper case. For "yml" these
      // are "dir/file.yml" and "X.YML", and both must give yaml.
      for (const std::string& name : {"dir/file." + ext, "X." + upper}) {
        EXPECT_EQ(semantic_mode_for_file(name), "full") << name;
        EXPECT_EQ(format_for_file(name), std::optional<std::string_view>(format)) << name;
        // With no existing operations, the result is a file_snapshot followed by the hint, in that
        // order.
        EXPECT_EQ(format_hint_for_file(name, std::nullopt), (std::vector<json>{op("file_snapshot"), hint(format)}))
            << name;
      }
    }
  }
  EXPECT_EQ(std::size(kFormatTable), 88u);
  // The rows list 113 extensions in total and the set drops repeats, so an extension entered under
  // two formats would make this count fall short.
  EXPECT_EQ(extensions.size(), 113u);
}

// Only the text after the last dot of the last path part counts: "a.psd.bak" is judged by "bak". A
// leading dot starts no extension, so ".env" is "none" while "prod.env" is "full". A backslash
// separates folders too, which is why the dot in "dir.md\file" is ignored.
TEST(SemanticModeForFile, DecidesByTheLastExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"Notes.MD", "full"}, {"photo.psd", "adapter"}, {"Big.PSB", "adapter"}, {"a.psd.bak", "none"},
      {".gitignore", "none"}, {"project.gitignore", "full"}, {"main.c", "full"}, {"x.plist", "full"},
      {"run.bash", "full"}, {".env", "none"}, {"prod.env", "full"}, {"README", "none"}, {"notes.", "none"},
      {"notes.markdown", "none"}, {"logo.ai", "none"}, {"..", "none"}, {"dir.md\\file", "none"},
      {"dir\\file.md", "full"}, {"a.\xFF", "none"}, {"", "none"},
  };
  for (const auto& [name, mode] : cases) EXPECT_EQ(semantic_mode_for_file(name), mode) << name;
  // Full mode does not imply a format: a .py file is "full", yet gets no structured-data hint.
  EXPECT_EQ(format_for_file("script.py"), std::nullopt);
}

// A hint already present is not repeated, but an entry with the right opType and no format, or a
// bare string of that name, does not count as one. An empty list is treated like an absent one and
// gains the file_snapshot; a list with entries gets only the hint, at its end.
TEST(FormatHintForFile, AddsTheHintOnceAfterExistingOperations) {
  const json other = {{"opType", "text_change"}, {"label", "제목 수정"}};
  struct Case {
    std::string name;
    std::optional<std::vector<json>> existing;
    std::vector<json> want;
  };
  const Case cases[] = {
      {"data.jsonc", std::vector<json>{hint("json")}, {hint("json")}},
      {"data.yml", std::vector<json>{other}, {other, hint("yaml")}},
      {"data.yml", std::vector<json>{}, {op("file_snapshot"), hint("yaml")}},
      {"data.yml", std::vector<json>{json{{"opType", "structured_data_hint"}}}, {json{{"opType", "structured_data_hint"}}, hint("yaml")}},
      {"data.yml", std::vector<json>{"structured_data_hint"}, {"structured_data_hint", hint("yaml")}},
      {"script.py", std::nullopt, {op("file_snapshot")}},
      {"photo.png", std::vector<json>{other}, {other}},
  };
  for (const auto& c : cases) EXPECT_EQ(format_hint_for_file(c.name, c.existing), c.want) << c.name;
}

// The summary starts as "old summary" so that a run which left it untouched would fail the summary
// checks.
LocalHistoryVersion version_with(std::optional<std::string> mode, std::optional<std::vector<json>> ops) {
  LocalHistoryVersion v;
  v.id = "ev_1";
  v.semantic_mode = std::move(mode);
  v.semantic_operations = std::move(ops);
  v.change_summary = "old summary";
  return v;
}

// The extension overrides a stored mode when it implies one: "notes.md" goes from "adapter" to
// "full". For "photo.png" a stored "adapter" stays, while a missing or empty mode becomes "none".
// Entries that are not objects, such as the 1, are dropped. The summary becomes the operation's
// label, or is cleared when no operation has one.
TEST(VersionInferSemanticMode, SetsModeOperationsAndSummary) {
  const json labelled = {{"opType", "layer_change"}, {"label", "레이어 추가"}};
  struct Case {
    std::string name;
    LocalHistoryVersion in;
    std::optional<std::string> mode;
    std::optional<std::vector<json>> ops;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {"script.py", version_with(std::nullopt, std::nullopt), "full", std::vector<json>{op("file_snapshot")}, std::nullopt},
      {"Notes.MD", version_with("none", std::nullopt), "full", std::vector<json>{op("file_snapshot"), hint("markdown")}, std::nullopt},
      {"photo.psd", version_with(std::nullopt, std::nullopt), "adapter", std::vector<json>{op("layered_document_hint")}, std::nullopt},
      {"photo.psd", version_with(std::nullopt, std::vector<json>{}), "adapter", std::nullopt, std::nullopt},
      {"photo.psd", version_with("full", std::vector<json>{labelled}), "adapter", std::vector<json>{labelled}, "레이어 추가"},
      {"photo.png", version_with("adapter", std::nullopt), "adapter", std::nullopt, std::nullopt},
      {"photo.png", version_with(std::nullopt, std::nullopt), "none", std::nullopt, std::nullopt},
      {"photo.png", version_with("", std::vector<json>{1, labelled}), "none", std::vector<json>{labelled}, "레이어 추가"},
      {"notes.md", version_with("adapter", std::nullopt), "full", std::vector<json>{op("file_snapshot"), hint("markdown")}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Works on a copy, since the cases are const and the call changes its argument.
    LocalHistoryVersion v = c.in;
    version_infer_semantic_mode(c.name, v);
    EXPECT_EQ(v.semantic_mode, c.mode) << c.name;
    EXPECT_EQ(v.semantic_operations, c.ops) << c.name;
    EXPECT_EQ(v.change_summary, c.summary) << c.name;
  }
}

// Inference can meet versions it has already processed, so repeating it must not pile up hints or
// change the mode.
TEST(VersionInferSemanticMode, ASecondRunChangesNothingButTheEmptyAdapterList) {
  for (const std::string name : {"data.yml", "script.py", "photo.png", "scene.tscn"}) {
    LocalHistoryVersion v = version_with(std::nullopt, std::nullopt);
    version_infer_semantic_mode(name, v);
    const LocalHistoryVersion first = v;
    version_infer_semantic_mode(name, v);
    EXPECT_EQ(v, first) << name;
  }
  // The exception: for a .psd, an empty list is first reset to no list, and the second run then
  // sees no list and adds the layered_document_hint. The result therefore depends on how often it
  // ran.
  LocalHistoryVersion psd = version_with(std::nullopt, std::vector<json>{});
  version_infer_semantic_mode("photo.psd", psd);
  EXPECT_EQ(psd.semantic_operations, std::nullopt);
  version_infer_semantic_mode("photo.psd", psd);
  EXPECT_EQ(psd.semantic_operations, (std::vector<json>{op("layered_document_hint")}));
}

// Pins the serialized text, which the JSON comparisons elsewhere cannot do because they ignore key
// order. "format" must come before "opType" even though it is set later.
TEST(VersionInferSemanticMode, WrittenHintsHaveTheirKeysInByteOrder) {
  LocalHistoryVersion v = version_with(std::nullopt, std::nullopt);
  version_infer_semantic_mode("main.tf", v);
  const std::string written = kit::to_json_compact(v);
  // The pattern includes both square brackets, so it also proves that the list holds exactly these
  // two operations, while the version's other fields stay free to change.
  EXPECT_NE(written.find(R"("semanticOperations":[{"opType":"file_snapshot","schema":1,"source":"tier_infer"},)"
                         R"({"format":"hcl","opType":"structured_data_hint","schema":1,"source":"tier_infer"}])"),
            std::string::npos)
      << written;
}

// Full mode is not enough here: "main.c" and "x.toml" are "full" but not comparable, whereas
// Office documents are. Case is ignored in file names, and ".md" has no extension to match.
TEST(IsTextComparableFile, AcceptsOfficeDocumentsAndTextExtensions) {
  const std::pair<std::string, bool> cases[] = {
      {"report.docx", true}, {"sheet.XLSX", true}, {"deck.pptx", true}, {"a.md", true}, {"b.jsonc", true},
      {"c.swift", true}, {"d.JAVA", true}, {"notes.markdown", false}, {"photo.psd", false}, {"README", false},
      {"main.c", false}, {"x.toml", false}, {".md", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_text_comparable_file(name), want) << name;
  EXPECT_FALSE(is_text_file_extension(""));
  // The extension check itself is case-sensitive, unlike the file-name check above, so a direct
  // caller must pass lower case.
  EXPECT_FALSE(is_text_file_extension("MD"));
}

}  // namespace
}  // namespace kelvo::history
