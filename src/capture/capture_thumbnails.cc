#include "capture/capture_thumbnails.h"

namespace kelvo::capture {

void checkpoint_write_thumbnails(const AppState&, const history::HistoryStoragePoolsConfig&, history::LocalHistory&,
                                 std::string_view, std::string_view, history::LocalHistoryVersion&,
                                 std::string_view) {}

void checkpoint_enqueue_thumbnail_job(const AppState&, std::string_view, std::string_view,
                                      const history::LocalHistoryVersion&,
                                      const std::optional<std::filesystem::path>&) {}

}  // namespace kelvo::capture
