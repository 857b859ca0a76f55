/*
 * Turns version ids sent by a page into jobs on the version thumbnail queue. Both commands
 * validate the drive and file into one pair, then the ids, and pass them to a shared helper that
 * builds the job from the state's root and queues it as priority. They differ on a refused id: the
 * list passes over it, the single request fails with its code.
 */
#include "history_commands/previews/thumb_priority_commands.h"

#include "core/argument_checks.h"
#include "core/input_checks.h"
#include "history_commands/history_command_support.h"
#include "previews/version_thumb_queue.h"

namespace kelvo::history_commands {
namespace {

void enqueue_priority(const AppState& state, const std::pair<std::string, history::FileKey>& drive_file,
                      std::string version_id) {
  previews::version_thumb_enqueue(
      state, previews::VersionThumbJob{state.root, drive_file.first, drive_file.second.str(), std::move(version_id), {}},
      previews::ThumbQueuePriority::priority);
}

}  // namespace

Status history_warm_version_thumbs(AppState& state, const std::string& drive_id, const std::string& file_name,
                                   const std::vector<std::string>& version_ids) {
  auto drive_file = validate_drive_file_key(drive_id, file_name);
  if (!drive_file) return std::move(drive_file).take_failure();
  // One validated pair serves the whole loop. An empty list, or one whose ids are all refused,
  // queues nothing and still answers success.
  for (const std::string& raw : version_ids) {
    if (auto id = validate_id_input(raw)) enqueue_priority(state, *drive_file, std::move(id).value());
  }
  return {};
}

Status history_focus_version_for_thumbs(AppState& state, const std::string& drive_id, const std::string& file_name,
                                        const std::string& version_id) {
  auto drive_file = validate_drive_file_key(drive_id, file_name);
  if (!drive_file) return std::move(drive_file).take_failure();
  auto id = validate_id_input(version_id);
  if (!id) return std::move(id).take_failure();
  enqueue_priority(state, *drive_file, std::move(id).value());
  return {};
}

}  // namespace kelvo::history_commands
