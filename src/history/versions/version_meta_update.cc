/*
 * Turns a set of optional changes into one edit of a stored version. history_apply_version_meta
 * wraps apply_meta_update in a callback and hands it to history_edit_located_version, which finds
 * the version, runs the callback and saves. The steps of apply_meta_update depend on their order,
 * since later ones override or read what earlier ones wrote.
 */
#include "history/versions/version_meta_update.h"

#include <utility>

#include "base/clock.h"
#include "base/utf8.h"
#include "history/versions/located_version_edit.h"
#include "history/versions/milestone_title.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_annotations.h"

namespace kelvo::history {
namespace {

bool meta_text_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Trimmed, blanks removed, the given order; repeats stay.
std::vector<std::string> meta_trimmed_tags(const std::vector<std::string>& given) {
  std::vector<std::string> tags;
  for (const std::string& tag : given) {
    const std::string_view t = trim_unicode_whitespace(tag);
    if (!t.empty()) tags.emplace_back(t);
  }
  return tags;
}

void apply_meta_update(LocalHistoryVersion& v, const VersionMetaUpdate& update, uint64_t now) {
  if (update.pinned) v.pinned = *update.pinned;
  std::optional<std::string> note;
  if (update.note) note = std::string(trim_unicode_whitespace(*update.note));
  std::optional<std::vector<std::string>> tags;
  if (update.tags) tags = meta_trimmed_tags(*update.tags);
  // Tests presence, not content: a blank note is an engaged empty string and still gets through,
  // which is how a note is cleared.
  if (note || tags) version_set_note_annotation(v, note, tags, now);

  // An explicit flag wins over the pin: pinned true with is_milestone false leaves a pinned
  // version that is no milestone.
  if (update.is_milestone) {
    v.is_milestone = *update.is_milestone;
    if (!v.is_milestone) v.milestone_title.reset();
  } else if (update.pinned) {
    v.is_milestone = *update.pinned;
    if (!v.is_milestone) v.milestone_title.reset();
  }
  // Comes after the flag, so a non-blank title makes a milestone even when the same update says
  // is_milestone false.
  if (update.milestone_title) {
    const std::string_view title = trim_unicode_whitespace(*update.milestone_title);
    if (title.empty()) {
      v.milestone_title.reset();
    } else {
      v.milestone_title = std::string(title);
      v.is_milestone = true;
    }
  }
  if (update.reason && !meta_text_blank(*update.reason)) {
    const std::string_view reason = trim_unicode_whitespace(*update.reason);
    v.reason = std::string(reason);
    v.reason_label = std::string(save_reason_label(reason));
  }
  // Must follow the note and title steps, so that the comparison sees the values this update
  // leaves.
  if (update.note) drop_milestone_title_matching_note(v);
  // Reads the version's resulting note, not update.note, so it also follows a change made through
  // tags alone.
  const std::string_view summary = trim_unicode_whitespace(v.note);
  if (summary.empty()) {
    v.summary.reset();
  } else {
    v.summary = std::string(summary);
  }
}

}  // namespace

IoResult<LocalHistoryVersion> history_apply_version_meta(const AppState& state, std::string_view drive_id,
                                                         std::string_view file_name, std::string_view version_id,
                                                         const VersionMetaUpdate& update,
                                                         const std::optional<HistoryStoragePoolsConfig>& config) {
  LocatedVersionEdit edit;
  // Captures by reference, so it may run only during this call. The clock is read when the edit
  // runs.
  edit.change = [&](LocalHistoryVersion& v) -> IoStatus {
    apply_meta_update(v, update, unix_ms_from(state.services->clock->wall_now()));
    return {};
  };
  return history_edit_located_version(state, drive_id, file_name, version_id, edit, config);
}

}  // namespace kelvo::history
