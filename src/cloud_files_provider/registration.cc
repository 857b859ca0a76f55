/*
 * Keeps the sync root's registration as a small JSON file: registering writes it, the check reads
 * it back and compares, and unregistering deletes it once nothing is mounted at the sync root. The
 * identity is rebuilt from the process's real uid at each use, so a file holding another user's
 * identity does not count as registered.
 */
#include "cloud_files_provider/registration.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/record_kit/json_writer.h"
#include "cloud_files_provider/mount_table.h"
#include "cloud_files_provider/provider_log.h"

namespace kelvo::cloud_files_provider {

namespace {
constexpr uint64_t kRegistrationMaxBytes = 65536;
}

// For uid 1000 this gives "KELVOCloudFiles!1000!kelvon".
std::string sync_root_identity() { return "KELVOCloudFiles!" + std::to_string(::getuid()) + "!kelvon"; }

bool register_sync_root(const ProviderFolders& folders) {
  std::string text;
  kit::JsonWriter w(text, kit::JsonStyle::pretty);
  w.begin_object();
  w.key("providerName");
  w.string(kProviderName);
  w.key("providerVersion");
  w.string(kProviderVersion);
  w.key("providerId");
  w.string(kProviderId);
  w.key("syncRootIdentity");
  w.string(sync_root_identity());
  w.key("syncRoot");
  w.string(folders.sync_root.string());
  w.end_object();
  text += '\n';
  // The folder comes first, so no new registration is written when the sync root cannot be made.
  if (!create_dir_all(folders.sync_root, kSharedFolderMode).ok()) return false;
  return write_file_atomic_at(folders.registration, text, Durability::now, 0600).ok();
}

bool is_registered(const ProviderFolders& folders) {
  auto bytes = read_file_capped_at(folders.registration, kRegistrationMaxBytes);
  if (!bytes.ok()) return false;
  // With exceptions off, malformed text yields a discarded value, which the object test below
  // turns into "not registered".
  const nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (!doc.is_object()) return false;
  const auto id = doc.find("syncRootIdentity");
  const auto provider = doc.find("providerId");
  // Only these two keys decide; a file with another version or sync root path still counts as
  // registered.
  return id != doc.end() && id->is_string() && *id == sync_root_identity() && provider != doc.end() &&
         provider->is_string() && *provider == kProviderId;
}

bool unregister_sync_root(const ProviderFolders& folders) {
  if (mount_type_at(folders.sync_root)) {
    for (int attempt = 1;; ++attempt) {
      const int err = unmount_at(folders.sync_root, false);
      if (err == 0) break;
      provider_log("ERROR", "unmount attempt " + std::to_string(attempt) + "/" + std::to_string(kUnmountTries) +
                                " " + std::strerror(err));
      // Only a busy mount is worth another try; any other error, or the last try, leaves the
      // registration file in place.
      if (err != EBUSY || attempt == kUnmountTries) return false;
      ::poll(nullptr, 0, static_cast<int>(kUnmountPause.count()));
    }
  }
  if (::unlink(folders.registration.c_str()) != 0) {
    // A missing file counts as success, so unregistering twice is harmless.
    if (errno == ENOENT) {
      provider_log("UNREGISTER", "Sync root already absent");
      return true;
    }
    provider_log("ERROR", std::string("registration not removed ") + std::strerror(errno));
    return false;
  }
  provider_log("UNREGISTER", "Sync root unregistered");
  return true;
}

}  // namespace kelvo::cloud_files_provider
