#include "drives/portable_history_link.h"

#include <mutex>

namespace kelvo {

namespace {

std::mutex g_mutex;
PortableHistoryLink g_link;

PortableHistoryLink with_defaults(PortableHistoryLink link) {
  if (!link.history_folder_active) link.history_folder_active = [](const auto&) { return true; };
  if (!link.use_history_folder) {
    link.use_history_folder = [](const auto&, const auto&, const auto&) { return false; };
  }
  if (!link.export_file_ids) link.export_file_ids = [](const auto&, const auto&) { return IoStatus{}; };
  if (!link.import_file_ids) link.import_file_ids = [](const auto&, const auto&) { return IoStatus{}; };
  if (!link.history_folder_refresh) link.history_folder_refresh = [](const auto&) {};
  return link;
}

}  // namespace

void set_portable_history_link(PortableHistoryLink link) {
  std::lock_guard lock(g_mutex);
  g_link = std::move(link);
}

PortableHistoryLink portable_history_link() {
  std::lock_guard lock(g_mutex);
  return with_defaults(g_link);
}

}  // namespace kelvo
