#include "app/background_memory.h"

#include <chrono>

#include "base/malloc_reuse.h"
#include "desktop_shell/weekly_digest.h"
#include "history/branches/branch_head_cache.h"
#include "history/documents/kept_documents.h"
#include "history/documents/kept_views.h"
#include "history/index/archive_catalog_file.h"
#include "history/index/history_index_parse_cache.h"
#include "history_commands/open/prefetch_commands.h"
#include "os/process/resident_file_pages.h"
#include "os/runtime/runtime.h"
#include "webdav/items/item_store.h"

namespace kelvo {

namespace {

// The caches of the process (not of a service) that grow with use, each within its own
// byte bound while the window is shown (docs/ARCHITECTURE.md, "Memory kept between calls").
void drop_process_caches() {
  history::history_index_parse_cache_drop();
  history::archive_catalog_cache_drop();
  history::branch_head_cache_drop();
  webdav::items_store_cache_drop();
  history_commands::prefetch_registry_drop();
  desktop_shell::weekly_digest_cache_clear();
}

}  // namespace

void shed_memory_for_background(Services& services) {
  if (auto* kept = services.find<history::KeptHistoryDocuments>()) kept->clear();
  if (auto* views = services.find<history::KeptHistoryViews>()) views->clear();
  drop_process_caches();
  (void)give_back_freed_memory(/*force=*/true);
  // The page ends after this (its webview goes with the window's hiding), and work the
  // page asked for may still be running: what they free goes back at the next idle
  // give-back, a minute to a minute and a half from now.
  give_back_again_when_idle();
}

TimerHandle start_idle_memory_give_back() {
  return runtime().every(std::chrono::milliseconds(kIdleGiveBackCheckMs),
                         [] { (void)give_back_freed_memory(/*force=*/false); });
}

bool after_background_work(int64_t every_ms) { return give_back_after_background_work(every_ms); }

void hand_back_window_code() {
  // What the page's ending and the work it asked for filled again since the close (the
  // tray's refresh parses the history index, which its cache would keep: some 17 MB for
  // a full index) and freed meanwhile goes first.
  drop_process_caches();
  (void)give_back_freed_memory(/*force=*/true);
  (void)page_out_file_mappings();
}

}  // namespace kelvo
