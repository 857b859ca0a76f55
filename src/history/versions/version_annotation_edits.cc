/*
 * Builds each edit of a stored version as two callbacks, one judging the input and one changing
 * the version, and passes both to history_edit_located_version. The text is trimmed beforehand, so
 * the callbacks work on prepared values. They hold references and views to locals and to the
 * caller's arguments, so they must not outlive that call. The two annotation edits first bring the
 * version's annotations into normal form and afterwards bring its note, tags and summary in line
 * with them.
 */
#include "history/versions/version_annotation_edits.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/random_uuid.h"
#include "base/utf8.h"
#include "history/versions/located_version_edit.h"
#include "history/versions/version_annotations.h"

namespace kelvo::history {
namespace {

IoStatus annotation_edit_failure(IoErrorKind kind, const char* code) { return failure(IoError::with_message(kind, code)); }

// Trimmed, blanks dropped, a tag already taken not taken again; the given order.
std::vector<std::string> annotation_distinct_tags(const std::vector<std::string>& given) {
  std::vector<std::string> tags;
  for (const std::string& tag : given) {
    std::string t(trim_unicode_whitespace(tag));
    // The first of equal tags keeps its place, compared with case: " a ", "b", "a" gives "a", "b".
    if (!t.empty() && std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(std::move(t));
  }
  return tags;
}

}  // namespace

IoResult<LocalHistoryVersion> history_annotation_append_core(const AppState& state, std::string_view drive_id,
                                                             std::string_view file_name,
                                                             std::string_view version_id, std::string_view note,
                                                             const std::vector<std::string>& tags,
                                                             const std::optional<HistoryStoragePoolsConfig>& config) {
  VersionAnnotationEntry entry;
  entry.note = std::string(trim_unicode_whitespace(note));
  entry.tags = annotation_distinct_tags(tags);
  // Worked out here but reported only from check_input, so that a missing history is told before a
  // blank input.
  const bool empty = entry.note.empty() && entry.tags.empty();
  LocatedVersionEdit edit;
  edit.check_input = [empty]() -> IoStatus {
    if (empty) return annotation_edit_failure(IoErrorKind::invalid_data, "invalid_data");
    return {};
  };
  // `entry` is moved into the version, so this callback is good for one run; a second would add an
  // annotation without its text.
  edit.change = [&](LocalHistoryVersion& v) -> IoStatus {
    // Must come before the push: an older note is folded only while the list is empty, and
    // deriving would then overwrite it with the new annotation's values.
    version_normalize_annotations(v);
    entry.id = "ann_" + random_uuid_v4();
    entry.created_at = unix_ms_from(state.services->clock->wall_now());
    v.annotations.push_back(std::move(entry));
    version_derive_note_tags(v);
    return {};
  };
  return history_edit_located_version(state, drive_id, file_name, version_id, edit, config);
}

IoResult<LocalHistoryVersion> history_annotation_delete_core(const AppState& state, std::string_view drive_id,
                                                             std::string_view file_name,
                                                             std::string_view version_id,
                                                             std::string_view annotation_id,
                                                             const std::optional<HistoryStoragePoolsConfig>& config) {
  const std::string_view id = trim_unicode_whitespace(annotation_id);
  LocatedVersionEdit edit;
  edit.check_input = [id]() -> IoStatus {
    if (id.empty()) return annotation_edit_failure(IoErrorKind::invalid_data, "invalid_data");
    return {};
  };
  edit.change = [id](LocalHistoryVersion& v) -> IoStatus {
    // Folding first gives an older note its "ann_legacy_" id, so the removal below can find it.
    version_normalize_annotations(v);
    const size_t before = v.annotations.size();
    annotations_remove_id(v.annotations, id);
    // The removal reports no count, so an unchanged size is what tells that no annotation had this
    // id.
    if (v.annotations.size() == before) return annotation_edit_failure(IoErrorKind::not_found, "version_not_found");
    if (!v.annotations.empty()) {
      version_derive_note_tags(v);
    } else {
      // Deriving does nothing for an empty list, so the values of the last annotation would stay
      // unless cleared here.
      v.note.clear();
      v.tags.clear();
      v.summary.reset();
    }
    return {};
  };
  return history_edit_located_version(state, drive_id, file_name, version_id, edit, config);
}

IoResult<LocalHistoryVersion> history_version_set_ai_summary(const AppState& state, std::string_view drive_id,
                                                             std::string_view file_name,
                                                             std::string_view version_id, std::string_view summary,
                                                             const std::optional<HistoryStoragePoolsConfig>& config) {
  const std::string_view text = trim_unicode_whitespace(summary);
  LocatedVersionEdit edit;
  edit.check_input = [text]() -> IoStatus {
    if (text.empty()) return annotation_edit_failure(IoErrorKind::invalid_input, "invalid_input");
    return {};
  };
  // Neither folds nor derives: an older note without annotations stays as it is through this edit.
  edit.change = [text](LocalHistoryVersion& v) -> IoStatus {
    v.ai_summary = std::string(text);
    return {};
  };
  return history_edit_located_version(state, drive_id, file_name, version_id, edit, config);
}

}  // namespace kelvo::history
