/*
 * Works out which fonts a stored version uses, whether they are installed, and whether its linked
 * files are present. The version is first resolved to a source and, if its history is at hand, to
 * a record; the source supplies the bytes for the font names, and the record supplies the linked
 * assets and a fallback font list. Trouble in the later steps weakens the answer instead of
 * failing the call: unreadable content leads to the fallback list, and an unreadable drive
 * registry leaves the assets undecided.
 */
#include "history_commands/reads/preflight_commands.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "analysis/document_font_names.h"
#include "analysis/file_extension.h"
#include "archive/version_location.h"
#include "base/utf8.h"
#include "core/command_frame.h"
#include "drives/drive_registry.h"
#include "history/index/history_index_file.h"
#include "history/location/history_location_commands.h"
#include "history/versions/version_read_content.h"
#include "history_commands/history_command_support.h"
#include "os/fonts/installed_font_index.h"

namespace kelvo::history_commands {

namespace {

namespace fs = std::filesystem;

// The size test comes first so that the indexing stays inside data. The third byte separates the
// ZIP records a file can begin with: 3 for a local file header, 5 for the end record of an empty
// archive, 7 for a split archive.
bool starts_like_zip(std::string_view data) {
  return data.size() >= 4 && data[0] == 'P' && data[1] == 'K' && (data[2] == 3 || data[2] == 5 || data[2] == 7);
}

// The version's bytes as far as its font names need them; empty when none can be had.
std::string preflight_content(AppState& state, const archive::VersionSource& source, std::string_view file_name) {
  const history::VersionSnapshotRef ref{source.snapshot_rel, source.thumb_rel, source.cloud_version_id,
                                        source.storage_pool_id, source.content_hash};
  const auto config = history::get_history_storage_pools_config(state);
  // A package's directory and a PDF's fonts may lie anywhere in it.
  const bool package = analysis::file_name_extension(file_name) == "idml" || analysis::is_pdf_document({}, file_name);
  std::string content = history::version_read_content(
      state, ref, ref.cloud_version_id, package ? kPreflightPackageReadBytes : kPreflightReadBytes, config);
  // A result that fills the first limit may have been cut, and a cut ZIP lacks the directory at
  // its end. A 20 MiB package under another extension first gives 8388608 bytes that begin with
  // PK, and is then read again with the 512 MiB limit. A shorter result was not cut, so it is
  // kept. The second result replaces the first even when it is empty.
  if (!package && content.size() >= kPreflightReadBytes && starts_like_zip(content)) {
    content = history::version_read_content(state, ref, ref.cloud_version_id, kPreflightPackageReadBytes, config);
  }
  return content;
}

// Every family and PostScript name of the faces installed now.
std::set<std::string, std::less<>> installed_face_names() {
  std::set<std::string, std::less<>> names;
  // Both kinds of name go into one set, so a font is found whichever kind the document uses.
  for (InstalledFontFace& face : installed_font_faces()) {
    if (!face.postscript_name.empty()) names.insert(std::move(face.postscript_name));
    for (std::string& family : face.family_names) names.insert(std::move(family));
  }
  return names;
}

std::vector<PreflightFont> font_rows(std::vector<std::string> names) {
  // The cut comes first, so 130 names give 120 rows. With no names, the installed faces are not
  // listed at all.
  if (names.size() > kPreflightFontsMax) names.resize(kPreflightFontsMax);
  std::vector<PreflightFont> rows;
  if (names.empty()) return rows;
  const auto installed = installed_face_names();
  rows.reserve(names.size());
  for (std::string& name : names) {
    // The lookup must come before the next line, which moves the name into its row.
    const bool available = installed.contains(name);
    rows.push_back({std::move(name), available});
  }
  return rows;
}

// The folder of the drive with exactly this id: its local folder, else its system
// mount folder; none when the registry cannot be read.
std::optional<fs::path> drive_folder_for_id(const AppState& state, std::string_view drive_id) {
  auto drives = load_drives(state.root);
  if (!drives.ok()) return std::nullopt;
  for (const Drive& drive : *drives) {
    // The first drive with this id settles the answer: if it has neither mount path the result is
    // none, and later drives are not tried.
    if (drive.id != drive_id) continue;
    if (drive.local_mount_path) return fs::path(*drive.local_mount_path);
    if (drive.system_mount_path) return fs::path(*drive.system_mount_path);
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<PreflightAsset> asset_rows(const AppState& state, std::string_view drive_id,
                                       const std::vector<history::LinkedAssetInfo>& assets) {
  std::vector<PreflightAsset> rows;
  if (assets.empty()) return rows;
  // Looked up once for all the assets, and not at all when there are none.
  const std::optional<fs::path> folder = drive_folder_for_id(state, drive_id);
  for (const history::LinkedAssetInfo& asset : assets) {
    if (rows.size() >= kPreflightAssetsMax) break;
    // available starts undecided and gets a value just when there is a folder and the path can be
    // joined to it, so false means looked for and not found.
    PreflightAsset row{asset.path, std::nullopt};
    if (folder) {
      if (auto joined = join_relative_checked(*folder, asset.path); joined.ok()) {
        std::error_code ec;
        // symlink_status does not follow a link, so a link whose target is gone still counts as
        // present. The ec overload keeps a file system error from throwing.
        row.available = fs::exists(fs::symlink_status(*joined, ec));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Result<std::string> OptionalCloudIdRule::check(std::string_view text) {
  // Both tests see the trimmed text, so surrounding whitespace does not count towards the limit.
  // Blank text passes and becomes the empty string.
  const std::string_view id = trim_unicode_whitespace(text);
  if (id.size() > kMaxIdBytes || has_control_character(id)) return failure("invalid_input");
  return std::string(id);
}

Result<PreflightInfo> get_preflight_info(AppState& state, DriveId drive_id, history::FileKey file_name,
                                         HistoryItemId version_id, std::optional<OptionalCloudId> cloud_version_id) {
  if (analysis::is_image_or_camera_raw_extension(file_name.str())) return PreflightInfo{};
  // An absent argument and an empty id both end up as nullopt, so the resolver sees a single form
  // of "no cloud id".
  std::optional<std::string> cloud;
  if (cloud_version_id && !cloud_version_id->str().empty()) cloud = cloud_version_id->str();

  auto frame = CommandFrame::enter(state, {history::history_index_ensure, ensure_drives_file});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto located = archive::resolve_version_source_located(state, drive_id.str(), file_name.str(), version_id.str(), cloud);
  if (!located.ok()) return std::move(located).take_failure();

  // Points into the history held by located, which therefore has to stay alive and unchanged until
  // the assets are read. It stays null when there is no history or no version has this id, so both
  // uses below test it.
  const history::LocalHistoryVersion* record = nullptr;
  if (located->history) {
    for (const history::LocalHistoryVersion& v : located->history->versions) {
      if (v.id == version_id.str()) {
        record = &v;
        break;
      }
    }
  }
  const std::string content = preflight_content(state, located->source, file_name.str());
  std::vector<std::string> names;
  // The bytes win over the record: content that was read but yields no font names gives an empty
  // list, even if the record has a snapshot of fonts.
  if (!content.empty()) {
    names = analysis::extract_document_font_names(content, file_name.str());
  } else if (record && record->fonts_snapshot) {
    names = *record->fonts_snapshot;
  }
  PreflightInfo info;
  info.fonts = font_rows(std::move(names));
  if (record && record->linked_assets) info.linked_assets = asset_rows(state, drive_id.str(), *record->linked_assets);
  frame->finish();
  return info;
}

}  // namespace kelvo::history_commands
