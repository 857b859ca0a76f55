#include "activity/activity_commands.h"

#include <algorithm>

#include "base/record_kit/json_writer.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo {

Result<std::vector<ActivityItem>> activity_list_body(const std::filesystem::path& root,
                                                     std::optional<uint32_t> limit) {
  if (auto ensured = activity_log_ensure(root); !ensured.ok()) {
    return failure(io_error_code(ensured.error()));
  }
  auto items = activity_log_list(root, limit ? std::min<uint32_t>(*limit, 200) : 40);
  if (!items.ok()) return failure(io_error_code(items.error()));
  return std::move(items).value();
}

Status activity_clear_body(const std::filesystem::path& root) {
  if (auto ensured = activity_log_ensure(root); !ensured.ok()) {
    return failure(io_error_code(ensured.error()));
  }
  if (auto written = activity_log_clear(root); !written.ok()) {
    return failure(io_error_code(written.error()));
  }
  return {};
}

Result<ActivityAppendRequest> activity_append_prepare(std::string_view kind,
                                                      std::optional<nlohmann::json> meta) {
  ActivityAppendRequest request;
  request.kind = sanitize_key_component(trim_unicode_whitespace(kind));
  request.meta = meta && !meta->is_null() ? std::move(*meta) : nlohmann::json::object();
  if (kit::compact_json(request.meta).size() > kActivityMetaMaxBytes) return failure("invalid_input");
  return request;
}

Status activity_append_write(const std::filesystem::path& root, ActivityAppendRequest request) {
  if (auto ensured = activity_log_ensure(root); !ensured.ok()) {
    return failure(io_error_code(ensured.error()));
  }
  if (auto appended = activity_log_append(root, request.kind, std::move(request.meta)); !appended.ok()) {
    return failure(io_error_code(appended.error()));
  }
  return {};
}

// --- the commands ----------------------------------------------------------------------------

namespace {

// Runs `body` holding the state's I/O lock; "io_error" when the lock is broken.
template <class Body>
auto with_io_lock(AppState& state, Body body) -> decltype(body()) {
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  return body();
}

}  // namespace

Result<std::vector<ActivityItem>> activity_list(AppState& state, std::optional<uint32_t> limit) {
  return with_io_lock(state, [&] { return activity_list_body(state.root, limit); });
}

Status activity_clear(AppState& state) {
  return with_io_lock(state, [&] { return activity_clear_body(state.root); });
}

Status activity_append(AppState& state, std::string kind, std::optional<nlohmann::json> meta) {
  auto request = activity_append_prepare(kind, std::move(meta));
  if (!request.ok()) return std::move(request).take_failure();
  // The log's own lock orders this entry against every other appender of this and the
  // other processes, and it is only ever held for one short load-change-write: the
  // entry waits for it, never for the I/O lock, which a long command may hold.
  if (state.io_lock->broken()) return failure("io_error");
  return activity_append_write(state.root, std::move(request).value());
}

}  // namespace kelvo
