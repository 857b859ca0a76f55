#include "history/documents/kept_documents.h"

#include <utility>

#include "base/record_kit/record_memory.h"
#include "history/documents/document_load.h"

namespace kelvo::history {

void KeptHistoryDocuments::move_out_locked(const std::filesystem::path& path, std::list<Entry>& into) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path != path) continue;
    versions_ -= it->doc.versions.size();
    bytes_ -= it->bytes;
    into.splice(into.end(), entries_, it);
    return;
  }
}

std::optional<LocalHistory> KeptHistoryDocuments::take(const std::filesystem::path& path, const HistoryDocumentStamp& stamp,
                                                       std::optional<HistoryDocumentPrint>* print) {
  // The document leaves the store before it is destroyed or handed over: a long
  // document's destruction is not done under the lock.
  std::list<Entry> out;
  {
    std::lock_guard lock(mutex_);
    move_out_locked(path, out);
  }
  if (out.empty() || !(out.front().stamp == stamp)) return std::nullopt;
  if (print != nullptr) *print = std::move(out.front().print);
  return std::move(out.front().doc);
}

void KeptHistoryDocuments::give(const std::filesystem::path& path, const HistoryDocumentStamp& stamp, LocalHistory doc,
                                std::optional<HistoryDocumentPrint> print) {
  const size_t count = doc.versions.size();
  bool keeps = count >= limits_.min_versions && count <= limits_.max_versions;
  // What the next handle takes is what it would have read from the file: the loader's
  // clamp (a string the writer wrote whole is read cut).
  if (keeps) local_history_clamp(doc);
  const size_t bytes = keeps ? kit::memory_bytes(doc) : 0;
  keeps = keeps && bytes <= limits_.max_bytes;
  std::list<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    move_out_locked(path, dropped);
    if (keeps) {
      entries_.push_front(Entry{path, stamp, std::move(doc), std::move(print), bytes});
      versions_ += count;
      bytes_ += bytes;
      while (entries_.size() > limits_.max_documents || versions_ > limits_.max_versions ||
             bytes_ > limits_.max_bytes) {
        versions_ -= entries_.back().doc.versions.size();
        bytes_ -= entries_.back().bytes;
        dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
      }
    }
  }
  // `dropped` and a document not kept are destroyed here, outside the lock.
}

size_t KeptHistoryDocuments::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t KeptHistoryDocuments::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void KeptHistoryDocuments::clear() {
  std::list<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    versions_ = 0;
    bytes_ = 0;
  }
  // Freed outside the lock: a long document takes a while to free.
}

void install_kept_history_documents(Services& services) {
  services.provide<KeptHistoryDocuments>(std::make_shared<KeptHistoryDocuments>());
}

}  // namespace kelvo::history
