// The pending ledger, Metadata/timeline_archive_pending.json: the files whose archive
// sync failed twice after a history write, and those whose document is being written
// and not yet synced (noted before the write, taken off after the sync), oldest first,
// replayed at the program's start and before the archive is read
// (timeline_archive_drain_pending, history_sync.h).
//
// The file is a JSON array of {"driveId", "fileName", "kind"} objects written whole
// and atomically (pretty JSON); "kind" is "note" (a write under way, noted before it
// is made) or "repair" (a sync that failed, or a noted write whose sync never came
// here), and an entry without it (written by an older version) is of no known kind; an empty ledger is never written, its file is deleted, so
// a missing file is an empty ledger. An entry whose "kind" is some other value (a
// newer version's kind) is kept as it was read, in its place among the others, and written back
// with every write of the ledger: nothing here changes, drops, replays or takes it off
// (the version that knows it does), and the archive's facts of its file are not
// trusted while it is listed (of every file of its drive when it names no file, of
// every file when it names no drive); the first read of such a ledger in a process says
// "archive pending sync ledger keeps N entries of a kind this version does not know
// (<kinds>); they stay as they are" on standard error. A file that is not such an
// array reads as an empty ledger and is moved aside ("<name>.corrupt.<pid>.<ms>", a
// line on standard error), so the next save starts afresh without losing the old
// bytes.
//
// The ledger lock (an in-process mutex paired with the flock of
// ".locks/timeline_archive_pending.json.lock") is held from each read to its write. It
// is innermost but for one leaf under it, the mutex of this process's notes under way:
// nothing else is taken while it is held, and it is never held while a stripe, the
// catalogue lock or the archive lock is taken (the replay takes a file's stripe first,
// then the ledger lock to take the entry off).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_lock.h"
#include "base/io_error.h"
#include "base/record_kit/fields.h"

namespace kelvo::archive {

inline constexpr std::string_view kTimelineArchivePendingRel = "Metadata/timeline_archive_pending.json";
// A repair queued past this many entries makes room by dropping the oldest repairs
// and entries of no known kind (a line on standard error for each); a note, this
// process's or another's, is never dropped (its write's sync takes it back, or the
// replay syncs it), and a note never makes room, so the ledger can exceed it.
inline constexpr size_t kPendingLedgerMaxEntries = 200;

// What an entry stands for.
enum class PendingEntryKind {
  note,    // a write of the file's document under way (its sync takes it off)
  repair,  // the archive may be behind the document: a whole sync of the file mends it
};

// One file waiting for its archive sync: drive id and file name (trimmed when queued
// as a repair), and the entry's kind; none for an entry of an older version's file,
// which is dropped from a full ledger as a repair is and taken off by a noted write's
// sync as a note is, as every entry was then.
struct PendingArchiveFile {
  std::string drive_id;
  std::string file_name;
  std::optional<PendingEntryKind> kind;

  // Two entries are the same when they name the same file, whatever their kinds (the
  // ledger lists a file once).
  bool operator==(const PendingArchiveFile& other) const {
    return drive_id == other.drive_id && file_name == other.file_name;
  }
};

// An entry of a kind this version does not know: its compact JSON text as read, the
// drive id and file name it names (blank when it names none as a string), and how many
// entries of known kinds stood before it in the file.
struct PendingEntryOfOtherKind {
  std::string json;
  std::string drive_id;
  std::string file_name;
  size_t known_before = 0;
  bool operator==(const PendingEntryOfOtherKind&) const = default;
};

// The ledger's entries of known kinds (or none), oldest first, and beside them those
// of other kinds, in the order they were read. A save writes each of those back in
// its place: after the known entries that stood before it and are still listed, before
// the others and every entry added since.
struct PendingLedger : std::vector<PendingArchiveFile> {
  using std::vector<PendingArchiveFile>::vector;
  std::vector<PendingEntryOfOtherKind> of_other_kinds;
  // The drive id and file name of each known entry as read, in order; filled only when
  // there are entries of other kinds.
  std::vector<std::pair<std::string, std::string>> known_as_read;

  // Whether the ledger lists the file under any kind, or holds an entry of another
  // kind that may stand for it: one naming no drive (every file), or the file's drive
  // and no file (every file of the drive).
  bool lists(std::string_view drive_id, std::string_view file_name) const;
};

// False only when the ledger file certainly does not exist (an empty ledger); one
// file lookup, no lock.
bool timeline_archive_pending_exists(const std::filesystem::path& data_root);

// Takes the ledger lock (mutex, then flock); the flock's error when it cannot be had.
IoResult<ProcessFileLock> timeline_archive_pending_lock(const std::filesystem::path& data_root);

// The ledger as stored; empty when the file is missing, unreadable, over 64 MiB or
// not an array whose entries of known kinds have both keys (a file that does not
// parse is moved aside);
// entries of other kinds apart (see the top). The caller holds the ledger lock.
PendingLedger timeline_archive_pending_read(const std::filesystem::path& data_root);

// Writes a non-empty ledger (its entries of other kinds as they were read, each in its
// place among the others: see PendingLedger);
// deletes the file for an empty one (a missing file is success). The caller holds the
// ledger lock.
IoStatus timeline_archive_pending_save(const std::filesystem::path& data_root, const PendingLedger& ledger);

// Queues the file as a repair, its drive id and file name trimmed: nothing when either
// is blank or the pair is listed already as a repair (or of no known kind); a note of
// the file becomes a repair in its place (its write's sync then leaves it; nothing is
// dropped); otherwise appended, and past kPendingLedgerMaxEntries the oldest repairs and entries of no known kind dropped
// (never a note, nor the entry just queued), each with "archive pending sync ledger
// full; dropped drive=<id> file=<name> ..." on standard error. A failed save (or lock)
// writes "archive pending sync ledger write failed: <error>" to standard error.
void timeline_archive_pending_add(const std::filesystem::path& data_root, std::string_view drive_id,
                                  std::string_view file_name);

// Takes the entry of a known kind equal to this drive id and file name (byte for
// byte, untrimmed) off the ledger; an entry of another kind naming the file stays (see
// the top). Writes only when one was removed. A failed save writes "archive
// pending sync ledger clear failed: <error>" to standard error. With no ledger file it
// costs one failed file lookup.
void timeline_archive_clear_pending(const std::filesystem::path& data_root, std::string_view drive_id,
                                    std::string_view file_name);

// Notes a write of the file's document before it is made: the file is put on the
// ledger as it is named (untrimmed, so that the replay finds this very document), so
// that a process ended between the write and the archive's sync (a kill, a power cut)
// leaves it to the replay. When the file is listed already by a repair queued earlier,
// or by this process's own note, the ledger is left as it is; a note of another process
// becomes a repair (that process takes its note off once its own write is synced, or
// its capture's index holds its version, knowing nothing of this write). This process remembers
// the notes it wrote, counting each of its writes of the file noted while its note is
// listed (a back-fill's and a save's), until each one's
// timeline_archive_pending_write_done, so the replay leaves them to the writes' own
// syncs. A failed save (or lock) writes "archive pending sync
// ledger write failed: <error>" to standard error.
void timeline_archive_pending_note_write(const std::filesystem::path& data_root, std::string_view drive_id,
                                         std::string_view file_name);

// timeline_archive_pending_note_write of each of `files` (distinct, named as they are
// written, their kinds ignored) with one ledger write for all: the files of many
// writes that are about to be made (the recent-files back-fill). Returns, for each
// file in order, whether a write of it is now counted here: true is a promise of one
// write (ended by its write_done, write_failed or write_synced; a file then not
// written after all needs its write_done); false (listed by another process or as a
// repair, or the ledger could not be written) leaves its write to note itself. A
// caller may also hold a true answer with no write of its own (a capture keeping its
// file noted from its commit until the index lists its item): the hold is counted down
// as a write not made (timeline_archive_pending_write_done), which takes the note off
// after the last count.
std::vector<bool> timeline_archive_pending_writes_noted(const std::filesystem::path& data_root,
                                                        std::span<const PendingArchiveFile> files);

// Just before the write of a file whose note timeline_archive_pending_writes_noted
// counted: the note is put back when it is no longer listed (another process's replay
// may have synced the file and taken it off meanwhile), its count unchanged. A locked
// read; a ledger write only when the note is missing.
void timeline_archive_pending_keep_note(const std::filesystem::path& data_root, std::string_view drive_id,
                                        std::string_view file_name);

// After the archive's sync of a noted write succeeded (a sync of the write's changes
// only): one of this process's noted writes of the file is counted done; after the
// last of them the note it wrote is taken off the ledger, unless it has become a
// repair since (an entry of no known kind goes too); an entry it did not write stays.
// No file is read while another noted write of the file is under way here, nor when
// this process noted nothing for the file.
void timeline_archive_pending_write_done(const std::filesystem::path& data_root, std::string_view drive_id,
                                         std::string_view file_name);

// One of this process's noted writes of each of `files` is forgotten (its count here
// goes down), and every entry is left on the ledger, a note as a repair: a planned write
// not made whose file another writer may have written under the same note (the replay
// then syncs it whole; no later write's sync here takes it off).
void timeline_archive_pending_writes_forgotten(const std::filesystem::path& data_root,
                                               std::span<const PendingArchiveFile> files);

// timeline_archive_pending_write_done of each of `files` (the same file may come more
// than once, one write each), with one ledger write for all whose last noted write
// here it was: a batch's sync of many files.
void timeline_archive_pending_writes_done(const std::filesystem::path& data_root,
                                          std::span<const PendingArchiveFile> files);

// After the sync failed and the file was queued for repair, or after the document's
// write itself failed once it was noted (too large, an I/O error: the bytes may have
// landed): this process forgets its note, and the file's note on the ledger (its own,
// or another process's that listed the file first) becomes a repair, so that it stays
// until a replay or a whole sync of the file mends it; a later write's changes-only
// sync does not take it off. With no ledger file it costs one file lookup.
void timeline_archive_pending_write_failed(const std::filesystem::path& data_root, std::string_view drive_id,
                                           std::string_view file_name);

// After a whole sync of the file succeeded: one of this process's noted writes of the
// file is counted done. Its caller need not have noted a write of its own (the whole
// sync after a document write, timeline_archive_sync_after_history_write, as the start's
// check of the unsynced captures calls it): then it ends the count of another of this
// process's writers of the file, should one be held (a back-fill's planned note), which
// leaves the entry as a note for a later replay or that writer's sync to take off. After the last of them the file's entry of a
// known kind, note or repair, is taken off; while others are under way here (another
// write, a capture's note held until its index write) the entry stays, a repair turned
// back into a note (the archive holds the whole document now), for the last of them to
// take off. When this process counted no write of the file, a repair or an entry of no
// kind goes and a note (another process's) stays. An entry of another kind stays.
void timeline_archive_pending_write_synced(const std::filesystem::path& data_root, std::string_view drive_id,
                                           std::string_view file_name);

// Whether the file's entry is a note of this process's write whose sync is still to
// come (the replay leaves it to that sync).
bool timeline_archive_pending_write_under_way(const std::filesystem::path& data_root, std::string_view drive_id,
                                              std::string_view file_name);

}  // namespace kelvo::archive

namespace kelvo::kit {

template <>
struct EnumSpec<archive::PendingEntryKind> {
  static constexpr std::string_view name = "PendingEntryKind";
  static constexpr std::array<std::pair<archive::PendingEntryKind, std::string_view>, 2> values = {{
      {archive::PendingEntryKind::note, "note"},
      {archive::PendingEntryKind::repair, "repair"},
  }};
};

template <>
struct RecordSpec<archive::PendingArchiveFile> {
  using R = archive::PendingArchiveFile;
  static constexpr std::string_view name = "PendingArchiveFile";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
      field("kind", &R::kind).when_present(),
  };
};

}  // namespace kelvo::kit
