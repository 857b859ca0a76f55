#include "history/documents/kept_view_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/journal_header.h"
#include "base/read_at.h"
#include "base/record_kit/record_memory.h"
#include "base/siphash.h"
#include "base/unique_fd.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_print.h"
#include "history/documents/document_size_limit.h"

namespace kelvo::history {
namespace {

bool changed_since(const std::optional<FileStamp>& stamp, int64_t since_ns) {
  return stamp && (stamp->mtime_ns > since_ns || stamp->ctime_ns > since_ns);
}

// The journal's entries through their last line end: what history_journal_apply has
// applied of them (a line without its end is not applied yet).
uint64_t whole_lines_bytes(std::string_view entries) {
  const size_t last = entries.rfind('\n');
  return last == std::string_view::npos ? 0 : last + 1;
}

// The separator the loader puts between the base and the journal's entries.
constexpr uint64_t kSeparatorBytes = 9;

// The journal beside `document` as it is now, whole; none when it is not a regular
// file or is beyond what the loader reads.
std::optional<std::string> read_journal_now(const std::filesystem::path& document) {
  const std::filesystem::path path = history_journal_path(document);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kLocalHistoryReadMaxBytes) return std::nullopt;
  std::string text;
  // One byte past the size: a journal that grew since is read whole or refused.
  if (!pread_up_to(fd.get(), text, 0, static_cast<size_t>(st.st_size) + 1)) return std::nullopt;
  if (text.size() > kLocalHistoryReadMaxBytes) return std::nullopt;
  return text;
}

// kit::memory_bytes of `doc` but for what its versions' records own: the document's
// other fields and the block of its list.
size_t bytes_beside_versions(const LocalHistory& doc) {
  size_t bytes = sizeof(LocalHistory);
  std::apply(
      [&](const auto&... fields) {
        const auto one = [&](const auto& fd) {
          const auto& member = doc.*(fd.member);
          if constexpr (std::is_same_v<std::decay_t<decltype(member)>, LocalHistoryVersions>) {
            bytes += kit::vector_block_bytes(member);
          } else {
            bytes += kit::owned_bytes(member);
          }
        };
        (one(fields), ...);
      },
      kit::RecordSpec<LocalHistory>::fields);
  return bytes;
}

}  // namespace

int64_t kept_view_wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::unique_ptr<KeptViewSources> kept_view_sources_read(const AppState& state, std::string_view drive_id,
                                                        std::string_view file_name, int64_t racy_ns) {
  auto sources = std::make_unique<KeptViewSources>();
  // Stamped before anything is read: a change while reading gives other stamps later.
  const int64_t stamped_at = kept_view_wall_clock_ns();
  for (auto& path : local_history_copy_paths(state, drive_id, file_name)) {
    KeptViewSources::Copy copy;
    copy.base = file_stamp_at(path);
    copy.journal = file_stamp_at(history_journal_path(path));
    copy.journal_settled = !changed_since(copy.journal, stamped_at - racy_ns);
    if (changed_since(copy.base, stamped_at - racy_ns)) return nullptr;
    copy.path = std::move(path);
    sources->copies.push_back(std::move(copy));
  }
  // The texts read, each once: a copy repeating one shares its document.
  std::vector<std::pair<std::string, size_t>> texts;
  for (KeptViewSources::Copy& copy : sources->copies) {
    if (!copy.base) continue;
    auto text = local_history_read_abs_text(copy.path);
    if (!text.ok()) {
      if (local_history_is_absent(text.error())) continue;
      return nullptr;
    }
    bool repeated = false;
    for (const auto& [seen, document] : texts) {
      if (seen == *text) {
        copy.document = document;
        repeated = true;
        break;
      }
    }
    if (repeated) continue;
    bool base_ids_unique = false;
    auto doc = local_history_parse_abs_text_unclamped(*text, &base_ids_unique);
    if (!doc.ok()) return nullptr;  // a load for use repairs a damaged primary copy
    KeptViewSources::Document document;
    document.doc = std::move(doc).value();
    document.text_bytes = text->size();
    const HistoryTextParts parts = history_text_parts(*text);
    // Lines applied later in a pass of their own give what one pass gives only where
    // each id has one place (history_journal_apply finds a version by its first).
    document.journaled = parts.base.size() != text->size();
    document.appendable = document.journaled && base_ids_unique;
    if (document.appendable) {
      // The header of the journal whose entries these are: it names this base.
      const std::optional<std::string> journal = read_journal_now(copy.path);
      size_t entries_at = 0;
      const std::optional<JournalHeader> header =
          journal ? read_journal_header(*journal, entries_at) : std::nullopt;
      if (!header || !journal_names_text(*header, parts.base)) return nullptr;
      document.journal_of = header->journal_of;
      document.base_bytes = header->base_bytes;
      document.entries_bytes = whole_lines_bytes(parts.journal);
      document.entries_hash = siphash13(parts.journal.substr(0, document.entries_bytes));
    }
    document.doc_bytes = kit::memory_bytes(document.doc);
    copy.document = sources->documents.size();
    sources->documents.push_back(std::move(document));
    texts.emplace_back(std::move(text).value(), copy.document);
  }
  return sources;
}

bool kept_view_sources_refresh(const AppState& state, std::string_view drive_id, std::string_view file_name,
                               KeptViewSources& sources, int64_t racy_ns) {
  sources.lines_applied = 0;
  sources.last_change = {};
  bool change_told = true;  // every document the lines changed told its change
  const std::vector<std::filesystem::path> paths = local_history_copy_paths(state, drive_id, file_name);
  if (paths.size() != sources.copies.size()) return false;
  const int64_t stamped_at = kept_view_wall_clock_ns();
  std::vector<size_t> grown;
  for (size_t i = 0; i < paths.size(); ++i) {
    KeptViewSources::Copy& copy = sources.copies[i];
    if (copy.path != paths[i]) return false;
    if (file_stamp_at(copy.path) != copy.base) return false;
    const std::optional<FileStamp> journal_now = file_stamp_at(history_journal_path(copy.path));
    if (!journal_now && !copy.journal) continue;
    if (journal_now == copy.journal && copy.journal_settled) continue;
    if (!copy.base || copy.document == KeptViewSources::kNoDocument) return false;
    KeptViewSources::Document& document = sources.documents[copy.document];
    // Its journal did not apply (it might now), or lines applied apart might not give
    // what one pass gives.
    if (!document.appendable) return false;
    const std::optional<std::string> journal = read_journal_now(copy.path);
    if (!journal) return false;
    size_t entries_at = 0;
    const std::optional<JournalHeader> header = read_journal_header(*journal, entries_at);
    if (!header || header->journal_of != document.journal_of || header->base_bytes != document.base_bytes)
      return false;
    const std::string_view entries = std::string_view(*journal).substr(entries_at);
    if (entries.size() < document.entries_bytes) return false;
    if (siphash13(entries.substr(0, document.entries_bytes)) != document.entries_hash) return false;
    const uint64_t text_bytes = document.base_bytes + kSeparatorBytes + entries.size();
    if (text_bytes != document.text_bytes) {
      // Another copy of the same text shares this document, and keeps the old text.
      for (size_t j = 0; j < sources.copies.size(); ++j) {
        if (j != i && sources.copies[j].document == copy.document) return false;
      }
      // The memory counted again only for the records the lines changed, where the
      // loader's code could say what they were.
      const size_t beside_before = bytes_beside_versions(document.doc);
      LocalHistory head_before = local_history_head(document.doc);
      JournalVersionBytes version_bytes;
      sources.lines_applied +=
          history_journal_apply(entries.substr(document.entries_bytes), document.doc, &version_bytes);
      if (version_bytes.known && change_told && !sources.last_change.known) {
        sources.last_change = {true,
                               copy.document,
                               std::move(head_before),
                               std::move(version_bytes.added),
                               std::move(version_bytes.replaced),
                               std::move(version_bytes.dropped),
                               version_bytes.before_kept,
                               std::move(version_bytes.before)};
      } else {
        change_told = false;
        sources.last_change = {};
      }
      if (version_bytes.known) {
        document.doc_bytes = static_cast<size_t>(static_cast<int64_t>(document.doc_bytes - beside_before) +
                                                 version_bytes.change) +
                             bytes_beside_versions(document.doc);
      } else {
        document.doc_bytes = kit::memory_bytes(document.doc);
      }
      document.text_bytes = text_bytes;
      document.entries_bytes = whole_lines_bytes(entries);
      document.entries_hash = siphash13(entries.substr(0, document.entries_bytes));
      grown.push_back(copy.document);
    }
    copy.journal = journal_now;
    copy.journal_settled = !changed_since(journal_now, stamped_at - racy_ns);
  }
  // A grown text the same length as another copy's might be the same bytes: the
  // loader would then have one document for both.
  for (size_t changed : grown) {
    for (size_t d = 0; d < sources.documents.size(); ++d) {
      if (d != changed && sources.documents[d].text_bytes == sources.documents[changed].text_bytes) return false;
    }
  }
  return true;
}

LocalHistory kept_view_sources_merge(KeptViewSources& sources, std::string_view drive_id,
                                     std::string_view file_name) {
  // A journaled document is clamped as the loader clamps it, on a copy the merge may
  // use up; the others are as the loader gave them, only read.
  std::vector<std::optional<LocalHistory>> clamped(sources.documents.size());
  std::vector<ReadHistoryCopy> copies;
  for (const KeptViewSources::Copy& copy : sources.copies) {
    if (copy.document == KeptViewSources::kNoDocument) continue;
    const KeptViewSources::Document& document = sources.documents[copy.document];
    ReadHistoryCopy read{&document.doc, nullptr};
    if (document.journaled) {
      std::optional<LocalHistory>& own = clamped[copy.document];
      if (!own) {
        own = local_history_copy_with_room(document.doc, copies.empty() ? sources.merge_room : 0);
        local_history_clamp(*own);
      }
      read = {&*own, &*own};
    }
    if (!local_history_names_file(*read.doc, drive_id, file_name)) continue;
    copies.push_back(read);
  }
  const size_t first_versions = copies.empty() ? 0 : copies.front().doc->versions.size();
  LocalHistory merged = local_history_merge_read_copies(drive_id, file_name, copies);
  // The catalogue's stubs and the back-fill come after the merge: a little more room.
  constexpr size_t kRoomAfterMerge = 256;
  sources.merge_room = merged.versions.size() - std::min(first_versions, merged.versions.size()) + kRoomAfterMerge;
  return merged;
}

size_t kept_view_sources_bytes(const KeptViewSources& sources) {
  size_t bytes = sizeof(sources);
  for (const auto& document : sources.documents) bytes += document.doc_bytes + document.journal_of.size();
  // What the last refresh changed, kept for the view derived after it.
  const KeptViewSources::Change& change = sources.last_change;
  bytes += kit::owned_bytes(change.head_before) + kit::owned_bytes(change.before) + kit::owned_bytes(change.added) +
           kit::owned_bytes(change.replaced) + kit::owned_bytes(change.dropped);
  return bytes;
}

}  // namespace kelvo::history
