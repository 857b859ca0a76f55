#include "drives/drive_registry_rebuild.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <set>

#include "base/clock.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "core/data_files.h"
#include "core/data_paths.h"
#include "core/json_file.h"
#include "drives/drive_folder.h"
#include "drives/drive_ids.h"
#include "drives/portable_sidecar.h"
#include "drives/portable_workspace_bindings.h"

namespace kelvo {

namespace {

constexpr uint64_t kDamagedCopyMaxBytes = 8388608;
// Objects tried in a damaged copy: bounds the work on a file of nothing but braces.
constexpr size_t kMaxSalvageTries = 4096;

// The end of the JSON object that opens at `at` (a '{'), strings and their escapes
// skipped; npos when the text ends first.
size_t object_end(std::string_view text, size_t at) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

std::string folder_name_of(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return is_blank(name) ? std::string("Folder") : name;
}

bool same_folder_identity(const DriveFolderIdentity& kept) {
  struct stat st{};
  if (::stat(kept.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return static_cast<uint64_t>(st.st_dev) == kept.device && static_cast<uint64_t>(st.st_ino) == kept.inode;
}

bool folder_is_present(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The local drive a folder record names, when the folder confirms it (see the header).
std::optional<Drive> drive_from_folder_record(const std::filesystem::path& data_root,
                                              const DriveFolderIdentity& kept) {
  if (!is_generated_drive_id(kept.drive_id) || !kept.drive_id.starts_with("drive_local_")) return std::nullopt;
  std::optional<std::string> name;
  bool confirmed = false;
  bool mounted = true;
  if (folder_is_present(kept.path)) {
    auto sidecar = portable_sidecar_read(kept.path);
    if (sidecar && sidecar->drive_id != kept.drive_id) return std::nullopt;  // another drive's folder now
    if (sidecar && !is_blank(sidecar->name)) name = std::string(trim_unicode_whitespace(sidecar->name));
    confirmed = sidecar.has_value() || same_folder_identity(kept);
  } else {
    // Gone from here: the start's reconcile looks for its workspace on the volumes.
    confirmed = recorded_workspace_id(data_root, kept.drive_id).has_value();
  }
  if (!confirmed) return std::nullopt;
  Drive d;
  d.id = kept.drive_id;
  d.name = name.value_or(folder_name_of(kept.path));
  d.type = "local";
  d.status = folder_is_present(kept.path) ? "online" : "offline";
  d.local_mount_path = kept.path;
  d.backend_read_only = false;
  d.mounted = mounted;
  d.created_at_ms = d.updated_at_ms = now_ms();
  return d;
}

}  // namespace

std::vector<Drive> salvage_drive_records(std::string_view bytes) {
  std::vector<Drive> found;
  size_t key = bytes.find("\"drives\"");
  if (key == std::string_view::npos) return found;
  size_t at = bytes.find('[', key);
  if (at == std::string_view::npos) return found;
  std::set<std::string> ids;
  size_t tries = 0;
  for (at = bytes.find('{', at); at != std::string_view::npos && tries < kMaxSalvageTries;
       at = bytes.find('{', at + 1), ++tries) {
    const size_t end = object_end(bytes, at);
    if (end == std::string_view::npos) continue;  // a quote or brace lost from here on
    auto drive = kit::read_json_text<Drive>(bytes.substr(at, end - at + 1));
    if (drive.ok()) {
      if (!drive->id.empty() && ids.insert(drive->id).second) found.push_back(std::move(drive).value());
      at = end;
    }
    // An object that does not read (a garbled member) is passed over from its own brace,
    // so that a drive object nested in the damage is still found.
  }
  return found;
}

DrivesFile rebuild_drives_file(const std::filesystem::path& data_root, const std::filesystem::path& kept_aside,
                               DrivesRebuiltNotice& notice) {
  DrivesFile file;
  notice.at_ms = now_ms();
  notice.kept_as = kept_aside.filename().string();
  if (auto bytes = read_file_capped(kept_aside.parent_path(), kept_aside.filename().string(), kDamagedCopyMaxBytes);
      bytes.ok()) {
    file.drives = salvage_drive_records(*bytes);
  }
  notice.from_copy = static_cast<uint32_t>(file.drives.size());
  std::set<std::string> ids;
  for (const Drive& d : file.drives) ids.insert(d.id);
  for (const DriveFolderIdentity& kept : kept_drive_folders(data_root)) {
    if (ids.count(kept.drive_id)) continue;
    auto drive = drive_from_folder_record(data_root, kept);
    if (!drive) continue;
    ids.insert(drive->id);
    file.drives.push_back(std::move(*drive));
    ++notice.from_folders;
  }
  for (const Drive& d : file.drives) notice.names.push_back(d.name);
  return file;
}

std::optional<DrivesRebuiltNotice> drives_rebuilt_notice_load(const std::filesystem::path& data_root) {
  auto bytes = read_file_capped(data_root, kDrivesRebuiltNoticeRel, 1048576);
  if (!bytes.ok()) return std::nullopt;
  auto notice = kit::read_json_text<DrivesRebuiltNotice>(*bytes);
  if (!notice.ok()) return std::nullopt;
  return std::move(notice).value();
}

void drives_rebuilt_notice_save(const std::filesystem::path& data_root, const DrivesRebuiltNotice& notice) {
  if (auto saved = write_json_atomic(data_root, kDrivesRebuiltNoticeRel, notice); !saved.ok()) {
    std::cerr << "[drives] rebuild notice not saved: " << io_error_code(saved.error()) << std::endl;
  }
}

void drives_rebuilt_notice_clear(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kDrivesRebuiltNoticeRel);
  if (path.ok()) (void)::unlink(path->c_str());
}

}  // namespace kelvo
