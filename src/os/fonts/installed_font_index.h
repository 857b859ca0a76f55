// The installed fonts by name: two look-up tables from a lower-cased PostScript name
// and from a lower-cased family name to the file that holds the face, built from
// fontconfig once per process on the first call and read-only afterwards (fonts
// installed later are seen at the next start).
//
// Order (which face wins a name held by several): the regular upright face of a family
// first, then the others by how far their weight is from regular, upright before
// slanted, then by file path and face index. A face with no file (held in memory) is
// in neither table. Lower case is Unicode's full lower-case mapping; nothing else is
// normalised.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvo {

struct InstalledFontIndexes {
  std::unordered_map<std::string, std::filesystem::path> by_postscript_name;
  std::unordered_map<std::string, std::filesystem::path> by_family_name;
};

// A face as the index sees it, in the order it is offered.
struct InstalledFontFace {
  std::string postscript_name;           // may be empty
  std::vector<std::string> family_names;  // every family name, in the database's order
  std::filesystem::path file;             // empty: held in memory only
};

// The installed fonts as one fontconfig configuration lists them: its faces, both
// tables, and that configuration kept for the family match. Read-only once loaded;
// thread-safe.
class InstalledFontDatabase {
 public:
  // fontconfig's configuration as it reads now (FONTCONFIG_FILE, the font folders);
  // an empty database when it cannot be loaded.
  static std::shared_ptr<const InstalledFontDatabase> load();
  // The process's, loaded on the first call (concurrent first callers wait for the
  // one load) and never refreshed.
  static const InstalledFontDatabase& process();

  ~InstalledFontDatabase();
  InstalledFontDatabase(const InstalledFontDatabase&) = delete;
  InstalledFontDatabase& operator=(const InstalledFontDatabase&) = delete;

  const std::vector<InstalledFontFace>& faces() const { return faces_; }
  const InstalledFontIndexes& indexes() const { return indexes_; }

  // The file of a document's font `name` (given trimmed): lower-cased, by PostScript
  // name, then by family name; else the configuration's best match for the family
  // `name` at regular weight, normal width and upright, taken only when one of that
  // face's family names equals `name` ignoring case (fontconfig always answers some
  // face). Empty when none gives a file.
  std::filesystem::path font_file(const std::string& name) const;

 private:
  InstalledFontDatabase() = default;
  std::filesystem::path family_match(const std::string& family) const;

  void* config_ = nullptr;  // FcConfig*, owned
  std::vector<InstalledFontFace> faces_;
  InstalledFontIndexes indexes_;
  mutable std::mutex match_mutex_;  // a leaf: held only for one match
};

// Both tables of InstalledFontDatabase::process(). Thread-safe; every call returns
// the same object.
const InstalledFontIndexes& installed_font_indexes();

// The tables of `faces` taken in order, the first face of a name winning.
InstalledFontIndexes build_installed_font_indexes(const std::vector<InstalledFontFace>& faces);

// The faces fontconfig lists, in the index's order (see above), its configuration
// read anew for the call.
std::vector<InstalledFontFace> installed_font_faces();

// A document's font name looked up as a reader does: lower-cased, by PostScript name,
// then by family name; empty when neither table holds it.
std::filesystem::path installed_font_file(const std::string& name);

}  // namespace kelvo
