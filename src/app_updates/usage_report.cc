/*
 * Keeps the switch for usage reports and sends the report when it is on. The preview, the setter
 * and the launch first carry an old switch file over, so that the preferences alone decide
 * afterwards. The launch then hands send_usage_report to a background task, which checks the
 * switch and the marker's age, posts, and writes the marker last. Preview and report build their
 * JSON with the same function, so the user is shown the form that is sent.
 */
#include "app_updates/usage_report.h"

#include <fcntl.h>
#include <sys/utsname.h>

#include <limits>

#include "app_updates/update_feed.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/record_kit/record_io.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "cloud/cloud_http.h"
#include "cloud/device_identity.h"
#include "core/data_files.h"
#include "core/json_file.h"
#include "settings/app_preferences.h"
#include "settings/service_addresses.h"

namespace kelvo::app_updates {

namespace {

constexpr const char* kDeviceIdPending = "<device-id>";

// The device id already stored, without making one.
std::optional<std::string> stored_device_id(const std::filesystem::path& root) {
  auto text = read_file_capped(root, cloud::kDeviceIdRel, 65536);
  if (!text.ok()) return std::nullopt;
  // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
  // is_object test below.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object() || !value.contains("deviceId") || !value["deviceId"].is_string()) return std::nullopt;
  // Read as cloud_history_device_id reads it, without its making of a new id.
  const std::string id(trim_unicode_whitespace(value["deviceId"].get<std::string>()));
  // Counted in bytes after trimming: 256 still pass, 257 do not.
  if (id.empty() || id.size() > 256) return std::nullopt;
  return id;
}

UsageReportPreview preview_of(const AppState& state) {
  UsageReportPreview preview;
  preview.enabled = usage_reports_enabled(state.root);
  // Only looks the id up, so showing the preview to someone who has the reports off does not
  // create one.
  const std::optional<std::string> id = stored_device_id(state.root);
  preview.device_id_made = id.has_value();
  preview.payload = usage_report_body(id.value_or(kDeviceIdPending));
  return preview;
}

// The marker's time comes from a file and may hold any 64-bit value, so a plain subtraction could
// overflow. Overflow with a negative `b` can only go upwards: 1000 minus the smallest value gives
// the largest. With a positive `b` it can only go downwards.
int64_t saturating_difference(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

Status carry_over_usage_switch(const std::filesystem::path& data_root) {
  const std::filesystem::path legacy = data_root / kLegacyUsageSwitchRel;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link that leads nowhere still counts as present
  // and gets removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(legacy, ec))) return {};
  auto saved = app_preferences_update(data_root, [&](AppPreferences& prefs) {
    // Read and removed under the preferences lock, so a switch the user sets meanwhile
    // is never overwritten by the old file's value.
    std::optional<bool> carried;
    // If two callers both passed the existence test above, the second finds the file gone here,
    // carries nothing and leaves the preferences alone.
    if (auto text = read_file_capped(data_root, kLegacyUsageSwitchRel, 65536); text.ok()) {
      if (auto row = kit::read_json_text<LegacyUsageSwitch>(*text); row.ok()) carried = row->enabled;
    }
    std::error_code removed;
    std::filesystem::remove(legacy, removed);
    // False tells that the preferences were left as they are: nothing was read, or the value was
    // already the same.
    if (!carried || prefs.usage_reports.enabled == *carried) return false;
    prefs.usage_reports.enabled = *carried;
    return true;
  });
  if (!saved.ok()) return failure(io_error_code(saved.error()));
  return {};
}

bool usage_reports_enabled(const std::filesystem::path& data_root) {
  return app_preferences_load(data_root).usage_reports.enabled;
}

std::string operating_system_text(const std::filesystem::path& os_release) {
  // A system file, not one under a drive: its link is followed (Debian's
  // /etc/os-release is a link to ../usr/lib/os-release). What it leads to must be a
  // regular file of at most 64 KiB, read without blocking.
  UniqueFd fd(::open(os_release.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // A file that cannot be opened or read, or has no usable PRETTY_NAME, leads to the uname text at
  // the end.
  if (fd.valid()) {
    if (auto text = read_open_file_capped(fd.get(), 65536); text.ok()) {
      size_t at = 0;
      while (at < text->size()) {
        const size_t end = std::min(text->find('\n', at), text->size());
        std::string_view line = std::string_view(*text).substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // 12 is the length of "PRETTY_NAME=".
        line.remove_prefix(12);
        // Strips one pair of equal quotes. The size test matters for a value that is a single
        // quote character: it would match itself at both ends, and the length 1 - 2 would wrap
        // around.
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
          line = line.substr(1, line.size() - 2);
        // An empty name is passed over, and the search goes on with the next line.
        if (!line.empty()) return std::string(line);
      }
    }
  }
  return cloud::device_os_version();
}

std::string usage_report_body(const std::string& device_id) {
  // nlohmann::json keeps object keys sorted, so the order in the output comes from the names, not
  // from the order written here.
  nlohmann::json body = {{"appVersion", installed_version_text()},
                         {"deviceId", device_id},
                         {"osVersion", operating_system_text()}};
  // -1 gives compact output on one line. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default would throw; the system's name is read from a file and may hold any
  // bytes.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A carry-over that fails is not reported: the preview is given all the same.
Result<UsageReportPreview> get_usage_report_preview(AppState& state) {
  (void)carry_over_usage_switch(state.root);
  return preview_of(state);
}

Result<UsageReportPreview> set_usage_reports_enabled(AppState& state, bool enabled) {
  (void)carry_over_usage_switch(state.root);
  auto saved = app_preferences_update(state.root, [&](AppPreferences& prefs) {
    if (prefs.usage_reports.enabled == enabled) return false;
    prefs.usage_reports.enabled = enabled;
    return true;
  });
  if (!saved.ok()) return failure(io_error_code(saved.error()));
  // The id is made after the switch is saved. If that fails the caller gets the error while the
  // reports are already on, and send_usage_report asks for the id again. Switching off leaves an
  // existing id in place.
  if (enabled) {
    if (auto id = cloud::cloud_history_device_id(state.root); !id.ok()) return failure(id.error());
  }
  return preview_of(state);
}

Status send_usage_report(const AppState& state) {
  // Asked again although start_usage_report has tested it: this runs later on a task, and the user
  // may have switched the reports off meanwhile.
  if (!usage_reports_enabled(state.root)) return {};
  const int64_t now = static_cast<int64_t>(unix_ms_from(state.services->clock->wall_now()));
  if (auto text = read_file_capped(state.root, kUsageMarkerRel, 65536); text.ok()) {
    if (auto row = kit::read_json_text<LastSentRow>(*text); row.ok()) {
      // A marker 5 hours old (18 000 000 ms) ends the call; one exactly 21 600 000 ms old does
      // not. A marker that is missing or does not read counts as no earlier report.
      if (saturating_difference(now, row->last_sent_ms) < kUsageReportSpacingMs) return {};
    }
  }
  // Comes before the device id, so without a hub address no id is made.
  auto origin = account_hub_base_url();
  if (!origin) return failure("account_hub_site_origin_missing");
  auto device_id = cloud::cloud_history_device_id(state.root);
  if (!device_id.ok()) return failure(device_id.error());
  // Slashes at the end are dropped, since the path added below begins with one.
  std::string url = *origin;
  while (url.ends_with('/')) url.pop_back();
  url += "/api/analytics/desktop";
  const std::string body = usage_report_body(*device_id);
  cloud::Exchange exchange;
  exchange.method = "POST";
  exchange.url = url;
  exchange.headers = {{"Content-Type", "application/json"}, {"User-Agent", "KELVO/" + installed_version_text()}};
  exchange.body = body;
  exchange.limits.total = std::chrono::milliseconds(8000);
  exchange.limits.connect = std::chrono::milliseconds(4000);
  exchange.cap = 65536;
  auto answer = cloud::send(exchange);
  if (!answer.ok()) return failure(answer.error());
  // A refusal is no error to the caller, but the marker stays as it was, so the next launch is not
  // held back by this attempt.
  if (!answer->ok()) return {};
  // The clock is read again so that the spacing counts from the accepted answer, not from the
  // start of the call. A marker that cannot be written is ignored: the report has been sent by
  // then.
  const int64_t sent = static_cast<int64_t>(unix_ms_from(state.services->clock->wall_now()));
  (void)write_json_atomic(state.root, kUsageMarkerRel, LastSentRow{sent});
  return {};
}

void start_usage_report(const std::shared_ptr<AppState>& state) {
  if (!state) return;
  (void)carry_over_usage_switch(state->root);
  // Decided as the program starts: a switch turned on during this launch waits for the
  // next one, as the Settings page says.
  if (!usage_reports_enabled(state->root)) return;
  // The task holds its own shared_ptr, which keeps the state alive until the report is done even
  // if the caller lets go of it.
  state->services->spawn_blocking([state] { (void)send_usage_report(*state); });
}

}  // namespace kelvo::app_updates
