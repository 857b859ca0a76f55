// A version's annotations (notes with tags that the user attached) and the note, tags
// and summary derived from them.
//
// Once a version has annotations, its own note and tags are derived from them; editing
// operations change annotations, never note and tags directly. Everything works in
// memory on a version the caller owns; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/records/local_history_version.h"

namespace kelvo::history {

// With annotations: sorts them by createdAt ascending, equal times by id in byte order
// (stable); tags become the distinct trimmed non-blank tags of all annotations in that
// order (first occurrence kept); note becomes the trimmed note of the newest
// annotation whose note is not blank ("" when none), cut to kVersionNoteMaxBytes;
// summary becomes that note cut to kVersionSummaryMaxBytes, absent when empty (both cut
// on a UTF-8 character boundary, as the loader cuts them). Without annotations nothing
// changes.
void version_derive_note_tags(LocalHistoryVersion& version);

// Sorts and derives as above. A version without annotations whose trimmed note or
// trimmed non-blank tags are not empty first gets one annotation holding them:
// id "ann_legacy_" + the version's id, the trimmed note, those tags (order and repeats
// kept), createdAt the version's timestampMs (now when that is 0). Idempotent.
void version_normalize_annotations(LocalHistoryVersion& version);

// The id of the version's note annotation: the one annotation that holds the note
// and tags set on the version itself (the metadata update), "ann_legacy_" + the
// version's id, the id under which a note from before annotations is folded too.
std::string version_note_annotation_id(const LocalHistoryVersion& version);

// Sets the note and tags the user gave the version itself (each absent when not given;
// both already trimmed, blank tags removed), after version_normalize_annotations.
// Only the note annotation (found by its id; made when missing, dated the version's
// timestampMs, now when that is 0) changes for the note: a given note becomes its
// note, and a non-blank one makes it the newest annotation (dated `now`, or the
// newest other annotation's time when that is later), so it is the version's note.
// Given tags are the version's whole tag list: every other annotation keeps only its
// tags that are in it, and the note annotation holds the given tags that no other
// annotation holds (the given order, repeats kept). An annotation left with neither a
// note nor a tag is removed (the note annotation, or another whose every tag was
// taken away); every other annotation is kept as it is. Then note, tags and summary
// are derived again (version_derive_note_tags); with no annotation left the note and
// tags are empty and the summary absent.
void version_set_note_annotation(LocalHistoryVersion& version, const std::optional<std::string>& note,
                                 const std::optional<std::vector<std::string>>& tags, uint64_t now);

// Removes every annotation whose id equals `annotation_id` exactly; the rest keep
// their order.
void annotations_remove_id(std::vector<VersionAnnotationEntry>& annotations,
                           std::string_view annotation_id);

}  // namespace kelvo::history
