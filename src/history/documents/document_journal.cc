#include "history/documents/document_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/journal_header.h"
#include "base/record_kit/record_io.h"
#include "base/record_kit/record_memory.h"
#include "base/read_at.h"
#include "base/unique_fd.h"
#include "history/documents/document_size_limit.h"
#include "history/documents/version_id_table.h"

namespace kelvo::history {
namespace {

// A version one save wrote: in its place when the document held it, else before the
// version `before` names (after all of them without one).
struct JournalPut {
  LocalHistoryVersion version;
  std::optional<std::string> before;
};

// One save: the document's fields but its versions, the versions written, the ids removed.
struct JournalEntry {
  LocalHistory head;
  std::vector<JournalPut> put;
  std::vector<std::string> drop;
};

}  // namespace
}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::JournalPut> {
  using R = history::JournalPut;
  static constexpr std::string_view name = "HistoryJournalPut";
  static constexpr auto fields = std::tuple{
      field("version", &R::version).required(),
      field("before", &R::before).when_present(),
  };
};

template <>
struct RecordSpec<history::JournalEntry> {
  using R = history::JournalEntry;
  static constexpr std::string_view name = "HistoryJournalEntry";
  static constexpr auto fields = std::tuple{
      field("head", &R::head).required(),
      field("put", &R::put).when_not_empty(),
      field("drop", &R::drop).when_not_empty(),
  };
};

}  // namespace kelvo::kit

namespace kelvo::history {
namespace {

constexpr std::string_view kSeparator{"\0journal\n", 9};
// The most bytes of a journal the loader reads (the document's own read ceiling).
constexpr uint64_t kJournalReadMaxBytes = kLocalHistoryReadMaxBytes;
// A head (the fields but the versions) over this goes whole: its branches would repeat
// on every line.
constexpr size_t kMaxHeadBytes = 65536;
constexpr size_t kDefaultMinVersions = 1000;

std::atomic<size_t> g_min_versions{kDefaultMinVersions};

// The header of the journal open at `fd`.
std::optional<JournalHeader> header_of_fd(int fd) {
  std::string head;
  if (!pread_up_to(fd, head, 0, 4096)) return std::nullopt;
  size_t entries_at = 0;
  return read_journal_header(head, entries_at);
}

IoStatus sync_folder_of(const std::filesystem::path& file) {
  UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failure(IoError::from_errno(errno));
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP)
    return failure(IoError::from_errno(errno));
  return {};
}

}  // namespace

std::filesystem::path history_journal_path(const std::filesystem::path& document) {
  std::filesystem::path journal = document;
  journal += ".journal";
  return journal;
}

size_t history_journal_min_versions() { return g_min_versions.load(); }

void history_journal_set_min_versions_for_testing(size_t versions) {
  g_min_versions.store(versions == 0 ? kDefaultMinVersions : versions);
}

std::optional<HistoryDocumentStamp> history_document_stamp_at(const std::filesystem::path& document) {
  std::optional<FileStamp> base = file_stamp_at(document);
  if (!base) return std::nullopt;
  return HistoryDocumentStamp{*base, file_stamp_at(history_journal_path(document))};
}

namespace {

constexpr const char* kDocumentName = "history.json";
constexpr const char* kJournalName = "history.json.journal";

std::optional<HistoryJournalBase> named_base_of(const UniqueFd& fd) {
  if (!fd.valid()) return std::nullopt;
  const std::optional<JournalHeader> header = header_of_fd(fd.get());
  if (!header) return std::nullopt;
  return HistoryJournalBase{header->journal_of, header->base_bytes};
}

std::optional<FileStamp> stamp_in(int folder_fd, const char* name) {
  struct stat st {};
  if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return file_stamp_of(st);
}

}  // namespace

std::optional<HistoryJournalBase> history_journal_named_base(const std::filesystem::path& document) {
  return named_base_of(history_journal_open(document));
}

std::optional<HistoryJournalBase> history_journal_named_base_in(int folder_fd) {
  return named_base_of(UniqueFd(::openat(folder_fd, kJournalName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)));
}

std::optional<HistoryDocumentStamp> history_document_stamp_in(int folder_fd) {
  std::optional<FileStamp> base = stamp_in(folder_fd, kDocumentName);
  if (!base) return std::nullopt;
  return HistoryDocumentStamp{*base, stamp_in(folder_fd, kJournalName)};
}

UniqueFd history_journal_open(const std::filesystem::path& document) {
  const std::filesystem::path path = history_journal_path(document);
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

std::string history_journal_text_from(const UniqueFd& fd, std::string_view base) {
  if (!fd.valid()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kJournalReadMaxBytes);
  std::string text;
  if (!pread_up_to(fd.get(), text, 0, static_cast<size_t>(size))) return {};
  size_t entries_at = 0;
  const std::optional<JournalHeader> header = read_journal_header(text, entries_at);
  if (!header || !journal_names_text(*header, base)) return {};
  std::string joined(kSeparator);
  joined.append(text, entries_at, std::string::npos);
  return joined;
}

HistoryTextParts history_text_parts(std::string_view text) {
  const size_t at = text.find(kSeparator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + kSeparator.size())};
}

std::string_view history_text_base(std::string_view text) { return history_text_parts(text).base; }

std::string_view history_text_journal(std::string_view text) { return history_text_parts(text).journal; }

namespace {

bool names_versions(const JournalEntry& entry) { return !entry.put.empty() || !entry.drop.empty(); }

// The one entry of a pass that names versions, applied to the versions where they lie:
// what the list of the general pass gives (each id found at its first place, drops
// first, puts from the last, a new version before the one `before` names, else after
// all), with each record moved once at most.
void apply_in_place(JournalEntry& entry, LocalHistoryVersions& versions, int64_t& owned_change,
                    JournalVersionBytes& ids) {
  const auto owned = [](const LocalHistoryVersion& v) { return static_cast<int64_t>(kit::owned_bytes(v)); };
  constexpr size_t kNone = VersionIdTable::kNone;
  // A line naming a few ids (a save's: one added, one or two dropped) looks each up
  // along the list; more, by a table of the ids made once (hashing every id of a long
  // history costs more than a few walks).
  constexpr size_t kAskedAlongTheList = 4;
  std::optional<VersionIdTable> table;
  if (entry.drop.size() + 2 * entry.put.size() > kAskedAlongTheList) {
    table.emplace(versions);
    for (size_t i = 0; i < versions.size(); ++i) (void)table->add(i);
  }
  const auto first_at = [&](std::string_view id) {
    if (table) return table->find(id);
    for (size_t i = 0; i < versions.size(); ++i) {
      if (versions[i].id == id) return i;
    }
    return kNone;
  };
  std::vector<bool> dropped(versions.size(), false);
  std::vector<bool> replaced(versions.size(), false);
  size_t drops = 0;
  // The records as they were, while few.
  const auto keep_before = [&](const LocalHistoryVersion& v) {
    if (!ids.before_kept) return;
    if (ids.before.size() >= kJournalRecordsKeptBefore) {
      ids.before_kept = false;
      ids.before = {};
      return;
    }
    ids.before.push_back(v);
  };
  // A version of the base still in place: its first position, or kNone.
  const auto in_base = [&](std::string_view id) {
    const size_t at = first_at(id);
    return at == kNone || dropped[at] ? kNone : at;
  };
  for (const std::string& id : entry.drop) {
    const size_t at = in_base(id);
    if (at == kNone) continue;
    dropped[at] = true;
    owned_change -= owned(versions[at]);
    keep_before(versions[at]);
    ids.dropped.push_back(id);
    ++drops;
  }
  // The new versions, each with the ones put right before it later (in that order).
  struct Added {
    LocalHistoryVersion version;
    std::vector<size_t> before_it;
  };
  std::vector<Added> added;
  std::unordered_map<std::string, size_t> added_at;
  std::unordered_map<size_t, std::vector<size_t>> before_base;
  std::vector<size_t> at_end;
  for (auto put = entry.put.rbegin(); put != entry.put.rend(); ++put) {
    // A record assigned over is counted before and after (a string moved onto a longer
    // one may keep the longer one's block).
    const auto replace = [&](LocalHistoryVersion& kept) {
      owned_change -= owned(kept);
      kept = std::move(put->version);
      owned_change += owned(kept);
    };
    if (const size_t at = in_base(put->version.id); at != kNone) {
      // Told once: an id in place has one position (its first), marked when told, so a
      // line rewriting many records costs one step per put, not a search of those told.
      if (!replaced[at]) {
        replaced[at] = true;
        keep_before(versions[at]);
        ids.replaced.push_back(put->version.id);
      }
      replace(versions[at]);
      continue;
    }
    if (auto known = added_at.find(put->version.id); known != added_at.end()) {
      replace(added[known->second].version);
      continue;
    }
    // A record moved into a new place keeps what it owns: counted before the move.
    owned_change += owned(put->version);
    const size_t index = added.size();
    if (!put->before) {
      at_end.push_back(index);
    } else if (const size_t anchor = in_base(*put->before); anchor != kNone) {
      before_base[anchor].push_back(index);
    } else if (auto other = added_at.find(*put->before); other != added_at.end()) {
      added[other->second].before_it.push_back(index);
    } else {
      at_end.push_back(index);
    }
    added_at.emplace(put->version.id, index);
    ids.added.push_back(put->version.id);
    added.push_back(Added{std::move(put->version), {}});
  }
  if (added.empty() && drops == 0) return;  // replaced where they lie, or nothing
  const auto put_added_into = [&](auto& self, size_t index, auto& into) -> void {
    for (size_t earlier : added[index].before_it) self(self, earlier, into);
    into.push_back(std::move(added[index].version));
  };
  // A save's usual entry: new versions before the first one kept or after the last,
  // drops from either end. The list keeps its place (a front vector has room ahead and
  // behind): its ends are cut and the new ones go in there, the others are not moved.
  size_t dropped_first = 0;  // the run of dropped versions at the front
  while (dropped_first < versions.size() && dropped[dropped_first]) ++dropped_first;
  size_t dropped_last = 0;  // and at the end, after it
  while (dropped_last < versions.size() - dropped_first && dropped[versions.size() - 1 - dropped_last]) ++dropped_last;
  const bool drops_at_ends = dropped_first + dropped_last == drops;
  const bool added_at_ends =
      before_base.empty() || (before_base.size() == 1 && before_base.begin()->first == dropped_first);
  if (drops_at_ends && added_at_ends) {
    versions.erase(versions.end() - static_cast<std::ptrdiff_t>(dropped_last), versions.end());
    versions.erase(versions.begin(), versions.begin() + static_cast<std::ptrdiff_t>(dropped_first));
    size_t put_first = 0;
    if (!before_base.empty()) {
      std::vector<LocalHistoryVersion> first;
      first.reserve(added.size());
      for (size_t index : before_base.begin()->second) put_added_into(put_added_into, index, first);
      put_first = first.size();
      versions.insert(versions.begin(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
    }
    // A list read into an exact block would double it at its first push_back.
    versions.make_back_room(added.size() - put_first);
    for (size_t index : at_end) put_added_into(put_added_into, index, versions);
    return;
  }
  LocalHistoryVersions out;
  out.reserve(versions.size() - drops + added.size());
  for (size_t i = 0; i < versions.size(); ++i) {
    if (auto before = before_base.find(i); before != before_base.end()) {
      for (size_t index : before->second) put_added_into(put_added_into, index, out);
    }
    if (!dropped[i]) out.push_back(std::move(versions[i]));
  }
  for (size_t index : at_end) put_added_into(put_added_into, index, out);
  versions = std::move(out);
}

}  // namespace

size_t history_journal_apply(std::string_view entries, LocalHistory& doc, JournalVersionBytes* version_bytes) {
  if (version_bytes != nullptr) *version_bytes = {};
  // Read whole first: a pass in which a single entry names versions (a save or two
  // since the document was read) changes them where they lie.
  std::vector<JournalEntry> read;
  while (!entries.empty()) {
    const size_t end = entries.find('\n');
    if (end == std::string_view::npos) break;  // cut off: never finished
    const std::string_view line = entries.substr(0, end);
    entries.remove_prefix(end + 1);
    auto entry = kit::read_json_text<JournalEntry>(line);
    if (!entry.ok()) continue;
    read.push_back(std::move(entry).value());
  }
  const size_t applied = read.size();
  if (std::count_if(read.begin(), read.end(), names_versions) <= 1) {
    int64_t owned_change = 0;
    JournalVersionBytes ids;
    ids.before_kept = version_bytes != nullptr;  // the records as they were, for the kept sources only
    for (JournalEntry& entry : read) {
      LocalHistoryVersions versions = std::move(doc.versions);
      doc = std::move(entry.head);
      doc.versions = std::move(versions);
      if (names_versions(entry)) apply_in_place(entry, doc.versions, owned_change, ids);
    }
    if (version_bytes != nullptr) {
      *version_bytes = std::move(ids);
      version_bytes->known = true;
      version_bytes->change = owned_change;
    }
    return applied;
  }
  // Made at the first line that names versions: the versions as a list, each id's
  // place in it (its first entry), so that each line costs what it names.
  std::list<LocalHistoryVersion> listed;
  std::unordered_map<std::string, std::list<LocalHistoryVersion>::iterator> place;
  bool placed = false;
  for (JournalEntry& read_entry : read) {
    JournalEntry* entry = &read_entry;
    LocalHistoryVersions versions = std::move(doc.versions);
    doc = std::move(entry->head);
    doc.versions = std::move(versions);
    if (entry->put.empty() && entry->drop.empty()) continue;
    if (!placed) {
      place.reserve(doc.versions.size() + 64);
      for (LocalHistoryVersion& v : doc.versions) {
        auto at = listed.insert(listed.end(), std::move(v));
        place.emplace(at->id, at);
      }
      doc.versions.clear();
      placed = true;
    }
    for (const std::string& id : entry->drop) {
      auto found = place.find(id);
      if (found == place.end()) continue;
      listed.erase(found->second);
      place.erase(found);
    }
    // From the last: a new version's `before` may name one written after it.
    for (auto put = entry->put.rbegin(); put != entry->put.rend(); ++put) {
      auto found = place.find(put->version.id);
      if (found != place.end()) {
        *found->second = std::move(put->version);
        continue;
      }
      auto before = listed.end();
      if (put->before) {
        if (auto anchor = place.find(*put->before); anchor != place.end()) before = anchor->second;
      }
      auto at = listed.insert(before, std::move(put->version));
      place.emplace(at->id, at);
    }
  }
  if (placed) {
    doc.versions.reserve(listed.size());
    for (LocalHistoryVersion& v : listed) doc.versions.push_back(std::move(v));
  }
  return applied;
}

IoResult<bool> history_journal_append(const std::filesystem::path& document, const HistoryDocumentPrint& as_loaded,
                                      const LocalHistory& doc, const HistoryDocumentChanges& changes,
                                      Durability durability, size_t hidden_versions) {
  if (doc.versions.size() + hidden_versions < history_journal_min_versions()) return false;
  const std::filesystem::path path = history_journal_path(document);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::optional<JournalHeader> header = header_of_fd(fd.get());
  if (!header) return false;
  // Only the journal of this very base file (a copy's is folded at its first save).
  const std::optional<FileStamp> base = file_stamp_at(document);
  if (!base || !journal_names_file(*header, *base)) return false;
  // The last line must be whole: nothing may join a line cut off.
  std::string last;
  if (size == 0 || !pread_up_to(fd.get(), last, size - 1, 1) || last != "\n") return false;

  // The saved versions must be the loaded ones, the removed taken out and the written
  // in their places, with new ones anywhere among them: the order the lines restore.
  const std::unordered_set<std::string_view> removed(changes.removed_version_ids.begin(),
                                                     changes.removed_version_ids.end());
  const std::unordered_set<std::string_view> written(changes.written_version_ids.begin(),
                                                     changes.written_version_ids.end());
  JournalEntry entry;
  size_t j = 0;
  size_t removed_met = 0;
  // A written version not met in the loaded order is new, placed before the next.
  const auto take_new = [&]() {
    if (!written.contains(doc.versions[j].id)) return false;
    JournalPut put{doc.versions[j], std::nullopt};
    if (j + 1 < doc.versions.size()) {
      put.before = doc.versions[j + 1].id;
    } else if (hidden_versions > 0) {
      return false;  // it would go after versions this document does not hold
    }
    entry.put.push_back(std::move(put));
    ++j;
    return true;
  };
  for (size_t i = 0; i < as_loaded.size(); ++i) {
    const std::string_view id = as_loaded.id(i);
    if (!removed.empty() && removed.contains(id)) {
      ++removed_met;
      continue;
    }
    while (j < doc.versions.size() && doc.versions[j].id != id) {
      if (!take_new()) return false;
    }
    if (j == doc.versions.size()) return false;
    if (!written.empty() && written.contains(id)) entry.put.push_back({doc.versions[j], std::nullopt});
    ++j;
  }
  if (removed_met != removed.size()) return false;
  while (j < doc.versions.size()) {
    if (!take_new()) return false;
  }
  if (entry.put.size() != written.size()) return false;
  entry.head = local_history_head(doc);
  entry.drop = changes.removed_version_ids;
  if (kit::to_json_compact(entry.head).size() > kMaxHeadBytes) return false;
  std::string line = kit::to_json_compact(entry);
  line.push_back('\n');
  // The journal's budget, and the pair under the write limit with room for the
  // lines' versions written out in the base's longer form.
  const uint64_t budget = std::max(kHistoryJournalMinBudget, header->base_bytes / 4);
  if (size + line.size() > budget) return false;
  if (header->base_bytes + size + 2 * line.size() > local_history_write_max_bytes()) return false;

  IoStatus wrote = write_all(fd.get(), line);
  if (wrote.ok() && durability_syncs_bytes(durability) && ::fdatasync(fd.get()) != 0)
    wrote = failure(IoError::from_errno(errno));
  if (!wrote.ok()) {
    // What reached the file goes: the save failed, so no line of it may stay.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) == 0 && durability_syncs_bytes(durability))
      (void)::fdatasync(fd.get());
    return std::move(wrote).take_failure();
  }
  return true;
}

IoStatus history_document_write_whole(const std::filesystem::path& document, std::string_view text, size_t versions,
                                      Durability durability) {
  const std::filesystem::path path = history_journal_path(document);
  std::optional<JournalHeader> header;
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.valid()) header = header_of_fd(fd.get());
  }
  const bool journal_exists = header || file_stamp_at(path).has_value();
  // A base that already is this text keeps its place: only its journal is started
  // afresh (the journal's lines would otherwise still apply to it).
  // Only when the file beside it is the very base the journal was started for: a base
  // replaced since (by a write whose journal write did not follow) holds other text.
  const std::optional<FileStamp> base_now = file_stamp_at(document);
  const bool base_is_text =
      header && journal_names_text(*header, text) && base_now && journal_names_file(*header, *base_now);
  if (!base_is_text) {
    // A fold replaces a base whose journal lines may already be durable: the new base is
    // made durable before the journal that names it, whatever the group's durability,
    // or a power cut could keep the new journal (or its removal) and lose the base.
    const Durability base_durability = journal_exists ? Durability::now : durability;
    if (auto written = write_file_atomic_at(document, text, base_durability); !written.ok()) return written;
  }
  if (versions >= history_journal_min_versions() || base_is_text) {
    const std::optional<FileStamp> written = file_stamp_at(document);
    if (!written) return failure(IoError::from_errno(errno));
    return write_file_atomic_at(path, journal_header_line(text, *written), durability);
  }
  if (!journal_exists) return {};
  return history_journal_remove(document);
}

IoStatus history_journal_remove(const std::filesystem::path& document) {
  const std::filesystem::path path = history_journal_path(document);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return failure(IoError::from_errno(errno));
  }
  return sync_folder_of(path);
}

}  // namespace kelvo::history
