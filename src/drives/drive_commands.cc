#include "drives/drive_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "drives/drive_ids.h"
#include "drives/portable_workspaces.h"
#include "activity/activity_log.h"
#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/credentials/credential_store.h"

namespace kelvo {

namespace {

// Room left in drives.json for what later changes add without a command's check
// (status, mount state, timestamps).
constexpr uint64_t kRegistryHeadroomBytes = 65536;
constexpr size_t kMaxPasswordBytes = 8192;

template <class T>
Failure<std::string> code_of(IoResult<T>&& result) {
  return failure(io_error_code(result.error()));
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

bool has_generated_prefix(std::string_view name) {
  return name.starts_with("drive_local_") || name.starts_with("drive_webdav_");
}

bool is_loopback_host(std::string host) {
  host = ascii_lower(host);
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The I/O lock plus the ensure steps of the drive commands.
struct Locked {
  IoLock::Guard guard;
};

Result<Locked> enter(const std::filesystem::path& root, IoLock& io_lock, bool with_activity_log) {
  auto guard = io_lock.lock();
  if (!guard) return failure("io_error");
  auto drives = ensure_drives_file(root);
  if (!drives.ok()) return code_of(std::move(drives));
  if (with_activity_log) {
    auto log = activity_log_ensure(root);
    if (!log.ok()) return code_of(std::move(log));
  }
  return Locked{std::move(guard)};
}

void append_activity(const std::filesystem::path& root, std::string_view kind, nlohmann::json meta) {
  (void)activity_log_append(root, kind, std::move(meta));
}

nlohmann::json drive_meta(const Drive& drive) {
  return {{"driveId", drive.id}, {"driveName", drive.name}, {"driveType", drive.type}};
}

// The checks a validated record gets at the command beyond the registry's own.
Status check_new_drive(const NewDrive& valid) {
  if (valid.local_bookmark && valid.local_bookmark->size() > kDriveBookmarkMaxBytes) {
    return failure("invalid_input");
  }
  auto type = parse_drive_type(valid.type);
  if (type && *type == "webdav" && valid.server_url && !server_url_is_secure(*valid.server_url)) {
    return failure("insecure_url");
  }
  return {};
}

void copy_settings(Drive& d, const NewDrive& valid) {
  d.name = valid.name;
  if (auto type = parse_drive_type(valid.type)) d.type = *type;
  d.server_url = valid.server_url;
  d.username = valid.username;
  d.mount_point = valid.mount_point;
  d.local_mount_path = valid.local_mount_path;
  if (valid.local_bookmark) d.local_bookmark = valid.local_bookmark;
  d.webdav_usage = d.type == "webdav" ? std::optional(normalize_webdav_usage(valid.webdav_usage))
                                      : std::nullopt;
}

// "invalid_input" when `drives` would make drives.json too large for its reader.
Status check_registry_size(const std::vector<Drive>& drives) {
  DrivesFile file;
  file.drives = drives;
  if (drives_file_to_pretty_json(file).size() + kRegistryHeadroomBytes > kDrivesFileMaxBytes) {
    return failure("invalid_input");
  }
  return {};
}

// Stores a non-blank password for `drive_id`; an absent or blank one changes nothing.
Status store_password_if_given(CredentialBackend& credentials, std::string_view drive_id, const std::optional<std::string>& password) {
  if (!password || is_blank(*password)) return {};
  return drive_password_set(credentials, drive_id, *password);
}

// A credential-store account is made only of an id of the generated form.
Result<std::string> checked_credential_id(std::string_view id) {
  if (!is_generated_drive_id(id)) return failure("invalid_input");
  return std::string(id);
}

}  // namespace

bool server_url_is_secure(std::string_view url) {
  if (!ascii_lower(url.substr(0, 7)).starts_with("http://")) return true;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return is_loopback_host(std::string(host));
}

Result<std::vector<Drive>> get_drives(const std::filesystem::path& root, IoLock& io_lock) {
  auto locked = enter(root, io_lock, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto drives = load_drives(root);
  if (!drives.ok()) return code_of(std::move(drives));
  return std::move(drives).value();
}

Result<Drive> add_drive(const std::filesystem::path& root, IoLock& io_lock, CredentialBackend& credentials, const NewDrive& new_drive) {
  auto valid = validate_new_drive(new_drive);
  if (!valid.ok()) return code_of(std::move(valid));
  if (auto checked = check_new_drive(*valid); !checked.ok()) return std::move(checked).take_failure();

  auto locked = enter(root, io_lock, true);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto existing = load_drives(root);
  if (!existing.ok()) return code_of(std::move(existing));
  if (existing->size() >= kMaxDrives) return failure("invalid_input");
  Drive prospective;
  prospective.id = "drive_webdav_" + std::to_string(std::numeric_limits<uint64_t>::max());
  prospective.status = "offline";
  prospective.mounted = false;
  prospective.created_at_ms = prospective.updated_at_ms = std::numeric_limits<uint64_t>::max();
  copy_settings(prospective, *valid);
  existing->push_back(std::move(prospective));
  if (auto fits = check_registry_size(*existing); !fits.ok()) return std::move(fits).take_failure();

  bool local = parse_drive_type(valid->type) == "local";
  auto drive = local ? portable_workspace_adopt(root, workspace_volume_probe(), *valid)
                     : create_drive_from_new(root, *valid);
  if (!drive.ok()) return code_of(std::move(drive));
  if (local) portable_workspace_after_add(root, workspace_volume_probe(), *drive);
  if (auto stored = store_password_if_given(credentials, drive->id, valid->password); !stored.ok()) {
    return std::move(stored).take_failure();
  }
  append_activity(root, "drive.add", drive_meta(*drive));
  return std::move(drive).value();
}

Result<Drive> update_drive(const std::filesystem::path& root, IoLock& io_lock, CredentialBackend& credentials, std::string_view id,
                           const NewDrive& patch) {
  auto valid = validate_new_drive(patch);
  if (!valid.ok()) return code_of(std::move(valid));
  if (auto checked = check_new_drive(*valid); !checked.ok()) return std::move(checked).take_failure();

  auto locked = enter(root, io_lock, true);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto existing = load_drives(root);
  if (!existing.ok()) return code_of(std::move(existing));
  auto target = std::find_if(existing->begin(), existing->end(),
                             [&](const Drive& d) { return d.id == id; });
  if (target != existing->end()) {
    copy_settings(*target, *valid);
    if (auto fits = check_registry_size(*existing); !fits.ok()) return std::move(fits).take_failure();
  }

  auto drive = apply_drive_patch(root, id, *valid);
  if (!drive.ok()) return code_of(std::move(drive));
  if (auto stored = store_password_if_given(credentials, drive->id, valid->password); !stored.ok()) {
    return std::move(stored).take_failure();
  }
  append_activity(root, "drive.update", drive_meta(*drive));
  return std::move(drive).value();
}

Status remove_drive(const std::filesystem::path& root, IoLock& io_lock, CredentialBackend& credentials, std::string_view id) {
  auto locked = enter(root, io_lock, true);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto drives = load_drives(root);
  if (!drives.ok()) return code_of(std::move(drives));
  auto found = std::find_if(drives->begin(), drives->end(),
                            [&](const Drive& d) { return d.id == id; });
  if (found == drives->end()) return failure("drive_not_found");
  std::string name = found->name;
  auto removed = remove_drive_record(root, id);
  if (!removed.ok()) return code_of(std::move(removed));
  (void)drive_password_delete(credentials, id);
  append_activity(root, "drive.remove", {{"driveId", std::string(id)}, {"driveName", name}});
  return {};
}

Status save_drive_password(const std::filesystem::path& root, IoLock& io_lock, CredentialBackend& credentials,
                           std::string_view drive_id, std::string_view password) {
  auto id = checked_credential_id(drive_id);
  if (!id.ok()) return std::move(id).take_failure();
  bool blank = is_blank(password);
  if (!blank && password.size() > kMaxPasswordBytes) return failure("invalid_input");
  auto locked = enter(root, io_lock, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  return blank ? drive_password_delete(credentials, *id) : drive_password_set(credentials, *id, password);
}

Result<bool> drive_has_password(const std::filesystem::path& root, IoLock& io_lock, CredentialBackend& credentials, std::string_view id) {
  auto drive_id = checked_credential_id(id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  auto locked = enter(root, io_lock, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  return drive_password_exists(credentials, *drive_id);
}

Status drive_clear_password(const std::filesystem::path& root, IoLock& io_lock, CredentialBackend& credentials, std::string_view id) {
  auto drive_id = checked_credential_id(id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  auto locked = enter(root, io_lock, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  return drive_password_delete(credentials, *drive_id);
}

Result<Drive> set_drive_delta_override(const std::filesystem::path& root, IoLock& io_lock,
                                       std::string_view drive_id,
                                       const std::optional<DeltaDriveOverride>& override_) {
  auto locked = enter(root, io_lock, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto drive = set_drive_delta_override_record(root, drive_id, override_);
  if (!drive.ok()) return code_of(std::move(drive));
  return std::move(drive).value();
}

std::string drive_display_name(const Drive& drive) {
  std::string_view name = trim_unicode_whitespace(drive.name);
  if (!name.empty() && !has_generated_prefix(name)) return std::string(name);
  if (drive.local_mount_path) {
    std::string_view path = trim_unicode_whitespace(*drive.local_mount_path);
    std::string_view last;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find_first_of("/\\", start);
      if (end == std::string_view::npos) end = path.size();
      if (end > start) last = path.substr(start, end - start);
      start = end + 1;
    }
    if (!last.empty()) return std::string(last);
  }
  return drive.id;
}

Result<std::string> get_drive_display_name(const std::filesystem::path& root, IoLock& io_lock,
                                           std::string_view drive_id) {
  auto locked = enter(root, io_lock, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto drives = load_drives(root);
  if (!drives.ok()) return code_of(std::move(drives));
  for (const Drive& d : *drives) {
    if (d.id != drive_id) continue;
    std::string label = drive_display_name(d);
    if (!has_generated_prefix(label)) return label;
    break;
  }
  const Drive* only_local = nullptr;
  size_t locals = 0;
  for (const Drive& d : *drives) {
    if (iequals(d.type, "local")) {
      ++locals;
      only_local = &d;
    }
  }
  if (locals == 1) {
    std::string label = drive_display_name(*only_local);
    if (!label.starts_with("drive_local_")) return label;
  }
  return std::string(drive_id);
}

}  // namespace kelvo
