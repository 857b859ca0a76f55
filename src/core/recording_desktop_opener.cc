/*
 * Checks each request, then keeps it as an argument vector instead of starting a program. The
 * opening methods refuse bad input before they reach record(), so a refused call leaves no trace
 * in calls() and never reaches the listener. One mutex guards the recorded calls, the application
 * lists, the listener and the failure switch.
 */
#include "core/recording_desktop_opener.h"

#include <sys/stat.h>

#include <cctype>

namespace kelvo {

namespace {

// The key of the application lists: "Photo.PNG" gives "png", "a.tar.gz" gives "gz", and ".profile"
// gives an empty key, as its leading dot starts no extension.
std::string recorded_extension_of(const std::filesystem::path& file_name) {
  std::string ext = file_name.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // Goes through unsigned char because tolower is undefined for negative values, which bytes above
  // 127 can be.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

Status RecordingDesktopOpener::record(std::vector<std::string> argv, bool start) {
  std::function<void(const std::vector<std::string>&)> listener;
  bool fail = false;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(argv);
    // The listener is copied here and called after the lock ends: the mutex is not recursive, so a
    // listener that asks for calls() would otherwise deadlock.
    listener = listener_;
    fail = start && fail_starts_;
  }
  if (listener) listener(argv);
  if (fail) return failure("open_failed");
  return {};
}

Status RecordingDesktopOpener::open_path(const std::filesystem::path& path) {
  if (path.empty() || !path.is_absolute()) return failure("invalid_input");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failure("open_failed");
  return record({"open", path.string()}, true);
}

Status RecordingDesktopOpener::open_with_desktop_id(const std::filesystem::path& path, const std::string& desktop_id) {
  if (path.empty() || !path.is_absolute()) return failure("invalid_input");
  // Checked with no lock held, since listing this opener's applications takes the mutex.
  if (!desktop_app_known_for(*this, path.filename(), desktop_id)) return failure("invalid_input");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failure("open_failed");
  return record({"open-with", desktop_id, path.string()}, true);
}

Result<bool> RecordingDesktopOpener::reveal(const std::filesystem::path& path) {
  if (path.empty() || !path.is_absolute()) return failure("invalid_input");
  // Passed as no start, so fail_starts() leaves it alone; the path need not exist either.
  if (Status recorded = record({"reveal", path.string()}, false); !recorded.ok()) return std::move(recorded).take_failure();
  return false;
}

Status RecordingDesktopOpener::open_address(const std::string& url) {
  if (!desktop_address_allowed(url)) return failure("invalid_input");
  return record({"open-address", url}, true);
}

Status RecordingDesktopOpener::open_figma_link(const std::string& link) {
  if (!figma_file_link_allowed(link)) return failure("invalid_input");
  return record({"open-figma-link", link}, true);
}

std::optional<DesktopApplication> RecordingDesktopOpener::default_app_for(const std::filesystem::path& file_name) {
  auto apps = apps_for(file_name);
  if (apps.empty()) return std::nullopt;
  return apps.front();
}

std::vector<DesktopApplication> RecordingDesktopOpener::apps_for(const std::filesystem::path& file_name) {
  std::lock_guard lock(mutex_);
  // Uses find, not operator[], so a lookup adds no empty entry.
  auto it = apps_.find(recorded_extension_of(file_name));
  return it == apps_.end() ? std::vector<DesktopApplication>{} : it->second;
}

void RecordingDesktopOpener::add_app(const std::string& extension, DesktopApplication app) {
  // Lower-cased like the lookup key, which has no leading dot: "PNG" matches, ".png" never would.
  std::string ext = extension;
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard lock(mutex_);
  apps_[ext].push_back(std::move(app));
}

void RecordingDesktopOpener::fail_starts() {
  std::lock_guard lock(mutex_);
  fail_starts_ = true;
}

void RecordingDesktopOpener::on_call(std::function<void(const std::vector<std::string>&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<std::vector<std::string>> RecordingDesktopOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace kelvo
