#include "previews/version_thumb_queue.h"

namespace kelvo::previews {

void version_thumb_enqueue(const AppState& state, VersionThumbJob job, ThumbQueuePriority priority) {
  if (auto* queue = state.services->find<VersionThumbQueue>()) queue->enqueue(std::move(job), priority);
}

}  // namespace kelvo::previews
