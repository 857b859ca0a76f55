/*
 * Keeps a version's note, tags and summary in step with its annotations, from which they are
 * derived. Normalizing folds an older note and tags into one annotation if the list is empty, then
 * derives; setting the note edits the annotation with the version's own id and derives at the end.
 * Deriving leaves the fields alone when the list is empty, so whoever removes the last annotation
 * must clear them. All of this changes the objects in memory only.
 */
#include "history/versions/version_annotations.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "base/clock.h"
#include "base/utf8.h"

namespace kelvo::history {
namespace {

// Oldest first, with equal times ordered by id, so the result does not hang on the stored order;
// the order matters because the last note wins.
void sort_annotations(std::vector<VersionAnnotationEntry>& annotations) {
  std::stable_sort(annotations.begin(), annotations.end(),
                   [](const VersionAnnotationEntry& a, const VersionAnnotationEntry& b) {
                     if (a.created_at != b.created_at) return a.created_at < b.created_at;
                     return a.id < b.id;
                   });
}

// Neither a note nor a tag that is not blank.
bool annotation_blank(const VersionAnnotationEntry& a) {
  return trim_unicode_whitespace(a.note).empty() &&
         std::all_of(a.tags.begin(), a.tags.end(),
                     [](const std::string& tag) { return trim_unicode_whitespace(tag).empty(); });
}

}  // namespace

void version_derive_note_tags(LocalHistoryVersion& version) {
  if (version.annotations.empty()) return;
  sort_annotations(version.annotations);
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen;
  std::string note;
  // Tags add up in order of first appearance, while each later note that is not blank replaces the
  // one before: "a" at time 10 and a blank note at 20 leave "a".
  for (const auto& a : version.annotations) {
    for (const auto& tag : a.tags) {
      std::string t(trim_unicode_whitespace(tag));
      if (!t.empty() && seen.insert(t).second) tags.push_back(std::move(t));
    }
    const std::string_view n = trim_unicode_whitespace(a.note);
    if (!n.empty()) note = std::string(n);
  }
  version.tags = std::move(tags);
  // Cut as the loader cuts them, so that a version read back is the version saved.
  version.summary = note.empty() ? std::nullopt : std::optional<std::string>(truncate_utf8_to(note, kVersionSummaryMaxBytes));
  // Must follow the summary, which is cut from the same `note`: a note within the limit is moved
  // away here.
  version.note = note.size() > kVersionNoteMaxBytes ? truncate_utf8_to(note, kVersionNoteMaxBytes) : std::move(note);
}

void version_normalize_annotations(LocalHistoryVersion& version) {
  // Only an empty list is folded, so a second call does not fold the derived note again.
  if (version.annotations.empty()) {
    const std::string_view note = trim_unicode_whitespace(version.note);
    std::vector<std::string> tags;
    for (const auto& tag : version.tags) {
      const std::string_view t = trim_unicode_whitespace(tag);
      if (!t.empty()) tags.emplace_back(t);
    }
    if (note.empty() && tags.empty()) return;
    VersionAnnotationEntry legacy;
    legacy.id = "ann_legacy_" + version.id;
    legacy.note = std::string(note);
    legacy.tags = std::move(tags);
    // The version's own time places the folded note before annotations added later; a zero
    // timestamp counts as none.
    legacy.created_at = version.timestamp_ms != 0 ? version.timestamp_ms : now_ms();
    version.annotations.push_back(std::move(legacy));
  }
  version_derive_note_tags(version);
}

// Must stay the id the fold gives, or setting a note would add a second annotation beside the
// folded one.
std::string version_note_annotation_id(const LocalHistoryVersion& version) { return "ann_legacy_" + version.id; }

void version_set_note_annotation(LocalHistoryVersion& version, const std::optional<std::string>& note,
                                 const std::optional<std::vector<std::string>>& tags, uint64_t now) {
  version_normalize_annotations(version);
  std::vector<VersionAnnotationEntry>& annotations = version.annotations;
  const std::string own_id = version_note_annotation_id(version);
  auto own = std::find_if(annotations.begin(), annotations.end(),
                          [&](const VersionAnnotationEntry& a) { return a.id == own_id; });
  if (own == annotations.end()) {
    VersionAnnotationEntry made;
    made.id = own_id;
    made.created_at = version.timestamp_ms != 0 ? version.timestamp_ms : now;
    annotations.push_back(std::move(made));
    // The push may move the vector's storage, so the iterator is taken anew. Nothing is added
    // after this, which keeps it valid until the final erase.
    own = annotations.end() - 1;
  }
  // An absent note leaves the text as it was; an empty one clears it.
  if (note) own->note = *note;
  std::unordered_set<std::string> emptied;  // others whose every tag was taken away
  // The own annotation may go as well if it ends up blank, so one made above and given nothing
  // leaves no trace.
  emptied.insert(own_id);
  if (tags) {
    const std::unordered_set<std::string> wanted(tags->begin(), tags->end());
    std::unordered_set<std::string> held_elsewhere;
    for (VersionAnnotationEntry& a : annotations) {
      if (a.id == own_id) continue;
      const size_t before = a.tags.size();
      // The stored tag is trimmed for the comparison but a wanted one is not, so padded text in
      // `tags` matches nothing stored.
      std::erase_if(a.tags, [&](const std::string& tag) {
        return !wanted.contains(std::string(trim_unicode_whitespace(tag)));
      });
      // Only an annotation that lost a tag in this call may be dropped; one that was blank before
      // is left.
      if (a.tags.size() != before && annotation_blank(a)) emptied.insert(a.id);
      for (const std::string& tag : a.tags) held_elsewhere.insert(std::string(trim_unicode_whitespace(tag)));
    }
    own->tags.clear();
    // The own annotation takes just the tags no other holds. With x and y wanted and another
    // annotation holding x and z, z is erased, x stays there and y comes here. The derived order
    // thus follows the annotations, not `tags`.
    for (const std::string& tag : *tags) {
      if (!held_elsewhere.contains(tag)) own->tags.push_back(tag);
    }
  }
  if (note && !trim_unicode_whitespace(*note).empty()) {
    // Made the newest: the note just set is the version's note.
    for (const VersionAnnotationEntry& a : annotations) {
      if (a.id == own_id) continue;
      if (a.created_at > own->created_at || (a.created_at == own->created_at && a.id > own_id)) {
        // With the own time 100, another at 150 and now 200, the own becomes 200. Taking the
        // maximum keeps it from falling before the other when the clock is behind.
        own->created_at = std::max(now, a.created_at);
      }
    }
  }
  // Blankness is tested again because the own annotation may have gained a note or tags since its
  // id was entered.
  std::erase_if(annotations,
                [&](const VersionAnnotationEntry& a) { return emptied.contains(a.id) && annotation_blank(a); });
  if (annotations.empty()) {
    version.note.clear();
    version.tags.clear();
    version.summary.reset();
    return;
  }
  version_derive_note_tags(version);
}

// Derives nothing itself: the caller brings the version's fields in line afterwards.
void annotations_remove_id(std::vector<VersionAnnotationEntry>& annotations,
                           std::string_view annotation_id) {
  std::erase_if(annotations, [&](const VersionAnnotationEntry& a) { return a.id == annotation_id; });
}

}  // namespace kelvo::history
