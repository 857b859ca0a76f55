/*
 * Publishes the bridge's port and token as a small JSON text in a private file and in copies under
 * other folders. discovery_file_path and discovery_copy_paths name the targets,
 * discovery_file_text makes the bytes, and write_private_file puts them in place through a
 * temporary file and a rename, so a reader finds either the old text or the new one.
 * write_discovery_copies does this for a list of targets, where one failure is logged and does not
 * stop the rest.
 */
#include "host_bridge/discovery_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/unique_fd.h"
#include "os/folders/known_folders.h"

namespace kelvo {

namespace {

constexpr std::string_view kFileName = "host_bridge.json";
constexpr std::string_view kIllustratorExtensionFolder = "app.kelvo.desktop.illustrator";

// Creates the missing folders of `dir` (mode 0700), each step without following a
// link it did not expect: a link on the way is taken as the user's own choice only
// when it leads to a folder.
IoStatus create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path walked;
  for (const auto& part : dir) {
    // The path grows by one part each round: for /a/b the loop passes over the root, then tries /a
    // and /a/b.
    walked /= part;
    if (walked == walked.root_path()) continue;
    // Creating first and looking only on EEXIST leaves no gap between a test and the creation. A
    // folder that already exists keeps its mode.
    if (::mkdir(walked.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return failure(IoError::from_errno(err));
    struct stat st {};
    if (::stat(walked.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return failure(IoError::from_errno(ENOTDIR));
  }
  return {};
}

// Syncing a file covers its contents, not its name; the folder needs its own fsync for a rename in
// it to survive a crash.
IoStatus sync_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return failure(IoError::from_errno(errno));
  if (::fsync(fd.get()) != 0) return failure(IoError::from_errno(errno));
  return {};
}

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::not_found: return "NotFound";
    case IoErrorKind::permission_denied: return "PermissionDenied";
    case IoErrorKind::already_exists: return "AlreadyExists";
    case IoErrorKind::invalid_input: return "InvalidInput";
    case IoErrorKind::invalid_data: return "InvalidData";
    case IoErrorKind::storage_full: return "StorageFull";
    case IoErrorKind::write_zero: return "WriteZero";
    case IoErrorKind::interrupted: return "Interrupted";
    case IoErrorKind::unsupported: return "Unsupported";
    case IoErrorKind::timed_out: return "TimedOut";
    default: return "Other";
  }
}

std::optional<std::filesystem::path> absolute_env(const EnvironmentLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  // A relative path would depend on the working directory, so it counts as unset, just like an
  // empty value.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::filesystem::path discovery_file_path(const std::filesystem::path& data_root) {
  return data_root / "Metadata" / kFileName;
}

std::string discovery_file_text(uint16_t port, std::string_view token) {
  // The token goes through the JSON writer because a kept one may hold quotes or backslashes that
  // need escaping. It must be valid UTF-8, for dump throws otherwise.
  return "{\n  \"port\": " + std::to_string(port) + ",\n  \"token\": " + nlohmann::json(std::string(token)).dump() +
         "\n}";
}

IoStatus write_private_file(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path dir = target.parent_path();
  // A target ending in a slash has no file name and a bare name has no folder; both are refused
  // before anything is created.
  if (target.filename().empty() || dir.empty()) return failure(IoError::from_errno(EINVAL));
  IoStatus made = create_private_dirs(dir);
  if (!made.ok()) return made;
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  const std::filesystem::path temp =
      dir / atomic_temp_name(target.filename().string(), static_cast<int>(::getpid()), now_ms());
  // O_EXCL makes the open fail on an existing name instead of reusing that file, and mode 0600
  // applies from creation, so the token is at no moment readable by others.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failure(IoError::from_errno(errno));
  IoStatus written = write_all(fd.get(), bytes);
  // Each step runs only while the earlier ones succeeded. The contents are synced before the
  // rename, so after a crash the target's name does not lead to a half-written file.
  if (written.ok() && ::fsync(fd.get()) != 0) written = failure(IoError::from_errno(errno));
  if (written.ok() && fd.close_now() != 0) written = failure(IoError::from_errno(EIO));
  if (written.ok() && ::rename(temp.c_str(), target.c_str()) != 0) written = failure(IoError::from_errno(errno));
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  // A failure here is returned although the new file is already in place.
  return sync_folder(dir);
}

std::vector<std::filesystem::path> discovery_copy_paths(const std::filesystem::path& data_root,
                                                        const EnvironmentLookup& env) {
  std::vector<std::filesystem::path> out;
  std::optional<std::filesystem::path> home = absolute_env(env, "HOME");
  std::optional<std::filesystem::path> data_home = absolute_env(env, "XDG_DATA_HOME");
  // HOME only fills in for a missing XDG folder. With neither set, the copies under that folder
  // are left out.
  if (!data_home && home) data_home = *home / ".local" / "share";
  std::optional<std::filesystem::path> state_home = absolute_env(env, "XDG_STATE_HOME");
  if (!state_home && home) state_home = *home / ".local" / "state";
  const std::filesystem::path main_file = discovery_file_path(data_root).lexically_normal();

  if (data_home) {
    const std::filesystem::path app = *data_home / kAppIdentifier;
    out.push_back(app / "Metadata" / kFileName);
    std::filesystem::path default_root_copy = app / "KELVO" / "Metadata" / kFileName;
    // Skips this copy when it is the main file itself. The comparison is by text after removing
    // "." and ".." parts, so links are not resolved.
    if (default_root_copy.lexically_normal() != main_file) out.push_back(std::move(default_root_copy));
  }
  if (std::optional<std::filesystem::path> adobe = absolute_env(env, "KELVO_ADOBE_APPDATA")) {
    out.push_back(*adobe / "Adobe" / "CEP" / "extensions" / kIllustratorExtensionFolder / "bridge" / kFileName);
  }
  if (state_home) out.push_back(*state_home / kAppIdentifier / "Metadata" / kFileName);
  return out;
}

void write_discovery_copies(const std::vector<std::filesystem::path>& targets, std::string_view bytes) {
  for (const std::filesystem::path& target : targets) {
    IoStatus written = write_private_file(target, bytes);
    if (written.ok()) {
      std::fprintf(stderr, "[host_bridge] mirror ok %s\n", target.c_str());
    } else {
      // A string_view need not end in a zero byte, so its length is passed as the precision, which
      // must be an int. The written bytes hold the token and are not printed.
      std::fprintf(stderr, "[host_bridge] mirror write %s failed: %s (%.*s)\n", target.c_str(),
                   written.error().message.c_str(), static_cast<int>(kind_name(written.error().kind).size()),
                   kind_name(written.error().kind).data());
    }
  }
}

}  // namespace kelvo
