/*
 * Looks up the installed queue on each call and forwards jobs and abandoned drawings to it.
 */
#include "previews/version_thumb_queue.h"

#include "previews/version_thumb_drawing.h"

namespace kelvo::previews {

void version_thumb_enqueue(const AppState& state, VersionThumbJob job, ThumbQueuePriority priority) {
  if (auto* queue = state.services->find<VersionThumbQueue>()) queue->enqueue(std::move(job), priority);
}

void VersionThumbQueue::let_go(std::shared_ptr<const VersionThumbDrawing> drawing) { drawing.reset(); }

void version_thumb_let_go(const AppState& state, std::shared_ptr<const VersionThumbDrawing> drawing) {
  // The count includes this parameter: 1 means the caller moved its reference in, while a caller
  // keeping a copy makes it 2.
  if (!drawing || drawing.use_count() != 1) return;  // another holder still waits for it
  drawing->stop();
  // With no queue, the drawing is released when the parameter is destroyed.
  if (auto* queue = state.services ? state.services->find<VersionThumbQueue>() : nullptr)
    queue->let_go(std::move(drawing));
}

}  // namespace kelvo::previews
