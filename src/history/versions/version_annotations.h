// A version's annotations (notes with tags that the user attached) and the note, tags
// and summary derived from them.
//
// Once a version has annotations, its own note and tags are derived from them; editing
// operations change annotations, never note and tags directly. Everything works in
// memory on a version the caller owns; nothing fails.
#pragma once

#include <string_view>
#include <vector>

#include "history/records/local_history_version.h"

namespace kelvo::history {

// With annotations: sorts them by createdAt ascending, equal times by id in byte order
// (stable); tags become the distinct trimmed non-blank tags of all annotations in that
// order (first occurrence kept); note becomes the trimmed note of the newest
// annotation whose note is not blank ("" when none); summary becomes that note, absent
// when empty. Without annotations nothing changes.
void version_derive_note_tags(LocalHistoryVersion& version);

// Sorts and derives as above. A version without annotations whose trimmed note or
// trimmed non-blank tags are not empty first gets one annotation holding them:
// id "ann_legacy_" + the version's id, the trimmed note, those tags (order and repeats
// kept), createdAt the version's timestampMs (now when that is 0). Idempotent.
void version_normalize_annotations(LocalHistoryVersion& version);

// Removes every annotation whose id equals `annotation_id` exactly; the rest keep
// their order.
void annotations_remove_id(std::vector<VersionAnnotationEntry>& annotations,
                           std::string_view annotation_id);

}  // namespace kelvo::history
