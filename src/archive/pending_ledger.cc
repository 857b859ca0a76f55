#include "archive/pending_ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/json.h"
#include "base/move_aside.h"
#include "base/record_kit/record_io.h"
#include "base/utf8.h"
#include "core/data_files.h"
#include "core/data_locks.h"
#include "core/data_paths.h"
#include "core/json_file.h"

namespace kelvo::archive {
namespace {

std::mutex& ledger_mutex() {
  static auto* mutex = new std::mutex;  // lives to the end of the process
  return *mutex;
}

void ledger_set_aside(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kTimelineArchivePendingRel);
  if (!path.ok()) return;
  auto backup = move_aside(*path, "corrupt");
  if (backup.ok()) {
    std::cerr << "archive pending sync ledger moved aside (backup=" << backup->filename().string() << ")\n";
  } else {
    std::cerr << "archive pending sync ledger could not be moved aside: " << backup.error().message << "\n";
  }
}

// Whether `kind` is a kind this version reads: one of the names, or null (none).
bool is_known_kind(const nlohmann::json& kind) {
  if (kind.is_null()) return true;
  if (!kind.is_string()) return false;
  const auto& name = kind.get_ref<const std::string&>();
  for (const auto& [value, known] : kit::EnumSpec<PendingEntryKind>::values)
    if (known == name) return true;
  return false;
}

std::string string_member(const nlohmann::json& entry, const char* key) {
  auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The ledger in `text` (which the strict read refused) with its entries of other
// kinds apart; none when it is not a list whose other entries read strictly.
std::optional<PendingLedger> read_with_other_kinds(std::string_view text) {
  // A free value's read checks the text's grammar and depth whatever the entries hold
  // (an entry of another kind need not name a file).
  auto free_value = kit::read_json_text<nlohmann::json>(text);
  if (!free_value.ok() || !free_value->is_array()) return std::nullopt;
  nlohmann::json parsed = std::move(*free_value);
  nlohmann::json rest = nlohmann::json::array();
  std::vector<PendingEntryOfOtherKind> others;
  for (nlohmann::json& entry : parsed) {
    if (entry.is_object()) {
      if (auto kind = entry.find("kind"); kind != entry.end() && !is_known_kind(*kind)) {
        others.push_back({kit::compact_json(entry), string_member(entry, "driveId"), string_member(entry, "fileName"),
                          rest.size()});
        continue;
      }
    }
    rest.push_back(std::move(entry));
  }
  if (others.empty()) return std::nullopt;
  auto known = kit::read_json_value<std::vector<PendingArchiveFile>>(rest);
  if (!known.ok()) return std::nullopt;
  PendingLedger ledger;
  ledger.assign(std::make_move_iterator(known->begin()), std::make_move_iterator(known->end()));
  ledger.of_other_kinds = std::move(others);
  ledger.known_as_read.reserve(ledger.size());
  for (const PendingArchiveFile& entry : ledger) ledger.known_as_read.emplace_back(entry.drive_id, entry.file_name);
  return ledger;
}

// Says once in this process, for each data root and set of kinds, that the ledger
// keeps entries of kinds this version does not know.
void tell_other_kinds(const std::filesystem::path& data_root, const PendingLedger& ledger) {
  std::set<std::string> kinds;
  for (const PendingEntryOfOtherKind& entry : ledger.of_other_kinds) {
    auto parsed = nlohmann::json::parse(entry.json, nullptr, false);
    kinds.insert(parsed.is_object() && parsed.contains("kind") ? kit::compact_json(parsed["kind"]) : "?");
  }
  std::string said;
  for (const std::string& kind : kinds) said += (said.empty() ? "" : ", ") + kind;
  static auto* told_mutex = new std::mutex;  // a leaf; lives to the end of the process
  static auto* told = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> hold(*told_mutex);
    if (!told->insert(data_root.lexically_normal().string() + '\0' + said).second) return;
  }
  std::cerr << "archive pending sync ledger keeps " << ledger.of_other_kinds.size()
            << " entries of a kind this version does not know (" << said << "); they stay as they are\n";
}

// The notes of writes this process put on the ledger and whose sync is still to come,
// by data root, drive id and file name joined by U+0000, each with the number of this
// process's writes of the file still to be synced (a back-fill's and a save's write of
// one file can both be under way). The mutex is a leaf.
std::mutex& notes_mutex() {
  static auto* mutex = new std::mutex;  // lives to the end of the process
  return *mutex;
}
std::map<std::string, int>& notes_under_way() {
  static auto* notes = new std::map<std::string, int>;
  return *notes;
}
std::string note_key(const std::filesystem::path& data_root, std::string_view drive_id, std::string_view file_name) {
  std::string key = data_root.lexically_normal().string();
  key.push_back('\0');
  key.append(drive_id);
  key.push_back('\0');
  key.append(file_name);
  return key;
}
// One of this process's noted writes of the file was synced; whether that was the
// last one under way (so its note may leave the ledger).
bool count_note_done(const std::filesystem::path& data_root, std::string_view drive_id, std::string_view file_name) {
  std::lock_guard<std::mutex> hold(notes_mutex());
  auto found = notes_under_way().find(note_key(data_root, drive_id, file_name));
  if (found == notes_under_way().end()) return false;
  if (--found->second > 0) return false;
  notes_under_way().erase(found);
  return true;
}

// Takes the note off this process's list, whatever its count; whether it was there.
bool forget_note(const std::filesystem::path& data_root, std::string_view drive_id, std::string_view file_name) {
  std::lock_guard<std::mutex> hold(notes_mutex());
  return notes_under_way().erase(note_key(data_root, drive_id, file_name)) > 0;
}

// Whether a full ledger may drop the entry: a repair or an entry of no known kind, not
// a note (of this process's write or another's) nor one this process noted and an
// older version rewrote without its kind.
bool droppable(const std::filesystem::path& data_root, const PendingArchiveFile& entry) {
  if (entry.kind == PendingEntryKind::note) return false;
  return !notes_under_way().contains(note_key(data_root, entry.drive_id, entry.file_name));
}

// Queues `entry`; whether the ledger was written with it. The caller holds the ledger
// lock. A note is appended unless the file is listed, and never makes room: a live
// write's note is never dropped. A repair turns a note of the file into a repair, or
// is appended when the file is not listed; over the bound the oldest droppable entries
// before it go, each with a line on standard error.
bool queue_entry(const std::filesystem::path& data_root, PendingArchiveFile entry) {
  PendingLedger ledger = timeline_archive_pending_read(data_root);
  const bool repair = entry.kind == PendingEntryKind::repair;
  bool appended = false;
  if (auto listed = std::find(ledger.begin(), ledger.end(), entry); listed != ledger.end()) {
    if (!repair || listed->kind != PendingEntryKind::note) return false;
    listed->kind = PendingEntryKind::repair;
  } else {
    ledger.push_back(std::move(entry));
    appended = true;
  }
  // Only an appended repair makes room (it is the last entry, never dropped); a note
  // turned into a repair in its place adds nothing.
  if (repair && appended && ledger.size() > kPendingLedgerMaxEntries) {
    size_t excess = ledger.size() - kPendingLedgerMaxEntries;
    std::lock_guard<std::mutex> hold(notes_mutex());
    for (auto it = ledger.begin(); excess > 0 && it + 1 != ledger.end();) {
      if (!droppable(data_root, *it)) {
        ++it;
        continue;
      }
      std::cerr << "archive pending sync ledger full; dropped drive=" << it->drive_id << " file=" << it->file_name
                << " (its archive rows are mended by the next whole sync of the file or a rebuild)\n";
      it = ledger.erase(it);
      --excess;
    }
  }
  if (auto saved = timeline_archive_pending_save(data_root, ledger); !saved.ok()) {
    std::cerr << "archive pending sync ledger write failed: " << saved.error().message << "\n";
    return false;
  }
  return true;
}

// The ledger read under its lock; none if there is no ledger or (said with `verb`) no lock.
struct HeldLedger {
  ProcessFileLock lock;
  PendingLedger ledger;
};
std::optional<HeldLedger> lock_and_read(const std::filesystem::path& data_root, std::string_view verb) {
  if (!timeline_archive_pending_exists(data_root)) return std::nullopt;
  auto lock = timeline_archive_pending_lock(data_root);
  if (!lock.ok()) {
    std::cerr << "archive pending sync ledger " << verb << " failed: " << lock.error().message << "\n";
    return std::nullopt;
  }
  return HeldLedger{std::move(*lock), timeline_archive_pending_read(data_root)};
}

// Takes the file's entries that `goes` accepts off the ledger; writes only when one
// was removed.
template <class Goes>
void take_off(const std::filesystem::path& data_root, std::string_view drive_id, std::string_view file_name,
              Goes goes) {
  auto held = lock_and_read(data_root, "clear");
  if (!held) return;
  PendingLedger& ledger = held->ledger;
  const auto removed = std::erase_if(ledger, [&](const PendingArchiveFile& e) {
    return e.drive_id == drive_id && e.file_name == file_name && goes(e);
  });
  if (removed == 0) return;
  if (auto saved = timeline_archive_pending_save(data_root, ledger); !saved.ok()) {
    std::cerr << "archive pending sync ledger clear failed: " << saved.error().message << "\n";
  }
}

}  // namespace

bool timeline_archive_pending_exists(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kTimelineArchivePendingRel);
  if (!path.ok()) return false;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0 || errno != ENOENT;
}

IoResult<ProcessFileLock> timeline_archive_pending_lock(const std::filesystem::path& data_root) {
  return ProcessFileLock::acquire(ledger_mutex(), data_lock_file(data_root, "timeline_archive_pending.json"));
}

bool PendingLedger::lists(std::string_view drive_id, std::string_view file_name) const {
  const auto names = [&](const PendingArchiveFile& e) { return e.drive_id == drive_id && e.file_name == file_name; };
  // An entry of another kind that names no drive stands for every file; one that names
  // no file, for every file of its drive.
  const auto may_stand_for = [&](const PendingEntryOfOtherKind& e) {
    return e.drive_id.empty() || (e.drive_id == drive_id && (e.file_name.empty() || e.file_name == file_name));
  };
  return std::any_of(begin(), end(), names) ||
         std::any_of(of_other_kinds.begin(), of_other_kinds.end(), may_stand_for);
}

PendingLedger timeline_archive_pending_read(const std::filesystem::path& data_root) {
  auto bytes = read_file_capped(data_root, kTimelineArchivePendingRel);
  if (!bytes.ok()) return {};
  PendingLedger ledger;
  auto read = kit::read_json_text_into<std::vector<PendingArchiveFile>>(*bytes, ledger);
  if (read.ok()) return ledger;
  if (auto with_others = read_with_other_kinds(*bytes)) {
    tell_other_kinds(data_root, *with_others);
    return std::move(*with_others);
  }
  (void)json_parse_failure(kTimelineArchivePendingRel, read.error());
  ledger_set_aside(data_root);
  return {};
}

IoStatus timeline_archive_pending_save(const std::filesystem::path& data_root, const PendingLedger& ledger) {
  if (!ledger.of_other_kinds.empty()) {
    std::string text;
    kit::JsonWriter w(text, kit::JsonStyle::pretty);
    // Where each known entry stood as read; one added since stands after them all.
    std::map<std::pair<std::string_view, std::string_view>, size_t> read_at;
    for (size_t n = 0; n < ledger.known_as_read.size(); ++n)
      read_at.try_emplace({ledger.known_as_read[n].first, ledger.known_as_read[n].second}, n);
    auto other = ledger.of_other_kinds.begin();
    const auto write_others_up_to = [&](size_t known_before) {
      for (; other != ledger.of_other_kinds.end() && other->known_before <= known_before; ++other) {
        auto parsed = nlohmann::json::parse(other->json, nullptr, false);
        if (parsed.is_discarded()) {
          w.raw(other->json);
        } else {
          w.value(parsed);
        }
      }
    };
    w.begin_array();
    for (const PendingArchiveFile& entry : ledger) {
      auto found = read_at.find({entry.drive_id, entry.file_name});
      write_others_up_to(found != read_at.end() ? found->second : std::numeric_limits<size_t>::max() - 1);
      kit::write_value(w, entry);
    }
    write_others_up_to(std::numeric_limits<size_t>::max());
    w.end_array();
    return write_file_atomic(data_root, kTimelineArchivePendingRel, text);
  }
  if (!ledger.empty()) {
    return write_json_atomic(data_root, kTimelineArchivePendingRel,
                             static_cast<const std::vector<PendingArchiveFile>&>(ledger));
  }
  auto path = resolve_data_path(data_root, kTimelineArchivePendingRel);
  if (!path.ok()) return std::move(path).take_failure();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return failure(IoError::from_errno(errno));
  return {};
}

void timeline_archive_pending_add(const std::filesystem::path& data_root, std::string_view drive_id,
                                  std::string_view file_name) {
  PendingArchiveFile entry{std::string(trim_unicode_whitespace(drive_id)),
                           std::string(trim_unicode_whitespace(file_name)), PendingEntryKind::repair};
  if (entry.drive_id.empty() || entry.file_name.empty()) return;
  auto lock = timeline_archive_pending_lock(data_root);
  if (!lock.ok()) {
    std::cerr << "archive pending sync ledger write failed: " << lock.error().message << "\n";
    return;
  }
  (void)queue_entry(data_root, std::move(entry));
}

void timeline_archive_pending_note_write(const std::filesystem::path& data_root, std::string_view drive_id,
                                         std::string_view file_name) {
  if (drive_id.empty() || file_name.empty()) return;
  const std::string key = note_key(data_root, drive_id, file_name);
  // Always the ledger as it stands: another process's replay may have taken an earlier
  // note off.
  auto lock = timeline_archive_pending_lock(data_root);
  if (!lock.ok()) {
    std::cerr << "archive pending sync ledger write failed: " << lock.error().message << "\n";
    return;
  }
  PendingLedger ledger = timeline_archive_pending_read(data_root);
  const PendingArchiveFile entry{std::string(drive_id), std::string(file_name), PendingEntryKind::note};
  auto listed = std::find(ledger.begin(), ledger.end(), entry);
  bool counted_here = false;
  {
    std::lock_guard<std::mutex> hold(notes_mutex());
    counted_here = notes_under_way().contains(key);
  }
  bool queued = false;
  if (listed == ledger.end()) {
    ledger.push_back(entry);
    queued = true;
  } else if (!counted_here && listed->kind == PendingEntryKind::note) {
    // Another process's note: that process takes it off once its own write is synced
    // (or its capture's index holds its version), knowing nothing of this write, so it
    // stays as a repair, which only the replay or a whole sync takes off.
    listed->kind = PendingEntryKind::repair;
  } else {
    listed = ledger.end();  // nothing to write
  }
  if (queued || listed != ledger.end()) {
    if (auto saved = timeline_archive_pending_save(data_root, ledger); !saved.ok()) {
      std::cerr << "archive pending sync ledger write failed: " << saved.error().message << "\n";
      return;
    }
  }
  // A file listed by this process's own note still under way counts one more write, so
  // that the first write's sync leaves the note to the other's; a file listed by a
  // repair is left to it.
  std::lock_guard<std::mutex> hold(notes_mutex());
  if (queued) {
    ++notes_under_way()[key];
  } else if (auto counted = notes_under_way().find(key); counted != notes_under_way().end()) {
    ++counted->second;
  }
}

std::vector<bool> timeline_archive_pending_writes_noted(const std::filesystem::path& data_root,
                                                        std::span<const PendingArchiveFile> files) {
  std::vector<bool> counted(files.size(), false);
  if (files.empty()) return counted;
  auto lock = timeline_archive_pending_lock(data_root);
  if (!lock.ok()) {
    std::cerr << "archive pending sync ledger write failed: " << lock.error().message << "\n";
    return counted;
  }
  PendingLedger ledger = timeline_archive_pending_read(data_root);
  // Each file as timeline_archive_pending_note_write would: appended when not listed
  // (counted once the ledger is written), else counted only when listed by this
  // process's own note still under way.
  std::vector<bool> appended(files.size(), false);
  std::vector<bool> listed_under_way(files.size(), false);
  {
    std::lock_guard<std::mutex> hold(notes_mutex());
    for (size_t i = 0; i < files.size(); ++i) {
      const PendingArchiveFile& file = files[i];
      if (file.drive_id.empty() || file.file_name.empty()) continue;
      if (std::find(ledger.begin(), ledger.end(), file) != ledger.end()) {
        listed_under_way[i] = notes_under_way().contains(note_key(data_root, file.drive_id, file.file_name));
        continue;
      }
      ledger.push_back(PendingArchiveFile{file.drive_id, file.file_name, PendingEntryKind::note});
      appended[i] = true;
    }
  }
  const bool any_appended = std::find(appended.begin(), appended.end(), true) != appended.end();
  bool saved_ok = true;
  if (any_appended) {
    if (auto saved = timeline_archive_pending_save(data_root, ledger); !saved.ok()) {
      std::cerr << "archive pending sync ledger write failed: " << saved.error().message << "\n";
      saved_ok = false;
    }
  }
  std::lock_guard<std::mutex> hold(notes_mutex());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string key = note_key(data_root, files[i].drive_id, files[i].file_name);
    if (appended[i] && saved_ok) {
      ++notes_under_way()[key];
      counted[i] = true;
    } else if (listed_under_way[i]) {
      if (auto found = notes_under_way().find(key); found != notes_under_way().end()) {
        ++found->second;
        counted[i] = true;
      }
    }
  }
  return counted;
}

void timeline_archive_pending_keep_note(const std::filesystem::path& data_root, std::string_view drive_id,
                                        std::string_view file_name) {
  if (drive_id.empty() || file_name.empty()) return;
  auto lock = timeline_archive_pending_lock(data_root);
  if (!lock.ok()) {
    std::cerr << "archive pending sync ledger write failed: " << lock.error().message << "\n";
    return;
  }
  (void)queue_entry(data_root, PendingArchiveFile{std::string(drive_id), std::string(file_name), PendingEntryKind::note});
}

void timeline_archive_pending_write_done(const std::filesystem::path& data_root, std::string_view drive_id,
                                         std::string_view file_name) {
  if (!count_note_done(data_root, drive_id, file_name)) return;
  take_off(data_root, drive_id, file_name, [](const PendingArchiveFile& e) { return e.kind != PendingEntryKind::repair; });
}

void timeline_archive_pending_writes_done(const std::filesystem::path& data_root,
                                          std::span<const PendingArchiveFile> files) {
  std::set<std::pair<std::string_view, std::string_view>> last;
  for (const PendingArchiveFile& file : files)
    if (count_note_done(data_root, file.drive_id, file.file_name)) last.emplace(file.drive_id, file.file_name);
  if (last.empty()) return;
  auto held = lock_and_read(data_root, "clear");
  if (!held) return;
  PendingLedger& ledger = held->ledger;
  const auto removed = std::erase_if(ledger, [&](const PendingArchiveFile& e) {
    return e.kind != PendingEntryKind::repair && last.contains({e.drive_id, e.file_name});
  });
  if (removed == 0) return;
  if (auto saved = timeline_archive_pending_save(data_root, ledger); !saved.ok()) {
    std::cerr << "archive pending sync ledger clear failed: " << saved.error().message << "\n";
  }
}

void timeline_archive_pending_writes_forgotten(const std::filesystem::path& data_root,
                                               std::span<const PendingArchiveFile> files) {
  std::set<std::pair<std::string_view, std::string_view>> forgotten;
  for (const PendingArchiveFile& file : files) {
    if (file.drive_id.empty() || file.file_name.empty()) continue;
    (void)count_note_done(data_root, file.drive_id, file.file_name);
    forgotten.emplace(file.drive_id, file.file_name);
  }
  if (forgotten.empty()) return;
  // Each entry stays as a repair: no later write's sync here, which counts down only
  // its own note, may take it off before the replay or a whole sync has read the file.
  auto held = lock_and_read(data_root, "write");
  if (!held) return;
  PendingLedger& ledger = held->ledger;
  bool changed = false;
  for (PendingArchiveFile& entry : ledger) {
    if (entry.kind == PendingEntryKind::repair || !forgotten.contains({entry.drive_id, entry.file_name})) continue;
    entry.kind = PendingEntryKind::repair;
    changed = true;
  }
  if (!changed) return;
  if (auto saved = timeline_archive_pending_save(data_root, ledger); !saved.ok()) {
    std::cerr << "archive pending sync ledger write failed: " << saved.error().message << "\n";
  }
}

void timeline_archive_pending_write_failed(const std::filesystem::path& data_root, std::string_view drive_id,
                                           std::string_view file_name) {
  (void)forget_note(data_root, drive_id, file_name);
  // The file's note stays, as its repair: this process's own, or another's that listed
  // the file first (that write's sync would take it off, and this write's bytes, which
  // may have landed, would never reach the archive).
  auto held = lock_and_read(data_root, "write");
  if (!held) return;
  PendingLedger& ledger = held->ledger;
  auto noted = std::find_if(ledger.begin(), ledger.end(), [&](const PendingArchiveFile& e) {
    return e.drive_id == drive_id && e.file_name == file_name && e.kind == PendingEntryKind::note;
  });
  if (noted == ledger.end()) return;
  noted->kind = PendingEntryKind::repair;
  if (auto saved = timeline_archive_pending_save(data_root, ledger); !saved.ok()) {
    std::cerr << "archive pending sync ledger write failed: " << saved.error().message << "\n";
  }
}

void timeline_archive_pending_write_synced(const std::filesystem::path& data_root, std::string_view drive_id,
                                           std::string_view file_name) {
  // This write's count goes. With none left here the file's entry goes, a repair too
  // (the archive now holds the whole document), but for a note of another process's
  // write (its own sync or release ends it); with some left (another write of the file
  // under way here, a capture's note held until its index write) the entry stays as a
  // note, for the last of them to take off.
  bool counted = false;
  bool others_left = false;
  {
    std::lock_guard<std::mutex> hold(notes_mutex());
    if (auto found = notes_under_way().find(note_key(data_root, drive_id, file_name));
        found != notes_under_way().end()) {
      counted = true;
      if (--found->second > 0) {
        others_left = true;
      } else {
        notes_under_way().erase(found);
      }
    }
  }
  auto held = lock_and_read(data_root, others_left ? "write" : "clear");
  if (!held) return;
  PendingLedger& ledger = held->ledger;
  bool changed = false;
  if (others_left) {
    for (PendingArchiveFile& entry : ledger) {
      if (entry.drive_id != drive_id || entry.file_name != file_name || entry.kind == PendingEntryKind::note) continue;
      entry.kind = PendingEntryKind::note;
      changed = true;
    }
  } else {
    changed = std::erase_if(ledger, [&](const PendingArchiveFile& e) {
                return e.drive_id == drive_id && e.file_name == file_name &&
                       (counted || e.kind != PendingEntryKind::note);
              }) > 0;
  }
  if (!changed) return;
  if (auto saved = timeline_archive_pending_save(data_root, ledger); !saved.ok()) {
    std::cerr << "archive pending sync ledger " << (others_left ? "write" : "clear")
              << " failed: " << saved.error().message << "\n";
  }
}

bool timeline_archive_pending_write_under_way(const std::filesystem::path& data_root, std::string_view drive_id,
                                              std::string_view file_name) {
  std::lock_guard<std::mutex> hold(notes_mutex());
  return notes_under_way().contains(note_key(data_root, drive_id, file_name));
}

void timeline_archive_clear_pending(const std::filesystem::path& data_root, std::string_view drive_id,
                                    std::string_view file_name) {
  take_off(data_root, drive_id, file_name, [](const PendingArchiveFile&) { return true; });
}

}  // namespace kelvo::archive
