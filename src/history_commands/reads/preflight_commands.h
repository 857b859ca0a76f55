// What a stored version of a document needs before it is opened: the fonts its content
// uses, each with whether this machine has it installed, and the linked files recorded
// with the version, each with whether it is found beside the file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"
#include "core/argument_types.h"
#include "history/documents/file_key.h"

namespace kelvo::history_commands {

inline constexpr size_t kPreflightFontsMax = 120;
inline constexpr size_t kPreflightAssetsMax = 80;
// How much of a version is read for its font names (they come from the first 8 MiB),
// and of an InDesign package, whose ZIP directory lies at its end.
inline constexpr uint64_t kPreflightReadBytes = 8388608;
inline constexpr uint64_t kPreflightPackageReadBytes = 536870912;

// A cloud version id as the pages send it: trimmed, at most 8192 bytes, no control
// character ("invalid_input"); the empty text stands for none.
struct OptionalCloudIdRule {
  static Result<std::string> check(std::string_view text);
};
using OptionalCloudId = CheckedText<OptionalCloudIdRule>;

struct PreflightFont {
  std::string name;
  bool available = false;
};

struct PreflightAsset {
  std::string path;
  std::optional<bool> available;  // absent: not decided (no drive folder, a path that cannot be joined)
};

struct PreflightInfo {
  std::vector<PreflightFont> fonts;
  std::vector<PreflightAsset> linked_assets;
};

// The fonts and linked assets of the version `version_id` of the file. An image or
// camera-raw file (analysis::is_image_or_camera_raw_extension) answers two empty lists
// at once, before the lock and whether or not the version exists. Otherwise, under the
// I/O lock (the history index and drives.json made sure of), the version is found
// (archive::resolve_version_source_located, with the cloud id) and its bytes read
// (kPreflightReadBytes; an InDesign package, by its "idml" extension or a ZIP head that
// fills the first read, and a PDF or Illustrator file, whose fonts may lie anywhere, up
// to kPreflightPackageReadBytes). The fonts are the first 120
// of analysis::extract_document_font_names over those bytes, or, when none could be
// read, of the version record's fontsSnapshot; each is available when a face
// installed_font_faces lists now has it as a family or PostScript name, byte for byte.
// The assets are the first 80 of the record's linkedAssets (none without the file's
// history document): with the drive's folder (localMountPath, else systemMountPath),
// a path join_relative_checked accepts is available when anything is at the joined
// path; an absolute or ".." path, or no folder, leaves it undecided. Writes nothing.
// Errors: "invalid_input", "io_error", the ensures' codes, the resolution's
// ("version_not_found").
Result<PreflightInfo> get_preflight_info(AppState& state, DriveId drive_id, history::FileKey file_name,
                                         HistoryItemId version_id, std::optional<OptionalCloudId> cloud_version_id);

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::PreflightFont> {
  using R = history_commands::PreflightFont;
  static constexpr std::string_view name = "PreflightFont";
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("available", &R::available),
  };
};

template <>
struct RecordSpec<history_commands::PreflightAsset> {
  using R = history_commands::PreflightAsset;
  static constexpr std::string_view name = "PreflightAsset";
  static constexpr auto fields = std::tuple{
      field("path", &R::path),
      field("available", &R::available).when_present(),
  };
};

template <>
struct RecordSpec<history_commands::PreflightInfo> {
  using R = history_commands::PreflightInfo;
  static constexpr std::string_view name = "PreflightInfo";
  static constexpr auto fields = std::tuple{
      field("fonts", &R::fonts),
      field("linkedAssets", &R::linked_assets),
  };
};

}  // namespace kelvo::kit
