/*
 * Compares trimmed views of note and title without rewriting either; letter case and inner spacing
 * count, so "Final" and "final" differ.
 */
#include "history/versions/milestone_title.h"

#include <string_view>

#include "base/utf8.h"

namespace kelvo::history {

void drop_milestone_title_matching_note(LocalHistoryVersion& version) {
  const std::string_view note = trim_unicode_whitespace(version.note);
  if (note.empty() || !version.milestone_title || trim_unicode_whitespace(*version.milestone_title) != note) return;
  version.milestone_title.reset();
  if (!version.pinned) version.is_milestone = false;
}

}  // namespace kelvo::history
