#include "watch/folder_change_marks.h"

#include <unistd.h>

namespace kelvo::watch {

std::string_view walk_everything_reason_text(WalkEverythingReason reason) {
  switch (reason) {
    case WalkEverythingReason::none: return "none";
    case WalkEverythingReason::first_use: return "first_use";
    case WalkEverythingReason::queue_overflow: return "queue_overflow";
    case WalkEverythingReason::watch_limit: return "watch_limit";
    case WalkEverythingReason::watch_failed: return "watch_failed";
    case WalkEverythingReason::unreadable_folder: return "unreadable_folder";
    case WalkEverythingReason::root_replaced: return "root_replaced";
    case WalkEverythingReason::remote_file_system: return "remote_file_system";
    case WalkEverythingReason::periodic: return "periodic";
    case WalkEverythingReason::asked: return "asked";
    case WalkEverythingReason::read_failed: return "read_failed";
  }
  return "none";
}

FolderChangeMarks::FolderChangeMarks(std::filesystem::path root, FolderChangeMarksOptions options)
    : root_(std::move(root)), options_(options) {}

FolderChangeMarks::~FolderChangeMarks() {
  if (fd_ >= 0) ::close(fd_);
}

// Not armed yet: every ask walks everything.
FolderChanges FolderChangeMarks::take_changes() {
  FolderChanges answer;
  answer.walk_everything = WalkEverythingReason::first_use;
  return answer;
}

void FolderChangeMarks::mark_folder_again(std::string_view) {}

void FolderChangeMarks::distrust() {}

}  // namespace kelvo::watch
