// QueueEntry: one piece of network work of the placeholder drive (fetch an item's
// content, upload a changed file, create, rename or delete an item on the drive's
// server). The provider program writes each new entry as a file of its own into the
// queue inbox; the desktop program keeps them in Queue/pending.json (queue_files.h).
//
// Reading is strict per entry: an object with the fifteen keys below (others are
// skipped), "type", "domainId", "itemId" and "timestamp" required, "attempts" a plain
// integer of 0..4294967295, a key met twice refuses the entry. The bounds of the
// pending list (the field caps, attempts at most 1 000 000) are applied only when the
// list is read back (queue_entry_bound), never to an inbox record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"

namespace kelvo::cloud_files {

inline constexpr std::string_view kTrashContainerId = "NSFileProviderTrashContainerItemIdentifier";

// Bounds of an entry read from the pending list, in bytes.
inline constexpr size_t kEntryTypeMaxBytes = 64;
inline constexpr size_t kEntryIdMaxBytes = 8192;
inline constexpr size_t kEntryPathMaxBytes = 262144;
inline constexpr uint32_t kEntryMaxAttempts = 1000000;

struct QueueEntry {
  std::string type;  // "download", "warmup", "create", "modify", "delete" (others kept as read)
  std::string domain_id;
  std::string item_id;
  std::optional<std::string> contents_path;
  std::optional<std::string> target_path;
  std::optional<std::string> previous_path;
  std::optional<std::string> parent_item_id;
  std::optional<bool> is_dir;
  std::optional<std::string> expected_etag;
  double timestamp = 0;
  uint32_t attempts = 0;
  std::optional<double> next_attempt_at;  // seconds since the Unix epoch
  std::optional<std::string> last_error;
  std::optional<bool> urgent;
  // The order the provider made the change in, rising across its restarts; none on
  // records written before it numbered them (those were all made earlier).
  std::optional<uint64_t> sequence;

  bool operator==(const QueueEntry&) const = default;
};

// The entry's own JSON text (the text of one inbox file: one object, white space
// after it). The error is the reader's message with its position.
Result<QueueEntry, std::string> queue_entry_parse(std::string_view text);

// What reading a pending list's bytes gave: the entries that read, and one line for
// each element that did not (its index and the reader's message).
struct QueueListParse {
  std::vector<QueueEntry> entries;
  std::vector<std::string> dropped;
};

// The bytes of a pending list: a JSON array of entries. An element that is refused
// is left out alone (noted in `dropped`); text that is not a JSON array, or JSON that
// is not well formed, fails with the reader's message.
Result<QueueListParse, std::string> queue_list_parse(std::string_view bytes);

// Appends `entries` to `out` as the pending list's pretty JSON: all fifteen keys of
// each entry in their order, absent members as null, two spaces a level, "[]" for
// none, no line break after the closing bracket.
void queue_list_serialize(const std::vector<QueueEntry>& entries, std::string& out);

// The pending list's bounds applied to one entry read from it: the strings cut on a
// character boundary, the optional strings left blank by the cut made absent,
// attempts held at 1 000 000.
void queue_entry_bound(QueueEntry& entry);

// The order key of an entry: its sequence, 0 for one without (made before the provider
// numbered its records, so before every numbered one).
inline uint64_t entry_order(const QueueEntry& e) { return e.sequence.value_or(0); }

// Puts `entries` in the order their changes were made (entry_order), keeping the
// present order among equal keys.
void queue_sort_by_sequence(std::vector<QueueEntry>& entries);

// True for the five entry types the queue works on.
bool is_known_entry_type(std::string_view type);

// Whether the entry is awaited now: only `urgent` true counts.
inline bool entry_is_urgent(const QueueEntry& e) { return e.urgent.value_or(false); }

// The same work, for the merge: type, domainId and itemId; for a "modify" without
// contents (a rename), its two paths as well, so a rename and a write-back of one item
// are never taken for each other, nor two renames of it to different places; for a
// write-back, its target and its copy, so two saves with copies of their own are
// both sent; for every change (not a download or warm-up), its sequence when it has
// one, so the same change made again later is never taken for the one still waiting.
std::string queue_work_key(const QueueEntry& entry);

// The same entry, for the drain's rewrite: type, domainId, itemId, timestamp (its
// shortest decimal text), targetPath, previousPath, contentsPath, parentItemId and
// sequence joined by "|", absent members as empty text. A twin of an entry the drain
// carried out, merged while it ran but made later, is another entry and stays.
std::string queue_entry_key(const QueueEntry& entry);

}  // namespace kelvo::cloud_files

namespace kelvo::kit {
template <>
struct RecordSpec<cloud_files::QueueEntry> {
  using R = cloud_files::QueueEntry;
  static constexpr std::string_view name = "QueueEntry";
  static constexpr auto fields = std::tuple{
      field("type", &R::type).required().cut_to(cloud_files::kEntryTypeMaxBytes),
      field("domainId", &R::domain_id).required().cut_to(cloud_files::kEntryIdMaxBytes),
      field("itemId", &R::item_id).required().cut_to(cloud_files::kEntryIdMaxBytes),
      field("contentsPath", &R::contents_path).cut_to(cloud_files::kEntryPathMaxBytes).blank_becomes_absent(),
      field("targetPath", &R::target_path).cut_to(cloud_files::kEntryPathMaxBytes).blank_becomes_absent(),
      field("previousPath", &R::previous_path).cut_to(cloud_files::kEntryPathMaxBytes).blank_becomes_absent(),
      field("parentItemId", &R::parent_item_id).cut_to(cloud_files::kEntryIdMaxBytes).blank_becomes_absent(),
      field("isDir", &R::is_dir),
      field("expectedEtag", &R::expected_etag).cut_to(cloud_files::kEntryIdMaxBytes).blank_becomes_absent(),
      field("timestamp", &R::timestamp).required(),
      field("attempts", &R::attempts),
      field("nextAttemptAt", &R::next_attempt_at),
      field("lastError", &R::last_error).cut_to(cloud_files::kEntryIdMaxBytes).blank_becomes_absent(),
      field("urgent", &R::urgent),
      field("sequence", &R::sequence),
  };
};
}  // namespace kelvo::kit
