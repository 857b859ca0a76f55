#include "history/location/history_folder_config.h"

#include <cstdio>
#include <mutex>

#include "core/data_paths.h"
#include "core/history_root.h"
#include "core/json_file.h"
#include "base/move_aside.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::history {

namespace {

void set_relocated_root(std::optional<std::filesystem::path> root) {
  set_relocated_history_root(std::move(root));
}

void drop_if_blank(std::optional<std::string>& value) {
  if (value && is_blank(*value)) value.reset();
}

void move_bad_file_aside(const std::filesystem::path& file, std::string_view reason) {
  auto moved = move_aside(file, reason);
  std::fprintf(stderr, "[history-folder] history_folder.json is %s; %s\n", std::string(reason).c_str(),
               moved.ok() ? ("moved to " + moved->filename().string()).c_str() : "could not be moved aside");
}

}  // namespace

std::optional<HistoryFolderConfig> load_history_folder_config(const std::filesystem::path& data_root) {
  auto bytes = read_file_capped(data_root, kHistoryFolderConfigRel, kHistoryFolderConfigMaxBytes);
  auto file = data_root / kHistoryFolderConfigRel;
  if (!bytes.ok()) {
    if (bytes.error().message == "file_too_large") move_bad_file_aside(file, "oversized");
    if (is_not_a_regular_file(bytes.error())) move_bad_file_aside(file, "corrupt");
    return std::nullopt;
  }
  auto config = kit::read_json_text<HistoryFolderConfig>(*bytes);
  if (!config.ok()) {
    move_bad_file_aside(file, "corrupt");
    return std::nullopt;
  }
  if (config->storage_kind) config->storage_kind = truncate_utf8_to(*config->storage_kind, 64);
  config->path = truncate_utf8_to(config->path, 262144);
  if (config->bookmark) config->bookmark = truncate_utf8_to(*config->bookmark, 524288);
  drop_if_blank(config->storage_kind);
  drop_if_blank(config->bookmark);
  return std::move(config).value();
}

IoStatus save_history_folder_config(const std::filesystem::path& data_root,
                                    const HistoryFolderConfig& config) {
  return write_json_atomic(data_root, kHistoryFolderConfigRel, config);
}

bool history_folder_active(const std::filesystem::path& data_root) {
  if (history_root_relocated()) return true;
  auto config = load_history_folder_config(data_root);
  if (!config) return false;
  if (config->storage_kind == "cloudHistoryWebdav") return true;
  return !is_blank(config->path);
}

void history_folder_refresh(const std::filesystem::path& data_root) {
  auto config = load_history_folder_config(data_root);
  if (!config || config->storage_kind == "cloudHistoryWebdav" || is_blank(config->path)) {
    set_relocated_root(std::nullopt);
    return;
  }
  set_relocated_root(std::filesystem::path(std::string(trim_unicode_whitespace(config->path))));
}

}  // namespace kelvo::history
