#include "app_updates/diagnostics_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "activity/activity_log.h"
#include "app_updates/update_feed.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/create_dirs.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "core/history_root.h"
#include "drives/drive_records.h"
#include "history/location/history_folder_config.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"

namespace kelvo::app_updates {

namespace fs = std::filesystem;

namespace {

// The sources and their caps (bytes, inclusive).
constexpr uint64_t kDrivesCap = 8388608;
constexpr uint64_t kHistoryIndexCap = 16777216;
constexpr uint64_t kPreferencesCap = 524288;
constexpr uint64_t kHistoryFolderCap = 1048576;
constexpr uint64_t kFileIdsCap = 33554432;
constexpr uint64_t kBridgeCap = 65536;
constexpr uint64_t kLastSkipCap = 1048576;
constexpr uint64_t kHistoryDocumentCap = 33554432;
constexpr uint64_t kLogCap = 5242880;
constexpr size_t kShortestScrubbedSecret = 4;

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kMasked = "<redacted>";

constexpr std::array<const char*, 4> kPriorityLogs = {"queue_trace.log", "queue_trace.log.1",
                                                      "fileprovider_calls.log", "queue_extension_trace.log"};

struct PayloadMember {
  const char* key;
  const char* file;
};
constexpr std::array<PayloadMember, 5> kPayloadMembers = {{
    {"lastRenderError", "last_render_error.json"},
    {"uiPerformance", "ui_performance.json"},
    {"timelineSyncSnapshot", "timeline_sync_snapshot.json"},
    {"cloudHistoryLastError", "cloud_history_last_error.json"},
    {"restoreEligibilitySample", "restore_eligibility_sample.json"},
}};

constexpr std::string_view kReadme =
    "KELVO 진단 번들 (Diagnostics Bundle)\n"
    "\n"
    "이 폴더에는 문제 해결을 위한 진단 정보가 들어 있습니다.\n"
    "자격 증명(비밀번호, 토큰, 이메일)은 가능한 한 제거되거나 가려졌습니다. 디버깅에 필요하므로\n"
    "파일 이름과 경로는 남아 있을 수 있습니다.\n"
    "\n"
    "- meta.json: 앱 버전, 아키텍처, 플랫폼과 diagnosticsContext 플래그\n"
    "- app_preferences.json: 자격 증명을 뺀 전역 설정\n"
    "- history_folder.json: 히스토리 폴더 설정(있을 때)\n"
    "- host_bridge.redacted.json: 호스트 브리지 포트(토큰은 [REDACTED])\n"
    "- cloud_history_file_ids.json, delta_file_ids.json: 파일 ID 맵(각 32 MiB까지, 없으면 생략)\n"
    "- drives.redacted.json: 민감한 필드를 가린 드라이브 설정\n"
    "- history_index.json: 최근 히스토리 색인(있을 때)\n"
    "- local_history/*/history.json: 파일별 히스토리 메타데이터(스냅숏 파일은 포함하지 않음)\n"
    "- logs/*: 로그 파일(개수와 크기 제한, queue_trace.log와 fileprovider_calls.log 우선)\n"
    "- last_render_error.json, ui_performance.json, timeline_sync_snapshot.json,\n"
    "  cloud_history_last_error.json, restore_eligibility_sample.json: 화면이 넘겨준 경우에만\n"
    "\n"
    "--- English ---\n"
    "\n"
    "This folder holds diagnostics for troubleshooting.\n"
    "Credentials (passwords, tokens, e-mail addresses) are removed or masked where possible; file\n"
    "names and paths may remain, since debugging needs them.\n"
    "\n"
    "- meta.json: application version, architecture, platform and the diagnosticsContext flags\n"
    "- app_preferences.json: global settings without credentials\n"
    "- history_folder.json: the history root configuration, when present\n"
    "- host_bridge.redacted.json: the host bridge's port, its token shown as [REDACTED]\n"
    "- cloud_history_file_ids.json, delta_file_ids.json: file-id maps of up to 32 MiB each, left out when missing\n"
    "- drives.redacted.json: drive settings with sensitive fields removed\n"
    "- history_index.json: the recent-history index, when present\n"
    "- local_history/*/history.json: per-file history metadata; snapshot files are not included\n"
    "- logs/*: log files, limited in number and size, queue_trace.log and fileprovider_calls.log first\n"
    "- last_render_error.json, ui_performance.json, timeline_sync_snapshot.json,\n"
    "  cloud_history_last_error.json, restore_eligibility_sample.json: each only when the interface supplied it\n";

bool url_value_char(char c) {
  return c != '&' && c != '#' && c != '"' && c != '\'' && c != ' ' && c != '\t' && c != '\r' && c != '\n' &&
         c != '<' && c != '>' && c != '\\';
}

bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool base64url_char(char c) { return word_char(c) || c == '-'; }

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), with);
    at += with.size();
  }
}

// "eyJ..." followed by two more dot-separated base64url segments (the last may be
// empty: an unsigned token).
void scrub_jwts(std::string& text) {
  size_t at = 0;
  while ((at = text.find("eyJ", at)) != std::string::npos) {
    if (at > 0 && base64url_char(text[at - 1])) {
      at += 3;
      continue;
    }
    size_t end = at;
    int dots = 0;
    size_t segment = 0;
    while (end < text.size()) {
      if (base64url_char(text[end])) {
        ++segment;
      } else if (text[end] == '.' && dots < 2 && segment > 0) {
        ++dots;
        segment = 0;
      } else {
        break;
      }
      ++end;
    }
    if (dots == 2) {
      text.replace(at, end - at, kRedacted);
      at += kRedacted.size();
    } else {
      at += 3;
    }
  }
}

void scrub_parameter(std::string& text, std::string_view name) {
  size_t at = 0;
  while ((at = text.find(name, at)) != std::string::npos) {
    const size_t value = at + name.size();
    if (at > 0 && word_char(text[at - 1])) {
      at = value;
      continue;
    }
    size_t end = value;
    while (end < text.size() && url_value_char(text[end])) ++end;
    if (end > value && std::string_view(text).substr(value, end - value) != kRedacted) {
      text.replace(value, end - value, kRedacted);
      end = value + kRedacted.size();
    }
    at = end;
  }
}

// The bundle folder being filled: every file scrubbed, counted against the cap.
class BundleFiles {
 public:
  BundleFiles(fs::path folder, std::vector<std::string> secrets)
      : folder_(std::move(folder)), secrets_(std::move(secrets)) {}

  // Writes `rel` (made with its parent folders) holding `bytes` once scrubbed; false
  // when it would take the bundle over its cap (unless `uncapped`: the small files that
  // describe the bundle) or cannot be written.
  bool put(const std::string& rel, std::string bytes, bool uncapped = false) {
    bytes = scrub_secrets(std::move(bytes), secrets_);
    if (!uncapped && written_ + bytes.size() > kBundleCap) {
      truncated_ = true;
      return false;
    }
    const fs::path target = folder_ / rel;
    if (!create_dir_all(target.parent_path()).ok()) return false;
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    if (!write_all(fd.get(), bytes).ok()) return false;
    written_ += bytes.size();
    return true;
  }

  bool put_json(const std::string& rel, const nlohmann::json& value, bool uncapped = false) {
    return put(rel, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", uncapped);
  }

  // Copies the regular file `source` (never a link, FIFO or device) of at most `cap`
  // bytes; false when it is missing, too large, not a regular file or not written.
  bool copy(const fs::path& source, const std::string& rel, uint64_t cap) {
    auto bytes = read_file_capped_at(source, cap);
    if (!bytes.ok()) return false;
    return put(rel, std::move(*bytes));
  }

  bool truncated() const { return truncated_; }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  std::vector<std::string> secrets_;
  uint64_t written_ = 0;
  bool truncated_ = false;
};

std::optional<nlohmann::json> read_json_source(const fs::path& source, uint64_t cap, bool* present = nullptr) {
  auto bytes = read_file_capped_at(source, cap);
  if (present) *present = bytes.ok();
  if (!bytes.ok()) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void mask_members(nlohmann::json& object, std::initializer_list<const char*> keys, std::string_view with) {
  if (!object.is_object()) return;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end()) *it = std::string(with);
  }
}

// Each secret the keyring holds, the cached e-mail and the history folder's server
// and user, to be scrubbed from every file.
std::vector<std::string> secrets_of(const AppState& state, const AppPreferences& prefs) {
  std::vector<std::string> secrets;
  auto add = [&](const Result<std::optional<std::string>>& got) {
    if (got.ok() && *got && !(*got)->empty()) secrets.push_back(**got);
  };
  if (CredentialBackend* keyring = state.services->credentials.get()) {
    // The drive ids as drives.json holds them, read here without the registry's loader,
    // which would move a damaged file aside: the bundle changes no source.
    if (auto drives = read_json_source(state.root / kDrivesFileRel, kDrivesCap); drives && drives->is_object()) {
      auto list = drives->find("drives");
      if (list != drives->end() && list->is_array()) {
        for (const nlohmann::json& drive : *list) {
          if (drive.is_object() && drive.contains("id") && drive["id"].is_string())
            add(drive_password_get(*keyring, drive["id"].get<std::string>()));
        }
      }
    }
    add(cloud_history_token_get(*keyring));
    add(client_share_token_get(*keyring));
    add(desktop_session_token_get(*keyring));
  }
  if (prefs.account.display_email_cache && !prefs.account.display_email_cache->empty())
    secrets.push_back(*prefs.account.display_email_cache);
  if (auto folder = read_json_source(state.root / history::kHistoryFolderConfigRel, kHistoryFolderCap);
      folder && folder->is_object()) {
    for (const char* key : {"server", "serverUrl", "user", "username"}) {
      auto it = folder->find(key);
      if (it != folder->end() && it->is_string() && !it->get<std::string>().empty())
        secrets.push_back(it->get<std::string>());
    }
  }
  return secrets;
}

void add_drives(BundleFiles& bundle, const fs::path& root) {
  bool present = false;
  auto value = read_json_source(root / kDrivesFileRel, kDrivesCap, &present);
  if (!present) return;
  if (!value) {
    bundle.put_json("drives.redacted.json", {{"error", "invalid_json"}, {"errorCode", "invalid_json"}});
    return;
  }
  if (value->is_object()) {
    auto drives = value->find("drives");
    if (drives != value->end() && drives->is_array()) {
      for (nlohmann::json& drive : *drives) {
        mask_members(drive, {"serverUrl", "username", "mountPoint", "localMountPath"}, kMasked);
      }
    }
  }
  bundle.put_json("drives.redacted.json", *value);
}

// Mirrors the folders below `source` into `rel` with only their history documents:
// no link followed, at most kHistoryWalkDepth levels and kHistoryWalkDocuments
// documents in all.
void collect_histories(BundleFiles& bundle, const fs::path& source, const std::string& rel, size_t depth,
                       size_t& documents) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(source, ec))) return;
  fs::create_directories(bundle.folder() / rel, ec);
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (fs::is_directory(status)) {
      if (depth < kHistoryWalkDepth) collect_histories(bundle, it->path(), rel + "/" + name, depth + 1, documents);
    } else if (fs::is_regular_file(status) && name == "history.json") {
      if (documents >= kHistoryWalkDocuments) continue;
      ++documents;
      bundle.copy(it->path(), rel + "/history.json", kHistoryDocumentCap);
    }
  }
}

bool log_name(std::string_view name) {
  return name.ends_with(".log") || name.ends_with(".txt") || name.ends_with(".json");
}

void collect_logs(BundleFiles& bundle, const fs::path& logs) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(logs, ec))) return;
  std::set<std::string> taken;
  auto take = [&](const fs::path& path, const std::string& name) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kLogCap) return;
    taken.insert(name);
    bundle.copy(path, "logs/" + name, kLogCap);
  };
  for (const char* name : kPriorityLogs) {
    if (taken.size() >= kMaxLogFiles) return;
    take(logs / name, name);
  }
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    if (taken.size() >= kMaxLogFiles) return;
    const std::string name = it->path().filename().string();
    if (taken.count(name) || !log_name(name)) continue;
    take(it->path(), name);
  }
}

std::string machine_architecture() {
  struct utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

// Makes <parent>/<name>, or <name>-1, <name>-2, ... when taken; the name made.
Result<std::string> make_bundle_folder(const fs::path& parent, const std::string& name) {
  if (auto made = create_dir_all(parent, kSharedFolderMode); !made.ok()) return failure(io_error_code(made.error()));
  for (int n = 0; n < 1000; ++n) {
    const std::string candidate = n == 0 ? name : name + "-" + std::to_string(n);
    if (::mkdir((parent / candidate).c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return failure(io_error_code(IoError::from_errno(errno)));
  }
  return failure("io_error");
}

// Packs every regular file below `folder` into `zip_path` (made exclusively), the
// entries named relative to the folder.
bool pack_folder(const fs::path& folder, const fs::path& zip_path) {
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!archive) return false;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string name = (folder.filename() / fs::relative(file, folder, ec)).generic_string();
    zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
    if (!source) continue;
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) zip_source_free(source);
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    fs::remove(zip_path, ec);
    return false;
  }
  ::chmod(zip_path.c_str(), 0600);
  return true;
}

}  // namespace

Status diagnostics_payload_check(const nlohmann::json& value) {
  std::string compact;
  try {
    compact = value.dump();
  } catch (const nlohmann::json::exception&) {
    return failure("invalid_data");
  }
  if (compact.size() > kPayloadMemberCap) return failure("invalid_input");
  return {};
}

std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string> needles;
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortestScrubbedSecret) continue;
    needles.push_back(secret);
    std::string escaped = nlohmann::json(secret).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    escaped = escaped.substr(1, escaped.size() - 2);
    if (escaped != secret) needles.push_back(escaped);
  }
  // The longest first, so a secret holding another is replaced whole.
  std::sort(needles.begin(), needles.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& needle : needles) replace_all(text, needle, kRedacted);
  scrub_jwts(text);
  for (std::string_view name : {"access_token=", "refresh_token=", "id_token=", "code="}) scrub_parameter(text, name);
  return text;
}

Result<std::string> export_diagnostics_bundle(AppState& state, std::optional<nlohmann::json> payload) {
  if (payload && payload->is_null()) payload.reset();
  if (payload && !payload->is_object()) return failure("invalid_input");
  if (payload) {
    for (const PayloadMember& member : kPayloadMembers) {
      auto it = payload->find(member.key);
      if (it == payload->end() || it->is_null()) continue;
      if (auto checked = diagnostics_payload_check(*it); !checked.ok()) return failure(checked.error());
    }
  }

  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  const fs::path& root = state.root;
  (void)activity_log_ensure(root);

  const uint64_t ms = unix_ms_from(state.services->clock->wall_now());
  const fs::path parent = root / "Logs" / "Diagnostics";
  auto name = make_bundle_folder(parent, "diag_" + std::to_string(ms));
  if (!name.ok()) return failure(name.error());
  const fs::path folder = parent / *name;

  const AppPreferences prefs = app_preferences_load(root);
  BundleFiles bundle(folder, secrets_of(state, prefs));
  bundle.put("README.txt", std::string(kReadme), true);

  add_drives(bundle, root);
  const fs::path history = history_root(root);
  bundle.copy(history / "history_index.json", "history_index.json", kHistoryIndexCap);
  if (auto value = read_json_source(root / kAppPreferencesRel, kPreferencesCap)) {
    mask_members(*value, {"kelvoAccountDisplayEmailCache"}, kMasked);
    bundle.put_json("app_preferences.json", *value);
  }
  if (auto value = read_json_source(root / history::kHistoryFolderConfigRel, kHistoryFolderCap)) {
    mask_members(*value, {"server", "serverUrl", "user", "username"}, kMasked);
    bundle.put_json("history_folder.json", *value);
  }
  bundle.copy(root / "Metadata/cloud_history_file_ids.json", "cloud_history_file_ids.json", kFileIdsCap);
  bundle.copy(root / "Metadata/delta_file_ids.json", "delta_file_ids.json", kFileIdsCap);
  if (auto value = read_json_source(root / "Metadata/host_bridge.json", kBridgeCap)) {
    if (value->is_object() && value->contains("token")) (*value)["token"] = std::string(kRedacted);
    bundle.put_json("host_bridge.redacted.json", *value);
  }
  bundle.copy(root / "Metadata/LiveGuardLastSkip.json", "live_guard_last_skip.json", kLastSkipCap);

  size_t documents = 0;
  collect_histories(bundle, history / "local", "local_history", 1, documents);
  collect_logs(bundle, root / "Logs");

  if (payload) {
    for (const PayloadMember& member : kPayloadMembers) {
      auto it = payload->find(member.key);
      if (it != payload->end() && !it->is_null()) bundle.put_json(member.file, *it);
    }
  }

  nlohmann::json context = {{"historyFolderActive", history::history_folder_active(root)},
                            {"liveGuardEnabled", prefs.live_guard.enabled},
                            {"liveGuardUnsavedProtectionEnabled", false}};
  bundle.put_json("meta.json", {{"appVersion", installed_version_text()},
                                {"arch", machine_architecture()},
                                {"diagnosticsContext", context},
                                {"platform", "linux"},
                                {"truncated", bundle.truncated()},
                                {"tsMs", ms}},
                  true);

  pack_folder(folder, parent / (*name + ".zip"));
  (void)activity_log_append(root, "diagnostics.export", {{"bundleName", *name}, {"bundlePath", folder.string()}});
  return folder.string();
}

}  // namespace kelvo::app_updates
