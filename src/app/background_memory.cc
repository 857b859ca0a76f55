#include "app/background_memory.h"

#include <chrono>

#include "base/malloc_reuse.h"
#include "history/documents/kept_documents.h"
#include "history/index/history_index_parse_cache.h"
#include "os/runtime/runtime.h"

namespace kelvo {

void shed_memory_for_background(Services& services) {
  if (auto* kept = services.find<history::KeptHistoryDocuments>()) kept->clear();
  history::history_index_parse_cache_drop();
  (void)give_back_freed_memory(/*force=*/true);
}

TimerHandle start_idle_memory_give_back() {
  return runtime().every(std::chrono::milliseconds(kIdleGiveBackCheckMs),
                         [] { (void)give_back_freed_memory(/*force=*/false); });
}

}  // namespace kelvo
