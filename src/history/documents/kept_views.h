// Histories for use kept between loads while nothing they were made from has changed.
//
// A file's history for use (document_get.h) is made from every copy of its document
// (the history root's and each pool's), the catalogue's stubs, the history index's
// back-fill and the pools' folders; for a history of tens of thousands of versions the
// parses and the merge take hundreds of milliseconds, and the timeline and the host
// applications' plug-ins ask for the same history again and again. A load whose result
// is settled (it derived nothing new to write back and repaired nothing) is therefore
// kept here with the stamps of everything it was made from (`HistoryViewInputs`), and a
// later load with the same options takes it when every stamp is still the same.
//
// Stamps are file identities, sizes and nanosecond times (base/file_stamp.h): every
// save of a document replaces it by a rename or appends to its journal, and a file
// added to or removed from a folder changes the folder's times, so any change by this
// process, another process or an older build gives another stamp. A file system's
// clock may be coarser than the time between two changes: inputs changed within the
// last `racy_ms` (by the wall clock when the stamps were taken) are not trusted to tell
// and the load is not kept.
//
// A view is kept with the parsed copies of the document it was made from
// (kept_view_sources.h): when an input changed, the next load brings those copies to
// the document as it now stands by applying the lines a save appended to its journal,
// and makes the view again from them without parsing any copy (every other part of the
// view, the catalogue's stubs, the back-fill, the references and the rest, is made
// again as a fresh load makes it); only what is not provably an append is read afresh.
//
// The store is a service (Services::provide); without it every load is made afresh.
// Views are shared read-only (a caller that edits takes a copy); the store keeps at
// most `max_views` views and `max_bytes` bytes of memory in all (kit::memory_bytes of
// each, with the copies and the versions' texts kept with it), dropping the least
// recently used first; over the bytes, the texts that are not of a view answered again
// go before any view or copies. A view's versions' texts (version_texts.h) are made at the
// first reply that asks for them and kept with it; when the view is replaced after a
// save, they stay with the next view as the base its texts are taken from. A view made
// from the view before and one new version gets its texts at once, from the texts of
// the view before with the new version's written in front; they are kept, and answer
// the load's reply, even when a save just before leaves the view not answered again.
// That view takes the versions of the view before instead of copying them when
// nothing but the load holds it (held_alone): a view handed out never changes. Its mutexes are leaves: nothing is
// called while one is held. A view or sources dropped are freed on the store's own
// thread, not the caller's (freeing the records of tens of thousands of versions takes
// tens of milliseconds, which a load would otherwise wait for); the thread is started
// at the first such drop and ends with the store, after freeing what it was handed.
#pragma once

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_stamp.h"
#include "core/app_state.h"
#include "core/services.h"
#include "history/documents/kept_view_sources.h"
#include "history/documents/version_texts.h"
#include "history/location/folder_name_watches.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// Everything a history for use was made from, as stamped at one moment: each path
// with its stamp (none for a path where nothing is).
struct HistoryViewInputs {
  struct Input {
    std::filesystem::path path;
    std::optional<FileStamp> stamp;
    bool operator==(const Input&) const = default;
  };
  std::vector<Input> inputs;
  // The wall-clock time the stamps were taken at, in nanoseconds since the epoch.
  int64_t taken_at_ns = 0;
  bool operator==(const HistoryViewInputs& other) const { return inputs == other.inputs; }

  // Adds `path` with its stamp now.
  void add(const std::filesystem::path& path);
  // True when an input changed within `racy_ns` before the stamps were taken.
  bool changed_within(int64_t racy_ns) const;
};

class KeptHistoryViews {
  struct Entry {
    std::string key;
    HistoryViewInputs inputs;
    std::shared_ptr<const LocalHistory> view;  // none: only the sources are kept
    size_t view_bytes = 0;
    std::unique_ptr<KeptViewSources> sources;
    size_t sources_bytes = 0;
    // The versions' texts of `view` (texts_of), or of an earlier view of the key, or
    // of the view a load after a save made and the store does not answer again: the
    // base the next texts are taken from. Its bytes count the other view they hold.
    std::shared_ptr<const VersionTexts> texts;
    size_t texts_bytes = 0;
    size_t bytes() const { return view_bytes + sources_bytes + texts_bytes; }
  };

 public:
  // What one load dropped from the store, handed to the store's thread to be freed when
  // the load ends (freed meanwhile, it would contend with the load's own allocations).
  class Dropped {
   public:
    explicit Dropped(KeptHistoryViews& views) : views_(views) {}
    ~Dropped() { views_.free_later(std::move(entries_)); }
    Dropped(const Dropped&) = delete;
    Dropped& operator=(const Dropped&) = delete;
    // Hands the load's own hold of `view` to the store's thread too.
    void hold(std::shared_ptr<const LocalHistory> view) { entries_.emplace_back().view = std::move(view); }
    // And of `texts`.
    void hold(std::shared_ptr<const VersionTexts> texts) { entries_.emplace_back().texts = std::move(texts); }

   private:
    friend class KeptHistoryViews;
    KeptHistoryViews& views_;
    std::list<Entry> entries_;
  };

  struct Limits {
    size_t min_versions = 1000;
    size_t max_views = 4;
    // A 50 000-version history takes some 75 MB as a view, 120 MB as the copies it was
    // made from and 30 MB as its versions' texts; from a save until the next full read
    // the texts of the view before stay too, with that view (about 100 MB more).
    size_t max_bytes = size_t{384} << 20;
    int64_t racy_ms = 100;
  };
  KeptHistoryViews() = default;
  explicit KeptHistoryViews(Limits limits) : limits_(limits) {}
  ~KeptHistoryViews();
  KeptHistoryViews(const KeptHistoryViews&) = delete;
  KeptHistoryViews& operator=(const KeptHistoryViews&) = delete;

  // A view dropped by find because its inputs changed, with the inputs it was kept with.
  struct Stale {
    std::shared_ptr<const LocalHistory> view;
    HistoryViewInputs inputs;
  };

  // The view kept under `key` when it was kept with inputs equal to `inputs`; none
  // otherwise (a view kept with other inputs is dropped, its sources stay).
  // What is dropped goes to `dropped` when given, else to the store's thread at once.
  // With `stale`, a view dropped goes there instead, with its inputs: the store keeps
  // no hold of it (the caller hands its own to `dropped` when done with it).
  std::shared_ptr<const LocalHistory> find(const std::string& key, const HistoryViewInputs& inputs,
                                           Dropped* dropped = nullptr, Stale* stale = nullptr);

  // How many views were made from the view before and the save's change instead of
  // the copies (document_get.cc counts each; for tests and figures).
  void count_derived() { derived_.fetch_add(1, std::memory_order_relaxed); }
  size_t derived() const { return derived_.load(std::memory_order_relaxed); }
  // How many of those took the versions of the view before, held by nothing else,
  // instead of copying them.
  void count_taken_over() { taken_over_.fetch_add(1, std::memory_order_relaxed); }
  size_t taken_over() const { return taken_over_.load(std::memory_order_relaxed); }

  // The texts kept under `key` when they are the texts of `view`, taken out of the
  // store (the caller makes the next view's texts from them); none otherwise.
  std::shared_ptr<const VersionTexts> take_texts(const std::string& key, const std::shared_ptr<const LocalHistory>& view);

  // True when nothing but the caller's `view` and `texts` holds `view` (`texts` are
  // of `view` or none, and nothing else holds them either), where neither is reachable
  // through the store any more (find answered the view as stale, take_texts took the
  // texts): no reader holds the view, none can come to hold it, and what wrote to it
  // before is seen. The caller may then take the view apart.
  static bool held_alone(const std::shared_ptr<const LocalHistory>& view,
                         const std::shared_ptr<const VersionTexts>& texts);

  // The sources kept under `key`, taken out of the store (a load brings them up to date
  // and keeps them again with its view); none when none are kept.
  std::unique_ptr<KeptViewSources> take_sources(const std::string& key);

  // Keeps `view` under `key` with `inputs`, and `sources` (may be none) with it, in
  // place of any kept before, unless it has fewer than `min_versions` versions or the
  // two are larger than `max_bytes`. The view is answered again only when `settled`
  // and no input changed within `racy_ms` of the stamps; the sources are kept either way.
  // What it replaces or drops goes as with find. With `texts` (the texts of `view`),
  // they are kept with it in place of the texts kept before, when they fit.
  void keep(const std::string& key, HistoryViewInputs inputs, std::shared_ptr<const LocalHistory> view,
            std::unique_ptr<KeptViewSources> sources = nullptr, bool settled = true, Dropped* dropped = nullptr,
            std::shared_ptr<const VersionTexts> texts = nullptr);

  // The texts of the versions of `view`, a view this store keeps (as find answered it):
  // made at the first call, from the texts of the view it replaced where they were
  // made (VersionTexts::make), then kept with it; none when `view` is not kept. The
  // texts a load kept with its view (keep's `texts`) are answered for that view even
  // where the view is not answered again.
  std::shared_ptr<const VersionTexts> texts_of(const std::shared_ptr<const LocalHistory>& view);

  // The racy window in nanoseconds.
  int64_t racy_ns() const { return limits_.racy_ms * 1'000'000; }

  // The watches of the pools' folders the kept views' look-ups listed (kept with each
  // view's facts, gone with them).
  FolderNameWatches& folder_watches() { return folder_watches_; }
  // How many folders a view made from the view before was proved by their watches
  // (not listed again), and how many were listed again (for tests and figures).
  void count_folder_told(bool by_watch) {
    (by_watch ? folders_told_ : folders_listed_).fetch_add(1, std::memory_order_relaxed);
  }
  size_t folders_told() const { return folders_told_.load(std::memory_order_relaxed); }
  size_t folders_listed() const { return folders_listed_.load(std::memory_order_relaxed); }

  // How many views are kept now (to be answered again), and the memory they and the
  // sources kept hold.
  size_t size() const;
  size_t bytes() const;

  // Drops every kept view and returns once it and everything dropped before is freed.
  void clear();

  // Returns once everything dropped so far has been freed (for tests and figures).
  void wait_freed();

  // Hands `view` to the store's thread, which lets it go (kept_history_view_let_go).
  void let_go(std::shared_ptr<const LocalHistory> view);

 private:
  // Hands `dropped` to the store's thread, which frees it.
  void free_later(std::list<Entry> dropped);
  void free_dropped();
  // Drops the least recently used entries beyond the limits (the mutex held).
  void drop_over_limits(std::list<Entry>& dropped);

  Limits limits_;
  FolderNameWatches folder_watches_;
  std::atomic<size_t> folders_told_{0};
  std::atomic<size_t> folders_listed_{0};
  std::atomic<size_t> derived_{0};
  std::atomic<size_t> taken_over_{0};
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  size_t bytes_ = 0;

  std::mutex free_mutex_;
  std::condition_variable free_wake_;
  std::list<Entry> to_free_;
  bool freeing_ = false;  // the thread holds some it has not freed yet
  bool ending_ = false;
  std::thread freer_;
};

// Installs a store with the default limits in `services`, as the program does.
void install_kept_history_views(Services& services);

// Hands a caller's hold of `view` (from local_history_get_shared) to the store's thread
// of `state`'s services when the caller is done with it: a view the store does not
// keep (made just after a change, not answered again) is then freed there, not on the
// caller's (freeing tens of thousands of versions takes tens of milliseconds). Without
// a store it is let go here.
void kept_history_view_let_go(const AppState& state, std::shared_ptr<const LocalHistory> view);

// KeptHistoryViews::texts_of through the store of `state`'s services; none without one.
std::shared_ptr<const VersionTexts> kept_history_view_texts(const AppState& state,
                                                           const std::shared_ptr<const LocalHistory>& view);

}  // namespace kelvo::history
