#include "os/fonts/installed_font_index.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "base/unicode_forms.h"

namespace kelvo {

namespace {

struct RankedFace {
  InstalledFontFace face;
  int weight_distance = 0;
  int slanted = 0;
  int index = 0;
};

std::string fc_string(FcPattern* pattern, const char* object, int n) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(pattern, object, n, &value) != FcResultMatch || value == nullptr) return "";
  return reinterpret_cast<const char*>(value);
}

int fc_int(FcPattern* pattern, const char* object, int fallback) {
  int value = 0;
  if (FcPatternGetInteger(pattern, object, 0, &value) != FcResultMatch) return fallback;
  return value;
}

void insert_first(std::unordered_map<std::string, std::filesystem::path>& table, const std::string& name,
                  const std::filesystem::path& file) {
  if (name.empty()) return;
  table.try_emplace(to_unicode_lower(name), file);
}

}  // namespace

InstalledFontIndexes build_installed_font_indexes(const std::vector<InstalledFontFace>& faces) {
  InstalledFontIndexes indexes;
  for (const InstalledFontFace& face : faces) {
    if (face.file.empty()) continue;
    insert_first(indexes.by_postscript_name, face.postscript_name, face.file);
  }
  for (const InstalledFontFace& face : faces) {
    if (face.file.empty()) continue;
    for (const std::string& family : face.family_names) insert_first(indexes.by_family_name, family, face.file);
  }
  return indexes;
}

std::vector<InstalledFontFace> installed_font_faces() {
  std::vector<RankedFace> ranked;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return {};
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects =
      FcObjectSetBuild(FC_FAMILY, FC_POSTSCRIPT_NAME, FC_FILE, FC_INDEX, FC_WEIGHT, FC_SLANT, static_cast<char*>(nullptr));
  FcFontSet* set = (pattern && objects) ? FcFontList(config, pattern, objects) : nullptr;
  if (set != nullptr) {
    for (int i = 0; i < set->nfont; ++i) {
      FcPattern* font = set->fonts[i];
      RankedFace entry;
      entry.face.file = fc_string(font, FC_FILE, 0);
      entry.face.postscript_name = fc_string(font, FC_POSTSCRIPT_NAME, 0);
      for (int n = 0;; ++n) {
        std::string family = fc_string(font, FC_FAMILY, n);
        if (family.empty()) break;
        entry.face.family_names.push_back(std::move(family));
      }
      entry.weight_distance = std::abs(fc_int(font, FC_WEIGHT, FC_WEIGHT_REGULAR) - FC_WEIGHT_REGULAR);
      entry.slanted = fc_int(font, FC_SLANT, FC_SLANT_ROMAN) != FC_SLANT_ROMAN ? 1 : 0;
      entry.index = fc_int(font, FC_INDEX, 0);
      ranked.push_back(std::move(entry));
    }
    FcFontSetDestroy(set);
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  FcConfigDestroy(config);

  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedFace& a, const RankedFace& b) {
    return std::tie(a.weight_distance, a.slanted, a.face.file, a.index) <
           std::tie(b.weight_distance, b.slanted, b.face.file, b.index);
  });
  std::vector<InstalledFontFace> faces;
  faces.reserve(ranked.size());
  for (RankedFace& entry : ranked) faces.push_back(std::move(entry.face));
  return faces;
}

const InstalledFontIndexes& installed_font_indexes() {
  static const InstalledFontIndexes indexes = build_installed_font_indexes(installed_font_faces());
  return indexes;
}

std::filesystem::path installed_font_file(const std::string& name) {
  const InstalledFontIndexes& indexes = installed_font_indexes();
  const std::string key = to_unicode_lower(name);
  if (auto it = indexes.by_postscript_name.find(key); it != indexes.by_postscript_name.end()) return it->second;
  if (auto it = indexes.by_family_name.find(key); it != indexes.by_family_name.end()) return it->second;
  return {};
}

}  // namespace kelvo
