#include "history/documents/document_summary.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/read_at.h"
#include "base/record_kit/record_io.h"
#include "history/documents/derived_beside_file.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_print.h"
#include "history/versions/version_lookups.h"

namespace kelvo::history {
namespace {

struct StoredSummary {
  DerivedFileStamp base;
  std::optional<DerivedFileStamp> journal;
  std::optional<std::string> journal_of;  // the base the journal names: its hash
  std::optional<uint64_t> journal_base_bytes;  // and its length
  uint64_t version_count = 0;
  uint32_t delta_chain = 0;
  LocalHistory document;
};

}  // namespace
}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::StoredSummary> {
  using R = history::StoredSummary;
  static constexpr std::string_view name = "HistoryDocumentSummary";
  static constexpr auto fields = std::tuple{
      field("base", &R::base).required(),
      field("journal", &R::journal).when_present(),
      field("journalOf", &R::journal_of).when_present(),
      field("journalBaseBytes", &R::journal_base_bytes).when_present(),
      field("versionCount", &R::version_count).required(),
      field("deltaChain", &R::delta_chain).required(),
      field("document", &R::document).required(),
  };
};

}  // namespace kelvo::kit

namespace kelvo::history {
namespace {

// A summary is written within this many bytes (its newest versions halved until it
// fits: a save never rewrites more than this beside its journal line) and read within
// far more (a larger one is not one this file wrote).
constexpr size_t kMostSummaryWriteBytes = size_t{256} << 10;
constexpr size_t kMostSummaryBytes = size_t{8} << 20;

std::function<void()>& before_write() {
  static auto* hook = new std::function<void()>;  // lives to the end of the process
  return *hook;
}

bool newer(const LocalHistoryVersion& a, const LocalHistoryVersion& b) { return a.timestamp_ms > b.timestamp_ms; }

// How many of the first versions, at most `most`, a summary holds: every one left out
// strictly older than each one held.
size_t held_count(const LocalHistoryVersions& versions, size_t most) {
  size_t held = std::min(versions.size(), most);
  while (held > 0 && held < versions.size() && versions[held - 1].timestamp_ms == versions[held].timestamp_ms) --held;
  return held;
}

// The document's stamp now, with the base its journal names; false when the base
// cannot be examined.
bool stamp_now(const std::filesystem::path& document, HistoryDocumentStamp& stamp,
               std::optional<HistoryJournalBase>& journal_base) {
  std::optional<HistoryDocumentStamp> now = history_document_stamp_at(document);
  if (!now) return false;
  stamp = *now;
  journal_base = stamp.journal ? history_journal_named_base(document) : std::nullopt;
  return true;
}

}  // namespace

std::filesystem::path history_summary_path(const std::filesystem::path& document) {
  std::filesystem::path summary = document;
  summary += ".summary";
  return summary;
}

void history_summary_set_before_write_for_testing(std::function<void()> hook) { before_write() = std::move(hook); }

namespace {

// The summary of the document of `version_count` versions and the delta chain
// `delta_chain` whose fields and newest versions `doc` holds, as history_summary_write
// writes it.
bool write_summary_of(const std::filesystem::path& document, const LocalHistory& doc, uint64_t version_count,
                      uint32_t delta_chain) {
  if (before_write()) before_write()();
  // The loader reads no more versions than its bound: a count past it is not the document read.
  if (version_count > kLocalHistoryMaxLoadedVersions) return false;
  if (!std::is_sorted(doc.versions.begin(), doc.versions.end(), newer)) return false;
  size_t held = held_count(doc.versions, kHistorySummaryNewestVersions);
  if (held == 0 && !doc.versions.empty()) return false;
  UniqueFd fd = open_derived_beside(history_summary_path(document), O_RDWR | O_CREAT);
  if (!fd.valid()) return false;
  // Stamps taken after the summary exists, so that its own making comes before them.
  HistoryDocumentStamp stamp;
  std::optional<HistoryJournalBase> journal_base;
  if (!stamp_now(document, stamp, journal_base)) return false;
  if (stamp.journal && !journal_base) return false;  // a journal not read as one: not known
  StoredSummary out;
  out.base = derived_stamp_of(stamp.base);
  if (stamp.journal) {
    out.journal = derived_stamp_of(*stamp.journal);
    out.journal_of = journal_base->hash;
    out.journal_base_bytes = journal_base->bytes;
  }
  out.version_count = version_count;
  out.delta_chain = delta_chain;
  out.document = local_history_head(doc);
  std::string text;
  for (;;) {
    out.document.versions.clear();
    for (size_t i = 0; i < held; ++i) out.document.versions.push_back(doc.versions[i]);
    text = kit::to_json_compact(out);
    if (text.size() <= kMostSummaryWriteBytes || held <= 1) break;
    held = held_count(doc.versions, held / 2);
    if (held == 0) return false;
  }
  if (text.size() > kMostSummaryWriteBytes) return false;
  return write_derived_in_place(fd.get(), text);
}

}  // namespace

bool history_summary_write(const std::filesystem::path& document, const LocalHistory& doc) {
  // The chain counted as for a list newest first: one that is not is refused there.
  return write_summary_of(document, doc, doc.versions.size(), delta_chain_length_newest_first(doc.versions));
}

bool history_summary_write_after_front(const std::filesystem::path& document, const HistoryDocumentSummary& before,
                                       const LocalHistory& doc, size_t added) {
  const LocalHistoryVersions& held = before.newest.versions;
  if (doc.versions.size() != held.size() + added) return false;
  for (size_t i = 0; i < held.size(); ++i) {
    if (doc.versions[added + i].id != held[i].id) return false;
  }
  // The chain as far as these versions show it; one that runs through them all goes on
  // among the versions not held, unless there are none.
  const bool sorted = std::is_sorted(doc.versions.begin(), doc.versions.end(), newer);
  const uint32_t chain = sorted ? delta_chain_length_newest_first(doc.versions) : 0;
  if (!sorted || (chain >= doc.versions.size() && before.version_count > held.size())) return false;
  return write_summary_of(document, doc, before.version_count + added, chain);
}

bool history_summary_write_after_change(const std::filesystem::path& document, const HistoryDocumentSummary& before,
                                        const LocalHistory& doc, std::string_view changed_id) {
  const LocalHistoryVersions& held = before.newest.versions;
  if (doc.versions.size() != held.size()) return false;
  size_t changed = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    if (doc.versions[i].id != held[i].id) return false;
    if (held[i].id == changed_id) {
      ++changed;
    } else if (doc.versions[i] != held[i]) {
      return false;
    }
  }
  if (changed != 1) return false;
  return history_summary_write_after_front(document, before, doc, 0);
}

namespace {

// The summary read from `fd` when it speaks for the document whose stamp and journal's
// named base `stamp_now` takes (after the read); none otherwise.
std::optional<HistoryDocumentSummary> read_summary(
    const UniqueFd& fd,
    const std::function<bool(HistoryDocumentStamp&, std::optional<HistoryJournalBase>&)>& stamp_now) {
  if (!fd.valid()) return std::nullopt;
  std::string text;
  if (!pread_up_to(fd.get(), text, 0, kMostSummaryBytes + 1) || text.size() > kMostSummaryBytes) return std::nullopt;
  auto stored = kit::read_json_text<StoredSummary>(text);
  if (!stored.ok()) return std::nullopt;
  HistoryDocumentStamp stamp;
  std::optional<HistoryJournalBase> journal_base;
  if (!stamp_now(stamp, journal_base)) return std::nullopt;
  if (stamp.base != file_stamp_of_derived(stored->base)) return std::nullopt;
  const std::optional<FileStamp> journal =
      stored->journal ? std::optional<FileStamp>(file_stamp_of_derived(*stored->journal)) : std::nullopt;
  if (stamp.journal != journal) return std::nullopt;
  if (journal) {
    if (!journal_base || !stored->journal_of || !stored->journal_base_bytes) return std::nullopt;
    if (*journal_base != HistoryJournalBase{*stored->journal_of, *stored->journal_base_bytes}) return std::nullopt;
  }
  // What it says of itself holds together: the versions held newest first, no more of
  // them than the count, the chain as far as they show it.
  const LocalHistoryVersions& held = stored->document.versions;
  if (held.size() > stored->version_count || held.size() > kHistorySummaryNewestVersions) return std::nullopt;
  if (held.empty() && stored->version_count != 0) return std::nullopt;
  if (!std::is_sorted(held.begin(), held.end(), newer)) return std::nullopt;
  const uint32_t chain_held = delta_chain_length(held);
  if (chain_held < held.size() ? stored->delta_chain != chain_held : stored->delta_chain < chain_held)
    return std::nullopt;
  HistoryDocumentSummary out;
  out.newest = std::move(stored->document);
  out.version_count = stored->version_count;
  out.delta_chain = stored->delta_chain;
  return out;
}

}  // namespace

std::optional<HistoryDocumentSummary> history_summary_read(const std::filesystem::path& document) {
  return read_summary(open_derived_beside(history_summary_path(document), O_RDONLY),
                      [&](HistoryDocumentStamp& stamp, std::optional<HistoryJournalBase>& journal_base) {
                        return stamp_now(document, stamp, journal_base);
                      });
}

std::optional<HistoryDocumentSummary> history_summary_read_in(int folder_fd) {
  UniqueFd fd(::openat(folder_fd, "history.json.summary", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return read_summary(fd, [&](HistoryDocumentStamp& stamp, std::optional<HistoryJournalBase>& journal_base) {
    std::optional<HistoryDocumentStamp> now = history_document_stamp_in(folder_fd);
    if (!now) return false;
    stamp = *now;
    journal_base = stamp.journal ? history_journal_named_base_in(folder_fd) : std::nullopt;
    return true;
  });
}

std::optional<LocalHistoryVersion> history_summary_version(const std::filesystem::path& document,
                                                           std::string_view version_id) {
  std::optional<HistoryDocumentSummary> summary = history_summary_read(document);
  if (!summary) return std::nullopt;
  for (LocalHistoryVersion& v : summary->newest.versions)
    if (v.id == version_id) return std::move(v);
  return std::nullopt;
}

}  // namespace kelvo::history
