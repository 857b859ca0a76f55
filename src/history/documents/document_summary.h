// What a save of a long history needs to know of its document, kept beside it so that
// it can be known without parsing tens of thousands of versions.
//
// A long document (document_journal.h) carries a small derived file beside it,
// history.json.summary (derived_beside_file.h): compact JSON through the record kit,
// record "HistoryDocumentSummary". It holds the document's fields but the versions
// (its branch table gives each branch's head), its newest versions (the first
// kHistorySummaryNewestVersions of its list, fewer where the next version has the same
// time, so that every version not held is strictly older than each one held, and
// fewer, halved, while their text passes 256 KiB), the
// true number of versions, the length of its delta chain (delta_chain_length), and the
// stamps of the base and of the journal with the base the journal's first line names.
//
// Who writes it: a write handle's commit (file_history.h) whose document is as saved
// and as the loader reads it (the swept marker's "as saved", swept_folder_marker.h),
// sorted newest first, right after it saved, under the file's stripe. Any other save
// leaves the summary as it was, whose stamps then no longer match the document.
//
// Who trusts it: only a reader for whom the stamps recorded are those of the document
// now, and the journal (if any) still names the base the summary recorded; a summary
// that does not read, is missing, is of another document, or disagrees with itself is
// not known, and the reader takes the document whole. The next save that writes it
// repairs it. Like the marker, it can be fooled only by a writer that makes no claim and
// leaves the base and the journal with the very stamps recorded (the same size, inode
// and times to the nanosecond).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "history/records/local_history_document.h"

namespace kelvo::history {

// The most versions a summary holds.
inline constexpr size_t kHistorySummaryNewestVersions = 32;

struct HistoryDocumentSummary {
  // The document's fields but the versions, and its newest versions, newest first.
  LocalHistory newest;
  // How many versions the document holds (at least those in `newest`).
  uint64_t version_count = 0;
  // delta_chain_length of the whole document.
  uint32_t delta_chain = 0;
};

// The summary's file beside the document at `document`.
std::filesystem::path history_summary_path(const std::filesystem::path& document);

// Under the file's stripe, right after a save left `doc` at `document` as the loader
// reads it: writes its summary with the stamps the document has now. Writes nothing for
// a document that is not sorted newest first, whose newest versions all share one time
// with an older one, or whose newest version alone passes 256 KiB (the summary left then
// no longer matches the document). Returns
// whether it wrote; a failure is not reported (a summary not written is not known).
bool history_summary_write(const std::filesystem::path& document, const LocalHistory& doc);

// history_summary_write for a save that knew the document only by its summary
// `before` and put `added` new versions at its front: `doc` holds the document's fields
// as saved, those versions, then exactly the versions `before` held (by id, as held).
// The count is `before`'s and the added; the chain as the versions show it. Writes
// nothing for any other `doc`, or when the chain runs through every version it holds
// while others are not held (its length is not known then); the summary left then no
// longer matches the document.
bool history_summary_write_after_front(const std::filesystem::path& document, const HistoryDocumentSummary& before,
                                       const LocalHistory& doc, size_t added);

// history_summary_write for a save that knew the document only by its summary `before`
// and changed the one version `changed_id` among those held, in place: `doc` holds the
// document's fields as saved, then exactly `before`'s versions in their order, each as
// held but that one. The count is `before`'s; the chain as for
// history_summary_write_after_front. Writes nothing for any other `doc`.
bool history_summary_write_after_change(const std::filesystem::path& document, const HistoryDocumentSummary& before,
                                        const LocalHistory& doc, std::string_view changed_id);

// The summary beside `document`, when it speaks for the document as it is now (see
// above); none otherwise.
std::optional<HistoryDocumentSummary> history_summary_read(const std::filesystem::path& document);

// history_summary_read of the document "history.json" in the open history folder
// `folder_fd`: the summary, the base and the journal examined and opened beneath it,
// never through a link.
std::optional<HistoryDocumentSummary> history_summary_read_in(int folder_fd);

// The version `version_id` as the document at `document` holds it now, when its summary
// speaks for the document (history_summary_read) and holds that version among its
// newest; none otherwise (the caller then reads the document). For a reader of one
// version just recorded, which need not parse a long document for it.
std::optional<LocalHistoryVersion> history_summary_version(const std::filesystem::path& document,
                                                           std::string_view version_id);

// Test seam: `hook` runs as each write of a summary begins (a test kills the process
// there, between a save and its summary); empty puts the plain write back. Process-wide.
void history_summary_set_before_write_for_testing(std::function<void()> hook);

}  // namespace kelvo::history
