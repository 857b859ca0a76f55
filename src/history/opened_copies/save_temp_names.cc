/*
 * Recognises the "_kelvo_new" names of isolated siblings and works back from such a name to the
 * file it was made for. Both functions split the name with split_name and then examine the end of
 * the stem, so the extension never takes part in the marker test. They work on text alone and do
 * not look at the disk.
 */
#include "history/opened_copies/save_temp_names.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::history {
namespace {

constexpr std::string_view kMarker = "_kelvo_new";
constexpr std::string_view kNumberedMarker = "_kelvo_new_";

// Both views point into the text that was split, which must outlive them.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The stem and extension of a file name; none for "", "." and "..".
std::optional<NameParts> split_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return NameParts{name, std::nullopt};
  // A trailing dot gives an empty extension here, not a missing one.
  return NameParts{name.substr(0, dot), name.substr(dot + 1)};
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_save_temp_sibling_of(std::string_view saved, std::string_view candidate) {
  const std::string_view saved_name = last_component(saved);
  const std::string_view candidate_name = last_component(candidate);
  if (!is_valid_utf8(saved_name) || !is_valid_utf8(candidate_name)) return false;
  const auto a = split_name(saved_name);
  const auto b = split_name(candidate_name);
  if (!a || !b || a->stem.empty() || b->stem.empty()) return false;
  // Empty and missing extensions compare equal. This matters for "report.", whose sibling is named
  // "report_kelvo_new" without the dot.
  if (ascii_lower(a->extension.value_or("")) != ascii_lower(b->extension.value_or(""))) return false;
  if (!b->stem.starts_with(a->stem)) return false;
  const std::string_view rest = b->stem.substr(a->stem.size());
  if (rest == kMarker) return true;
  // For "plan.txt", "plan_kelvo_new_12.TXT" matches, while "plan_kelvo_new_v2.txt" and
  // "plan_kelvo_new_.txt" do not.
  return rest.starts_with(kNumberedMarker) && all_ascii_digits(rest.substr(kNumberedMarker.size()));
}

std::string source_path_for_kelvo_new_copy(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const size_t slash = slashed.rfind('/');
  const std::string_view whole(slashed);
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : whole.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  const auto parts = split_name(name);
  // Here and below, a name that is no sibling returns the path as given, with its backslashes
  // intact; only a derived path has "/" throughout.
  if (!parts || parts->stem.empty() || !is_valid_utf8(parts->stem)) return std::string(path);

  std::string_view base;
  if (parts->stem.ends_with(kMarker)) {
    if (parts->stem == kMarker) return std::string(path);
    base = parts->stem.substr(0, parts->stem.size() - kMarker.size());
  } else {
    // Searching from the end removes only the last marker: "a_kelvo_new_2_kelvo_new_3" gives
    // "a_kelvo_new_2".
    const size_t at = parts->stem.rfind(kNumberedMarker);
    if (at == std::string_view::npos || at == 0) return std::string(path);
    if (!all_ascii_digits(parts->stem.substr(at + kNumberedMarker.size()))) return std::string(path);
    base = parts->stem.substr(0, at);
  }
  std::string source(base);
  if (parts->extension && is_valid_utf8(*parts->extension)) source += "." + std::string(*parts->extension);
  if (folder.empty()) return source;
  return std::string(folder) + "/" + source;
}

}  // namespace kelvo::history
