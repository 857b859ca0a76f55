/*
 * Builds the relative paths of a version's stored files and reads such paths and names back.
 * Building goes through the sanitised version segment plus a suffix, with the thumbnail suffixes
 * chosen by whether the tracked file is a psd or psb. Reading back works on text alone and returns
 * segments as stored, so the original ids can't be recovered from them.
 */
#include "history/versions/version_paths.h"

#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "history/documents/document_paths.h"

namespace kelvo::history {
namespace {

constexpr std::string_view kStagingPrefix = "Metadata/cloud_upload_staging";

// The id is sanitised before it enters the path, while the suffix is appended as given and must
// bring its own leading dot.
std::string version_file_rel(std::string_view drive_id, std::string_view file_name,
                             std::string_view version_id, std::string_view suffix) {
  return local_history_dir_rel_path(drive_id, file_name) + "/" + sanitize_ascii_path_segment(version_id) +
         std::string(suffix);
}

// Returns at least one part, even for empty text, and keeps empty ones: "a//b" gives "a", "" and
// "b". The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// A path ending in a separator has an empty last component.
std::string_view last_component(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string version_snapshot_rel_path(std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id) {
  return version_file_rel(drive_id, file_name, version_id, ".bin");
}

std::string version_manifest_rel_path(std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id) {
  return version_file_rel(drive_id, file_name, version_id, kManifestSuffix);
}

std::string version_thumb_rel_path(std::string_view drive_id, std::string_view file_name,
                                   std::string_view version_id) {
  return version_file_rel(drive_id, file_name, version_id,
                          is_psd_or_psb(file_name) ? ".thumb.comp.png" : ".thumb.png");
}

std::string version_thumb_hq_rel_path(std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id) {
  return version_file_rel(drive_id, file_name, version_id, version_thumb_hq_suffix(file_name));
}

std::string_view version_thumb_hq_suffix(std::string_view file_name) {
  return is_psd_or_psb(file_name) ? ".thumb.comp.hq.png" : ".thumb.hq.png";
}

VersionFileRelPathMaker::VersionFileRelPathMaker(std::string_view drive_id, std::string_view file_name)
    : folder_(local_history_dir_rel_path(drive_id, file_name) + "/"), psd_(is_psd_or_psb(file_name)) {}

// Repeats the suffixes of the single-path functions above; a change to one must be made in both,
// and in file_named, or files written under one name are looked for under another.
VersionFileRelPaths VersionFileRelPathMaker::of(std::string_view version_id) const {
  const std::string stem = folder_ + sanitize_ascii_path_segment(version_id);
  return {stem + ".bin", stem + std::string(kManifestSuffix), stem + (psd_ ? ".thumb.comp.png" : ".thumb.png"),
          stem + (psd_ ? ".thumb.comp.hq.png" : ".thumb.hq.png")};
}

// Compare a segment from file_named with this, not with the raw id, which sanitising may have
// changed.
std::string VersionFileRelPathMaker::segment_of(std::string_view version_id) const {
  return sanitize_ascii_path_segment(version_id);
}

std::optional<VersionFileRelPathMaker::NamedFile> VersionFileRelPathMaker::file_named(std::string_view name) const {
  // No suffix here is the ending of another, so the order of the tests doesn't matter:
  // "v1.thumb.hq.png" doesn't end in ".thumb.png" and yields segment "v1", not content. The list
  // depends on the file's kind, so a ".thumb.comp.png" name is unknown for a file that isn't psd
  // or psb.
  const std::pair<std::string_view, bool> suffixes[] = {
      {".bin", true},
      {kManifestSuffix, true},
      {psd_ ? ".thumb.comp.png" : ".thumb.png", false},
      {psd_ ? ".thumb.comp.hq.png" : ".thumb.hq.png", false},
  };
  for (const auto& [suffix, content] : suffixes) {
    if (name.ends_with(suffix)) {
      // The segment is a view into `name`, valid only as long as the caller's text.
      return NamedFile{name.substr(0, name.size() - suffix.size()), content};
    }
  }
  return std::nullopt;
}

bool is_psd_or_psb(std::string_view file_name) {
  const std::string_view name = last_component(file_name);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only the last extension counts: "a.psd.bak" gives "bak" and is refused, "A.PSD" is accepted.
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return ext == "psd" || ext == "psb";
}

std::optional<HistoryPathSegments> parse_history_local_rel_path(std::string_view rel) {
  // Trimming both ends first tests the same prefix as trimming the leading end only.
  const std::string_view text = trim_unicode_whitespace(rel);
  if (text.starts_with(kStagingPrefix)) {
    const auto parts = split_slashes(text);
    // The fifth part is what lies below the file folder: "Metadata/cloud_upload_staging/d/f/x"
    // gives "d" and "f", and without "/x" there is none.
    if (parts.size() < 5) return std::nullopt;
    return HistoryPathSegments{std::string(parts[2]), std::string(parts[3])};
  }
  // Splits the untrimmed `rel`, so " History/local/d/f/v1.bin" gives none: its first part is "
  // History". The size test comes first and guards the indexing.
  const auto parts = split_slashes(rel);
  if (parts.size() < 5 || parts[0] != "History" || parts[1] != "local") return std::nullopt;
  return HistoryPathSegments{std::string(parts[2]), std::string(parts[3])};
}

bool is_editor_temp_file_name(std::string_view name) {
  std::string_view text = trim_unicode_whitespace(name);
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.starts_with('\\')) text.remove_prefix(1);
  if (text.empty()) return false;
  // Only the last component is searched, so "a.sb-1/b.psd" is not a temporary file.
  return last_component(text).find(".sb-") != std::string_view::npos;
}

}  // namespace kelvo::history
