// The stored files of one version in the history tree, and reading a stored relative
// path back into its folder segments.
//
// A version's files lie beside its file's history document, in the folder
// local_history_dir_rel_path names (document_paths.h); each is named by the version
// segment (the ASCII segment of the version id as it is stored) and a suffix. Paths
// are relative to the data root, use "/", and touch no file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo::history {

inline constexpr std::string_view kManifestSuffix = ".manifest.json";

// "History/local/<drive segment>/<file segment>/<version segment>.bin": the version's
// full snapshot.
std::string version_snapshot_rel_path(std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id);

// The same folder and version segment with ".manifest.json": the version's delta
// manifest.
std::string version_manifest_rel_path(std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id);

// The same with ".thumb.png" (".thumb.comp.png" when the file name's extension is
// "psd" or "psb" in any case): the version's thumbnail.
std::string version_thumb_rel_path(std::string_view drive_id, std::string_view file_name,
                                   std::string_view version_id);

// The same with ".thumb.hq.png" (".thumb.comp.hq.png" for psd and psb): the version's
// high-quality thumbnail.
std::string version_thumb_hq_rel_path(std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id);
// What follows the version id's segment in that path: ".thumb.hq.png", or
// ".thumb.comp.hq.png" for psd and psb.
std::string_view version_thumb_hq_suffix(std::string_view file_name);

// The four stored files of one version, named as the four functions above name them.
struct VersionFileRelPaths {
  std::string snapshot;
  std::string manifest;
  std::string thumb;
  std::string thumb_hq;
};

// The same paths for many versions of one file: its folder and kind are derived once.
class VersionFileRelPathMaker {
 public:
  VersionFileRelPathMaker(std::string_view drive_id, std::string_view file_name);
  VersionFileRelPaths of(std::string_view version_id) const;

  // The version segment of `version_id`: the name of its files in the folder without
  // their suffix.
  std::string segment_of(std::string_view version_id) const;
  // Which of the four files a plain `name` in the folder would be, by its suffix: the
  // version segment it belongs to and whether it is content (snapshot or manifest) or a
  // thumbnail; none when it ends in none of the four suffixes.
  struct NamedFile {
    std::string_view segment;
    bool content = false;
  };
  std::optional<NamedFile> file_named(std::string_view name) const;

 private:
  std::string folder_;  // "History/local/<drive segment>/<file segment>/"
  bool psd_ = false;
};

// True when the extension after the last "." of the last path component is "psd" or
// "psb", ASCII case ignored.
bool is_psd_or_psb(std::string_view file_name);

struct HistoryPathSegments {
  std::string drive_segment;
  std::string file_segment;

  bool operator==(const HistoryPathSegments&) const = default;
};

// The drive and file segments of a stored relative path, unchanged (not sanitised
// again), or none. A path that, after leading white space, begins with
// "Metadata/cloud_upload_staging" is trimmed at both ends and needs at least five "/"
// parts (its third and fourth are the segments); any other path is split as it is and
// needs at least five parts beginning exactly "History" and "local". Empty parts count.
std::optional<HistoryPathSegments> parse_history_local_rel_path(std::string_view rel);

// True when the last path component of `name` ("/" and "\" both separate; white space
// at both ends and leading separators ignored) contains ".sb-" (exact case): the
// temporary file an editor writes beside the one it saves.
bool is_editor_temp_file_name(std::string_view name);

}  // namespace kelvo::history
