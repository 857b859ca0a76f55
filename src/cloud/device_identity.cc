/*
 * Keeps a lasting device id on disk and builds the device-session request around it. The id is
 * read from its file when usable, otherwise created and stored before anyone receives it. The
 * request body combines that id with the host name, system release and app version, and can add
 * the session id found in the stored cloud token.
 */
#include "cloud/device_identity.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/random_uuid.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_session.h"
#include "os/credentials/credential_store.h"

#ifndef KELVO_APP_VERSION
// Used only when the build does not define a version.
#define KELVO_APP_VERSION "0.0.0"
#endif

namespace kelvo::cloud {
namespace fs = std::filesystem;

namespace {
constexpr uint64_t kDeviceFileMaxBytes = 65536;

// Null means no usable id, whatever the reason, and makes the caller create a new one.
std::optional<std::string> stored_device_id(const fs::path& path) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is not treated as an oversized regular file
  // and is not removed here.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kDeviceFileMaxBytes) {
    std::error_code ec;
    fs::remove(path, ec);
    return std::nullopt;
  }
  // The read has its own cap, because the file can grow after the size check.
  auto text = read_file_capped_at(path, kDeviceFileMaxBytes);
  if (!text.ok() || text->empty()) return std::nullopt;
  auto parsed = parse_single_root(*text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("deviceId");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  std::string id = trimmed(it->get_ref<const std::string&>());
  if (id.empty() || id.size() > 256) return std::nullopt;
  return id;
}
}  // namespace

// An unusable file is replaced, which gives the installation a new identity. Later calls return
// the same id as long as the file stays readable and valid.
Result<std::string> cloud_history_device_id(const fs::path& data_root) {
  const fs::path path = data_root / fs::path(std::string(kDeviceIdRel));
  if (auto id = stored_device_id(path)) return *id;
  std::string id = random_uuid_v4();
  nlohmann::ordered_json row;
  row["deviceId"] = id;
  std::error_code ec;
  // The error is not examined here: if the folder is missing, the write below fails and reports
  // it.
  fs::create_directories(path.parent_path(), ec);
  if (IoStatus written = write_file_atomic_at(path, row.dump(2) + "\n"); !written.ok())
    return failure(io_error_code(written.error()));
  return id;
}

std::string device_display_name() {
  if (const char* host = std::getenv("HOSTNAME")) return host;
  char name[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even when the name is cut.
  if (::gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') return name;
  return "linux";
}

std::string device_os_version() {
  struct utsname u {};
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

Result<std::string> device_session_request_body(const AppState& state, std::optional<std::string_view> role,
                                                bool include_session_id) {
  auto id = cloud_history_device_id(state.root);
  if (!id.ok()) return std::move(id).take_failure();
  nlohmann::json body;  // keys sorted by name
  body["appVersion"] = KELVO_APP_VERSION;
  body["deviceId"] = *id;
  body["deviceName"] = device_display_name();
  body["mintSession"] = true;
  body["osVersion"] = device_os_version();
  if (role && !trimmed(*role).empty()) body["requestedRole"] = trimmed(*role);
  if (include_session_id && state.services && state.services->credentials) {
    // A failed token read or a token without a session id only leaves sessionJti out; the request
    // is still built.
    auto token = cloud_history_token_get(*state.services->credentials);
    if (token.ok() && token->has_value()) {
      if (auto sid = jwt_session_id(**token)) body["sessionJti"] = *sid;
    }
  }
  // dump throws on text that is not valid UTF-8, which a host name from the environment or the
  // system can contain.
  try {
    return body.dump();
  } catch (const std::exception&) {
    return failure("invalid_data");
  }
}

}  // namespace kelvo::cloud
