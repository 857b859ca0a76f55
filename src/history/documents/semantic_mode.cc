/*
 * Derives a version's semantic mode, operation list and change summary from the tracked file's
 * name. The extension is looked up in two constant tables, which settle the mode and, for some
 * full-mode files, a format. semantic_inference_for_file turns that into a bounded default list
 * with its summary, and version_apply_semantic_inference merges the result into one version.
 * Splitting the two lets one inference serve many versions of the same file.
 */
#include "history/documents/semantic_mode.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json.h"

#include "history/versions/adapter_hint_summary.h"

namespace kelvo::history {
namespace {

// One extension and the format it names. Several rows may name the same format, but an extension
// should stand once, since the lookup takes the first match.
struct FormatRow {
  std::string_view extension;
  std::string_view format;
};

// Extension to format name: 113 extensions naming 88 formats.
constexpr std::array<FormatRow, 113> kFormats = {{
    {"astro", "astro"}, {"bicep", "bicep"}, {"cmake", "cmake"}, {"css", "css"},
    {"cue", "cue"}, {"dart", "dart"}, {"docx", "docx"}, {"edn", "edn"},
    {"ejs", "ejs"}, {"elm", "elm"}, {"erb", "erb"}, {"fcpxml", "fcpxml"},
    {"fish", "fish"}, {"gradle", "gradle"}, {"haml", "haml"}, {"ini", "ini"},
    {"less", "less"}, {"liquid", "liquid"}, {"lua", "lua"}, {"mdx", "mdx"},
    {"mjml", "mjml"}, {"nim", "nim"}, {"nix", "nix"}, {"nomad", "nomad"},
    {"pptx", "pptx"}, {"properties", "properties"}, {"prproj", "prproj"}, {"pug", "pug"},
    {"r", "r"}, {"rego", "rego"}, {"rst", "rst"}, {"sass", "sass"},
    {"scss", "scss"}, {"slim", "slim"}, {"svelte", "svelte"}, {"thrift", "thrift"},
    {"toml", "toml"}, {"vb", "vb"}, {"vim", "vim"}, {"vue", "vue"},
    {"wat", "wat"}, {"xaml", "xaml"}, {"xlsx", "xlsx"}, {"xml", "xml"},
    {"zig", "zig"},
    {"adoc", "asciidoc"},
    {"bat", "batch"}, {"cmd", "batch"},
    {"bib", "bibtex"},
    {"clj", "clojure"},
    {"cljs", "clojurescript"},
    {"coffee", "coffeescript"}, {"litcoffee", "coffeescript"},
    {"cs", "csharp"}, {"csx", "csharp"},
    {"ex", "elixir"}, {"exs", "elixir"},
    {"elv", "elvish"},
    {"erl", "erlang"}, {"hrl", "erlang"},
    {"fs", "fsharp"}, {"fsx", "fsharp"},
    {"gd", "gdscript"},
    {"tres", "godot_resource"}, {"tscn", "godot_resource"},
    {"gql", "graphql"}, {"graphql", "graphql"},
    {"hbs", "handlebars"},
    {"hs", "haskell"},
    {"tf", "hcl"}, {"hcl", "hcl"}, {"tfvars", "hcl"},
    {"htm", "html"}, {"html", "html"},
    {"idr", "idris"},
    {"js", "javascript"}, {"cjs", "javascript"}, {"jsx", "javascript"}, {"mjs", "javascript"},
    {"j2", "jinja"}, {"jinja", "jinja"},
    {"json", "json"}, {"jsonc", "json"},
    {"jsonl", "json_lines"}, {"ndjson", "json_lines"},
    {"jl", "julia"},
    {"tex", "latex"},
    {"mk", "makefile"},
    {"md", "markdown"},
    {"nu", "nushell"},
    {"ml", "ocaml"}, {"mli", "ocaml"},
    {"pl", "perl"}, {"pm", "perl"},
    {"pcss", "postcss"},
    {"ps1", "powershell"},
    {"proto", "protobuf"},
    {"purs", "purescript"},
    {"cshtml", "razor"},
    {"sc", "scala"}, {"scala", "scala"},
    {"styl", "stylus"},
    {"sv", "systemverilog"},
    {"txt", "text"},
    {"ts", "typescript"}, {"cts", "typescript"}, {"mts", "typescript"}, {"tsx", "typescript"},
    {"v", "verilog"},
    {"vhd", "vhdl"}, {"vhdl", "vhdl"},
    {"yml", "yaml"}, {"yaml", "yaml"},
}};

// Full mode without a format hint.
constexpr std::array<std::string_view, 26> kFullWithoutFormat = {
    "c",   "h",   "m",   "cc",  "go",   "kt",   "mm",   "py",    "rb",    "rs",   "sh",   "cpp",       "csv",
    "env", "hpp", "kts", "log", "php",  "sql",  "tsv",  "zsh",   "bash",  "java", "plist", "swift", "gitignore",
};

// Compares exactly, as the format lookup does, so the table entries must be spelled the way
// file_name_extension returns extensions.
template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<std::string_view> format_of_extension(std::string_view extension) {
  for (const auto& row : kFormats) {
    if (row.extension == extension) return row.format;
  }
  return std::nullopt;
}

nlohmann::json tier_operation(std::string_view op_type) {
  return nlohmann::json{{"opType", op_type}, {"schema", 1}, {"source", "tier_infer"}};
}

// A hint for another format does not count, so a list may end up with two hints. Entries that are
// no objects are passed over before find is used on them, and an opType that is no string simply
// compares unequal.
bool holds_format_hint(const std::vector<nlohmann::json>& list, const nlohmann::json& format) {
  return std::any_of(list.begin(), list.end(), [&](const nlohmann::json& op) {
    if (!op.is_object()) return false;
    const auto kind = op.find("opType");
    const auto value = op.find("format");
    return kind != op.end() && value != op.end() && *kind == "structured_data_hint" && *value == format;
  });
}

}  // namespace

std::string_view semantic_mode_for_file(std::string_view file_name) {
  const auto extension = file_name_extension(file_name);
  if (!extension || extension->empty()) return "none";
  if (*extension == "psd" || *extension == "psb") return "adapter";
  // An extension from the second table gives full mode without a format: "main.rs" is "full", yet
  // format_for_file returns none for it.
  if (format_of_extension(*extension) || contains(kFullWithoutFormat, *extension)) return "full";
  return "none";
}

std::optional<std::string_view> format_for_file(std::string_view file_name) {
  const auto extension = file_name_extension(file_name);
  if (!extension || extension->empty()) return std::nullopt;
  return format_of_extension(*extension);
}

namespace {

// For "notes.md" without a list this gives a file_snapshot operation followed by a hint with
// format "markdown". For "main.rs" it gives the snapshot alone. A list that already has entries
// gets no snapshot added, and applying the function again to its own result adds nothing.
std::vector<nlohmann::json> with_format_hint(std::optional<std::string_view> format,
                                             std::optional<std::vector<nlohmann::json>> existing) {
  std::vector<nlohmann::json> list;
  if (existing && !existing->empty()) {
    list = std::move(*existing);
  } else {
    list.push_back(tier_operation("file_snapshot"));
  }
  if (!format) return list;
  nlohmann::json hint = tier_operation("structured_data_hint");
  hint["format"] = *format;
  // The hint is built before the check because the comparison needs its format as a JSON value.
  if (!holds_format_hint(list, hint["format"])) list.push_back(std::move(hint));
  return list;
}

}  // namespace

std::vector<nlohmann::json> format_hint_for_file(std::string_view file_name,
                                                 std::optional<std::vector<nlohmann::json>> existing) {
  return with_format_hint(format_for_file(file_name), std::move(existing));
}

// In mode "none" no default list is built. "adapter" gets a single layered_document_hint and no
// format.
SemanticInference semantic_inference_for_file(std::string_view file_name) {
  SemanticInference out;
  out.mode = semantic_mode_for_file(file_name);
  std::optional<SemanticOperations> operations;
  if (out.mode == "full") {
    out.format = format_for_file(file_name);
    operations = with_format_hint(out.format, std::nullopt);
  } else if (out.mode == "adapter") {
    operations = SemanticOperations{tier_operation("layered_document_hint")};
  }
  // Bounded before the summary is taken, so that the summary describes the list as versions will
  // hold it.
  bound_semantic_operations(operations);
  out.default_summary = adapter_hint_summary_lines(operations, 3);
  // Put in a fresh box, which the versions' copies then share.
  out.default_operations = std::move(operations);
  return out;
}

// Works in two stages: the mode decides whether the version takes the file's default list, then
// either the default is copied in with its ready summary, or the version's own list is bounded and
// summarised anew. The summary stored before is replaced in both cases, so it cannot drift from
// the list.
void version_apply_semantic_inference(const SemanticInference& inference, LocalHistoryVersion& version) {
  const std::string_view mode = inference.mode;
  // A version that gets the file's default list gets its bounded form and summary.
  bool takes_default = false;
  if (mode == "full") {
    version.semantic_mode = std::string(mode);
    // An empty list counts as no list here and is replaced by the default. std::as_const selects
    // the box's const access, as this is only a look.
    if (version.semantic_operations && !std::as_const(version.semantic_operations)->empty()) {
      version.semantic_operations = with_format_hint(inference.format, std::move(version.semantic_operations));
    } else {
      takes_default = true;
    }
  } else if (mode == "adapter") {
    version.semantic_mode = std::string(mode);
    // Unlike full mode, only an absent list takes the default; one that is present but empty goes
    // on to the bounding below.
    takes_default = !version.semantic_operations;
  } else if (!version.semantic_mode || version.semantic_mode->empty()) {
    version.semantic_mode = std::string(mode);
  }
  if (takes_default) {
    version.semantic_operations = inference.default_operations;
    version.change_summary = inference.default_summary;
    // The default was bounded and summarised when the inference was made, so the steps below would
    // only repeat that work.
    return;
  }
  bound_semantic_operations(version.semantic_operations);
  // Bounding can leave no list, and a summary of the dropped operations must not outlive them.
  if (!version.semantic_operations) {
    version.change_summary.reset();
    return;
  }
  // A list found to give no summary remembers it while shared unchanged: the records a
  // load copies from kept ones are not walked again for it.
  std::optional<std::string> summary;
  (void)std::as_const(version.semantic_operations)
      .held_meets(kit::HeldFact::without_summary_labels, [&](const SemanticOperations& operations) {
        summary = adapter_hint_summary_of(operations, 3);
        return !summary;
      });
  // Still empty when the list has no summary, so this also clears a summary stored earlier.
  version.change_summary = std::move(summary);
}

// Works the inference out anew on each call. For many versions of one file, make it once and call
// version_apply_semantic_inference for each.
void version_infer_semantic_mode(std::string_view file_name, LocalHistoryVersion& version) {
  version_apply_semantic_inference(semantic_inference_for_file(file_name), version);
}

}  // namespace kelvo::history
