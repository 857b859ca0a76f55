#include "history/documents/kept_documents.h"

#include <span>
#include <utility>

#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_memory.h"
#include "history/documents/document_load.h"

namespace kelvo::history {
namespace {

// The versions' owned memory, summed.
size_t versions_owned(std::span<const LocalHistoryVersion> versions) {
  size_t bytes = 0;
  for (const LocalHistoryVersion& v : versions) bytes += kit::owned_bytes(v);
  return bytes;
}

// kit::memory_bytes(doc), its versions' owned memory given.
size_t document_bytes(LocalHistory& doc, size_t owned_by_versions) {
  const size_t capacity = doc.versions.capacity();
  LocalHistoryVersions versions = std::move(doc.versions);
  doc.versions = {};
  const size_t head = kit::memory_bytes(doc);
  doc.versions = std::move(versions);
  const size_t list = capacity == 0 ? 0 : capacity * sizeof(LocalHistoryVersion) + kit::kHeapBlockOverhead;
  return head + list + owned_by_versions;
}

// The clamp of a document that is its print's, as the loader reads it, but for the
// versions at `unclamped` (KeptHistoryDocuments::Given): those and the fields but the
// versions. Whether the document is still its print's after it; none when the clamp
// cannot be confined (a list of versions the loader would cut).
std::optional<bool> clamp_confined(LocalHistory& doc, const HistoryDocumentPrint& print,
                                   std::span<const size_t> unclamped) {
  if (doc.versions.size() > kLocalHistoryMaxLoadedVersions || print.size() != doc.versions.size()) return std::nullopt;
  for (const size_t i : unclamped) {
    if (i >= doc.versions.size()) return std::nullopt;
  }
  LocalHistoryVersions versions = std::move(doc.versions);
  doc.versions = {};
  bool changed = kit::apply_load_limits_telling(doc);
  doc.versions = std::move(versions);
  for (const size_t i : unclamped) changed = kit::apply_load_limits_telling(doc.versions[i]) || changed;
  return !changed;
}

}  // namespace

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
                                                       std::optional<HistoryDocumentPrint>* print, Taken* taken) {
  // The document leaves the store before it is destroyed or handed over: a long
  // document's destruction is not done under the lock.
  std::list<Entry> out;
  {
    std::lock_guard lock(mutex_);
    move_out_locked(path, out);
  }
  if (out.empty() || !(out.front().stamp == stamp)) return std::nullopt;
  if (print != nullptr) *print = std::move(out.front().print);
  if (taken != nullptr) *taken = out.front().known;
  return std::move(out.front().doc);
}

std::optional<size_t> KeptHistoryDocuments::version_count(const std::filesystem::path& path,
                                                          const HistoryDocumentStamp& stamp) const {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.path == path) return entry.stamp == stamp ? std::optional<size_t>(entry.doc.versions.size()) : std::nullopt;
  }
  return std::nullopt;
}

void KeptHistoryDocuments::give(const std::filesystem::path& path, const HistoryDocumentStamp& stamp, LocalHistory doc,
                                std::optional<HistoryDocumentPrint> print, const Given* giver) {
  const Given given = giver != nullptr ? *giver : Given{};
  const size_t count = doc.versions.size();
  // A document the loader read to its bound (older versions lie past it), or one that
  // holds more versions than the bound, is not kept: the loader's clamp would cut
  // versions it holds while its print still named them, and the next save would take
  // them for removed. One that only fills the bound is read whole, as it is kept.
  const bool at_bound = doc.loaded_at_bound || count > kLocalHistoryMaxLoadedVersions;
  bool keeps = !at_bound && count >= limits_.min_versions && count <= limits_.max_versions;
  // What the next handle takes is what it would have read from the file: the loader's
  // clamp (a string the writer wrote whole is read cut).
  Taken known;
  size_t bytes = 0;
  if (keeps) {
    std::optional<bool> same;
    if (given.as_printed && given.unclamped && print) same = clamp_confined(doc, *print, *given.unclamped);
    if (same) {
      known.versions_owned = given.versions_owned;
      for (const size_t i : *given.unclamped) known.versions_owned += kit::owned_bytes(doc.versions[i]);
    } else {
      const bool changed = kit::apply_load_limits_telling(doc);
      same = given.as_printed && print && !changed;
      known.versions_owned = versions_owned(doc.versions);
    }
    known.as_printed = *same;
    bytes = document_bytes(doc, known.versions_owned);
  }
  std::list<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    move_out_locked(path, dropped);
    if (keeps) {
      entries_.push_front(Entry{path, stamp, std::move(doc), std::move(print), bytes, known});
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
