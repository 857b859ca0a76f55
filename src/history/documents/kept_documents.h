// Long history documents kept parsed between their saves.
//
// A file saved again and again has its history document written and read back at every
// save; for a history of tens of thousands of versions the parse alone outweighs the
// rest of a save. The write handle (file_history.h) therefore gives its document back
// here when it ends unchanged since its load or last commit, with the stamp of the
// file that document is (its base's and its journal's: identity, size, times;
// document_journal.h), and the next write
// handle of the file takes it instead of parsing, when the file at the path still has
// that stamp. Every save replaces the base by a rename or appends to the journal, so a save by another
// handle, another process or an older build always gives another stamp, and the kept
// copy is then dropped unread.
//
// Only a write handle, under the file's stripe, gives or takes a document: no other
// writer can replace the file between the stamp's check and the use. A document taken
// is out of the store until it is given back, so no two handles share one. Documents
// with fewer versions than `min_versions` are not kept (they parse quickly), and the
// store keeps at most `max_documents` documents, `max_versions` versions and
// `max_bytes` bytes of memory in all (kit::memory_bytes of each document), dropping the
// least recently given first.
//
// The store is a service (Services::provide); without it every handle parses. Its
// mutex is a leaf: nothing is called while it is held.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "history/documents/document_journal.h"
#include "history/documents/document_print.h"
#include "core/services.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

class KeptHistoryDocuments {
 public:
  struct Limits {
    size_t min_versions = 2000;
    size_t max_documents = 8;
    size_t max_versions = 200000;
    size_t max_bytes = size_t{96} << 20;
  };
  KeptHistoryDocuments() = default;
  explicit KeptHistoryDocuments(Limits limits) : limits_(limits) {}

  // What a taker learns of the document beside its print: whether it is exactly its
  // print's document (as written, and as the loader reads it: the clamp changed
  // nothing), and then the memory its versions own (kit::owned_bytes, summed).
  struct Taken {
    bool as_printed = false;
    size_t versions_owned = 0;
  };
  // What a giver knows of its document beyond its print: whether it is its print's
  // document (as written: a handle just after its commit, or one that took it
  // as_printed and has not changed it), and then, when known, that it is as the
  // loader reads it but for the versions at `unclamped` (ascending), the others owning
  // `versions_owned` bytes.
  struct Given {
    bool as_printed = false;
    std::optional<std::span<const size_t>> unclamped;
    size_t versions_owned = 0;
  };

  // The document given back for the absolute `path` when it was given with `stamp`
  // (taken out of the store); none otherwise, a copy kept with another stamp dropped.
  // With `print`, the print it was given with goes there too (none when it had none),
  // and with `taken` what is known of it.
  std::optional<LocalHistory> take(const std::filesystem::path& path, const HistoryDocumentStamp& stamp,
                                   std::optional<HistoryDocumentPrint>* print = nullptr, Taken* taken = nullptr);

  // Keeps `doc`, clamped as the loader clamps it (local_history_clamp), as the document
  // of the file at `path` whose stamp is `stamp`, in place of any kept before; a
  // document under `min_versions` or over `max_versions` versions, or over `max_bytes`,
  // is not kept (and one kept before for the path is dropped), nor one read to the
  // loader's bound or holding more than kLocalHistoryMaxLoadedVersions versions. The least
  // recently given go past the limits. `print`, when given, is that of `doc` as written
  // (document_print.h), kept beside it: a string the clamp cuts then differs from its
  // print, so the next save writes that version again as the loader reads it. What the
  // giver knows (`given`) says whether the document is still its print's after the
  // clamp (Taken::as_printed: as printed before it, and unchanged by it); with the
  // versions not as the loader reads them known, only those and the fields but the
  // versions are clamped.
  void give(const std::filesystem::path& path, const HistoryDocumentStamp& stamp, LocalHistory doc,
            std::optional<HistoryDocumentPrint> print = std::nullopt, const Given* given = nullptr);

  // How many versions the document kept for `path` has, when it was kept with `stamp`;
  // none otherwise. The document stays kept (nothing is taken or parsed).
  std::optional<size_t> version_count(const std::filesystem::path& path, const HistoryDocumentStamp& stamp) const;

  // How many documents are kept now.
  size_t size() const;

  // The memory the kept documents hold now (at most Limits::max_bytes).
  size_t bytes() const;

  // Drops every kept document (the next write handle of each file parses it again).
  void clear();

 private:
  struct Entry {
    std::filesystem::path path;
    HistoryDocumentStamp stamp;
    LocalHistory doc;
    std::optional<HistoryDocumentPrint> print;
    size_t bytes = 0;
    Taken known;
  };
  // Moves the entry of `path`, if any, to the end of `into`; the caller holds mutex_.
  void move_out_locked(const std::filesystem::path& path, std::list<Entry>& into);

  Limits limits_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently given first
  size_t versions_ = 0;
  size_t bytes_ = 0;
};

// Installs a store with the default limits in `services`, as the program does.
void install_kept_history_documents(Services& services);

}  // namespace kelvo::history
