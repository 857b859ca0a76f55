/*
 * Lists the installed faces through fontconfig, sorts them so that the plainest face comes first,
 * and fills two name tables in which the first face to claim a name keeps it. The sort therefore
 * decides every look-up, and the tables must be built from the sorted list. InstalledFontDatabase
 * keeps the faces, the tables and the fontconfig configuration together; font_file tries the
 * tables and then asks that configuration for a match. The free functions at the end use the
 * process-wide database and its tables alone.
 */
#include "os/fonts/installed_font_index.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "base/unicode_forms.h"

namespace kelvo {

namespace {

// A face with its sort keys, which are needed only while list_faces orders the faces and are
// dropped afterwards.
struct RankedFace {
  InstalledFontFace face;
  int weight_distance = 0;
  int slanted = 0;
  int index = 0;
};

// Copies the n-th value, since the pattern owns the string and frees it when destroyed. A missing
// value gives "", which the family loops below take as the end of the list.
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

// try_emplace leaves an existing entry alone, so the order of the calls decides which file a
// shared name gets.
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

namespace {

// The faces `config` lists, in the index's order.
std::vector<InstalledFontFace> list_faces(FcConfig* config) {
  std::vector<RankedFace> ranked;
  FcPattern* pattern = FcPatternCreate();
  // FcFontList returns only the properties named here; one left out would read as its fallback for
  // every face.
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
      // With regular at 80, a light face (50) is 30 away and a bold one (200) is 120 away, so
      // light ranks before bold. A face without an integer weight counts as regular.
      entry.weight_distance = std::abs(fc_int(font, FC_WEIGHT, FC_WEIGHT_REGULAR) - FC_WEIGHT_REGULAR);
      entry.slanted = fc_int(font, FC_SLANT, FC_SLANT_ROMAN) != FC_SLANT_ROMAN ? 1 : 0;
      entry.index = fc_int(font, FC_INDEX, 0);
      ranked.push_back(std::move(entry));
    }
    // The set owns its font patterns; the entries hold copies by now, so it can go.
    FcFontSetDestroy(set);
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);

  // The file path and face index settle ties between faces of equal weight distance and slant, so
  // the winner of a name doesn't hang on the order fontconfig lists them in.
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedFace& a, const RankedFace& b) {
    return std::tie(a.weight_distance, a.slanted, a.face.file, a.index) <
           std::tie(b.weight_distance, b.slanted, b.face.file, b.index);
  });
  std::vector<InstalledFontFace> faces;
  faces.reserve(ranked.size());
  for (RankedFace& entry : ranked) faces.push_back(std::move(entry.face));
  return faces;
}

}  // namespace

std::vector<InstalledFontFace> installed_font_faces() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return {};
  std::vector<InstalledFontFace> faces = list_faces(config);
  FcConfigDestroy(config);
  return faces;
}

std::shared_ptr<const InstalledFontDatabase> InstalledFontDatabase::load() {
  // The constructor is private, so std::make_shared couldn't reach it.
  std::shared_ptr<InstalledFontDatabase> database(new InstalledFontDatabase());
  FcConfig* config = FcInitLoadConfigAndFonts();
  // The database returned here has a null config_, which family_match and the destructor both
  // check for.
  if (config == nullptr) return database;
  database->config_ = config;
  database->faces_ = list_faces(config);
  database->indexes_ = build_installed_font_indexes(database->faces_);
  return database;
}

const InstalledFontDatabase& InstalledFontDatabase::process() {
  static const std::shared_ptr<const InstalledFontDatabase> database = load();
  return *database;
}

InstalledFontDatabase::~InstalledFontDatabase() {
  if (config_ != nullptr) FcConfigDestroy(static_cast<FcConfig*>(config_));
}

std::filesystem::path InstalledFontDatabase::font_file(const std::string& name) const {
  const std::string key = to_unicode_lower(name);
  if (auto it = indexes_.by_postscript_name.find(key); it != indexes_.by_postscript_name.end()) return it->second;
  if (auto it = indexes_.by_family_name.find(key); it != indexes_.by_family_name.end()) return it->second;
  // The name goes on as given, not as the lower-cased key; family_match does its own lower-casing
  // for the comparison.
  return family_match(name);
}

std::filesystem::path InstalledFontDatabase::family_match(const std::string& family) const {
  if (config_ == nullptr || family.empty()) return {};
  FcConfig* config = static_cast<FcConfig*>(config_);
  // Every match on this database shares one configuration, so matches run one at a time.
  const std::lock_guard lock(match_mutex_);
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return {};
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_WIDTH, FC_WIDTH_NORMAL);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  // FcFontMatch expects both substitutions to have been made, the configuration's rules first and
  // then the defaults for whatever is still unset. The request's own values must be in the pattern
  // before either.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  // The match is a pattern of its own, so the request can be freed before the match is looked at.
  FcPatternDestroy(pattern);
  if (match == nullptr) return {};
  std::filesystem::path file;
  // A request for a family that isn't installed still yields some other face. All the family names
  // of the match are compared, as the wanted one may be a later, localised name; with no equal
  // name the file stays empty.
  const std::string wanted = to_unicode_lower(family);
  for (int n = 0;; ++n) {
    const std::string name = fc_string(match, FC_FAMILY, n);
    if (name.empty()) break;
    if (to_unicode_lower(name) == wanted) {
      file = fc_string(match, FC_FILE, 0);
      break;
    }
  }
  FcPatternDestroy(match);
  return file;
}

const InstalledFontIndexes& installed_font_indexes() { return InstalledFontDatabase::process().indexes(); }

std::filesystem::path installed_font_file(const std::string& name) {
  const InstalledFontIndexes& indexes = installed_font_indexes();
  const std::string key = to_unicode_lower(name);
  if (auto it = indexes.by_postscript_name.find(key); it != indexes.by_postscript_name.end()) return it->second;
  if (auto it = indexes.by_family_name.find(key); it != indexes.by_family_name.end()) return it->second;
  return {};
}

}  // namespace kelvo
