// The placeholder store: one row per file or folder shown below the sync root, kept in
// SQLite (Store/placeholders.db, the folder 0700), keyed by parent folder and name, so
// a listing is one indexed range and a lookup one row. A file's content, once
// hydrated (or for a file made in the mount), is Store/Content/<row id>.
//
// Paths are relative to the sync root, "/"-separated, without a leading "/"; "" is the
// sync root itself, which has no row. The store is shared by the file system's
// threads and a second process seeding it: every call takes the store lock
// (`placeholder store`, a leaf) for one statement or one transaction; SQLite's busy
// timeout covers the other process.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/io_error.h"
#include "cloud_files_provider/inbox_records.h"
#include "cloud_files_provider/provider_folders.h"
#include "os/folders/queue_progress_mark.h"

namespace kelvo::cloud_files_provider {

struct StoreRow {
  int64_t id = 0;
  std::string parent;
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::optional<ItemIdentity> identity;        // none: made in the mount of a drive with no known item, stays local
  std::optional<std::string> etag;             // the manifest's ETag
  bool hydrated = false;                       // Content/<id> holds the whole content
  std::optional<std::string> hydrated_etag;    // the ETag the content came with
  std::optional<std::string> staging;          // a sample: hydrated from Staging/<this>
  // The boot in which the content's bytes (a cache file's, linked) were written and not
  // yet known to be on the disk; none: they are (hydration.h judges it after a boot).
  std::optional<std::string> content_boot;
  // The ETag of a server copy the row is known to have left: a listing named the item
  // without an ETag since (its copy changed, its new ETag not known yet), so bytes
  // fetched under this one are older than the server's.
  std::optional<std::string> left_etag;

  std::string path() const { return parent.empty() ? name : parent + "/" + name; }
};

// A change of ours to a drive's item that kelvon's manifest may not show yet: the item
// deleted (`to` none) or moved from `from` to `to` (store paths). While one is held, a
// reseed does not bring the item back at a place it has left; it is let go once the
// manifest shows the item at `to`, no longer lists it, or lists it with another ETag
// than `etag` that is not the one our own save of it produced, both strong (the
// server's copy changed, so the change was not made as asked: the server's state shows
// again; a weak ETag, of a file just written, tells nothing of whose change it was).
//
// Whatever the manifest shows (the item where the change leads, not listed, or nothing
// listed where it leads), a held change is let go only once kelvon's queue has carried
// out its record, and every later change of the same item's (the manifest's progress
// mark, os/folders/queue_progress_mark.h): a listing taken before the change reached the
// server must not bring the item back, nor free a place it passed through (renamed away
// and back, a listing from before shows it where the changes lead). A manifest without
// a mark lets it go at once.
struct HeldChange {
  ItemIdentity item;
  std::string from;
  std::optional<std::string> to;
  bool is_dir = false;
  std::optional<std::string> etag;  // the item's server ETag when the change was made
  uint64_t sequence = 0;            // the number of the item's latest change record (0: not known)
};

// The item ids the provider gives what is made in the mount, until a reseed shows the
// server's own item at its place (then the row takes the server's identity).
inline constexpr std::string_view kLocalItemPrefix = "local-";
inline bool is_local_item(const ItemIdentity& item) { return item.item_id.starts_with(kLocalItemPrefix); }

// Where a file made in the mount for a drive that is gone keeps its bytes:
// Store/SetAside/<domain id>/<its store path>.
std::filesystem::path set_aside_path(const ProviderFolders& folders, std::string_view domain_id,
                                     std::string_view path);

// "A/B/c" -> {"A/B", "c"}; "c" -> {"", "c"}.
std::pair<std::string, std::string> split_store_path(std::string_view path);

class PlaceholderStore {
 public:
  // Opens (creating) the store of `folders`.
  static IoResult<std::unique_ptr<PlaceholderStore>> open(const ProviderFolders& folders);
  ~PlaceholderStore();
  PlaceholderStore(const PlaceholderStore&) = delete;
  PlaceholderStore& operator=(const PlaceholderStore&) = delete;

  const ProviderFolders& folders() const { return folders_; }
  std::filesystem::path content_path(int64_t id) const;

  // The row at `path`, none when there is none.
  std::optional<StoreRow> find(std::string_view path);
  // Whether the row `id` is still there (wherever it now stands).
  bool has_row(int64_t id);
  // The rows whose parent is `parent`, in name order.
  std::vector<StoreRow> children(std::string_view parent);
  bool has_children(std::string_view path);
  // How many rows there are (all folders).
  uint64_t count();

  // A seeding pass: one transaction. Folders on the way are made (without identity)
  // when missing. A file row already there keeps its place and content, unless it is
  // a placeholder whose manifest ETag differs from the one it holds and `unsent` says
  // nothing of it waits to be sent: then its content is dropped and it takes the new
  // size and ETag (listed without one, it keeps the one it had as the one it left,
  // StoreRow::left_etag). A file made in the mount is never replaced.
  struct SeedFile {
    std::string parent;
    std::string name;
    uint64_t size = 0;
    ItemIdentity identity;
    std::optional<std::string> etag;
  };
  class Seeding {
   public:
    explicit Seeding(PlaceholderStore& store);
    ~Seeding();
    // Makes each folder of `path` (its components), the last one with `identity`.
    // False (nothing made) while a held change keeps the item from `path`.
    bool folder(std::string_view path, const std::optional<ItemIdentity>& identity);
    bool file(const SeedFile& file, const std::function<bool(const ItemIdentity&)>& unsent);
    // Once the whole manifest has passed: removes the placeholders of items it no
    // longer lists (a file deleted on the server) and those it lists at another
    // place (moved or renamed on the server; not an item a change of ours holds),
    // files first and their content with them, then such folders left empty. A file
    // `unsent` says has something waiting to be sent stays, and what was made in the
    // mount (no identity) is never touched. A file made in the mount for a drive the
    // manifest no longer lists, in a drive folder it shows another drive at (the drive
    // removed and a new one given its folder name), where a listed file of that drive
    // needs its place, is set aside first
    // (set_aside_path: its bytes kept there, possibly a save never sent), its row and
    // such folders of the old drive left empty go, and the listed files they kept
    // from their places are made. How many rows went.
    uint64_t drop_unlisted(const std::function<bool(const ItemIdentity&)>& unsent);
    // The manifest's progress mark (none: it has none), for commit.
    void set_progress(const std::optional<QueueProgressMark>& mark) { progress_ = mark; }
    // Lets go of the held changes the pass has shown done (see HeldChange), then ends
    // the transaction; false (with a line in the provider's log) when it could not be
    // committed: nothing of the pass holds, and the files it set aside are put back
    // with their rows, as when the pass ends without a commit.
    [[nodiscard]] bool commit();

   private:
    // Whether a held change keeps `item` (listed with `etag`) from `path`; lets go of
    // the item's changes when `path` is where they moved it or the ETag changed. Notes
    // the item as listed.
    bool held_from(const ItemIdentity& item, std::string_view path, const std::optional<std::string>& etag);
    // A new placeholder row for `file`, whose place is free.
    bool insert_placeholder(const SeedFile& file);
    // The setting aside of drop_unlisted's files of gone drives; how many went.
    uint64_t set_aside_gone_drives_files();
    // Whether `etag` is the one the item's last save through the mount was given
    // (kelvon's uploaded-content record says so).
    bool own_etag(const ItemIdentity& item, std::string_view etag) const;
    // Whether `row` holds exactly the bytes that save sent, known by `etag`.
    bool holds_own_upload(const StoreRow& row, std::string_view etag) const;

    PlaceholderStore& store_;
    std::unique_lock<std::mutex> lock_;
    bool done_ = false;
    std::vector<HeldChange> held_;
    std::vector<bool> listed_;    // per held_: the manifest lists its item
    std::vector<bool> released_;  // per held_: shown done
    std::optional<QueueProgressMark> progress_;
    std::unordered_set<std::string> listed_items_;    // every item the pass was given
    std::unordered_set<std::string> listed_domains_;  // every drive the pass gave an item of
    // The items the pass placed (not held by a change of ours), and each with its place.
    std::unordered_set<std::string> placed_items_;
    std::unordered_set<std::string> placed_at_;
    // Every place the pass listed an item at (held or not), with that item.
    std::unordered_map<std::string, ItemIdentity> seen_at_;
    // The places our moves lead to, each with its drive (item_key of domain and place).
    std::unordered_set<std::string> kept_destinations_;
    // Listed files whose place, or a folder above it, holds a file made in the mount
    // for another drive.
    std::vector<SeedFile> blocked_;
    // Listed folders refused for such a file at or above their place, and those places
    // (each a file of another drive that a listed folder needs).
    std::vector<std::pair<std::string, ItemIdentity>> refused_folders_;
    std::unordered_set<std::string> refused_places_;
    // Notes the place in `folder` (one of its components) where a file made in the mount
    // for a drive other than `item`'s stands; false when none does (refused otherwise).
    bool note_refused(const ItemIdentity& item, std::string_view folder);
    // Gives the folder at `path` (made) the listed `identity`.
    bool name_folder(std::string_view path, const std::optional<ItemIdentity>& identity);
    // A file's content set aside by the pass: put back should the pass not be committed.
    struct SetAside {
      std::filesystem::path content;  // the row's content file
      std::filesystem::path kept;     // its second link under Store/SetAside
      std::string path;               // the row's place in the store
      bool made_empty = false;        // the row had no content: `kept` was made empty
    };
    std::vector<SetAside> set_aside_;
    int64_t last_set_aside_id_ = 0;  // the highest row id set aside (none: 0)
    void put_back(const SetAside& moved);
    void note_placed(const ItemIdentity& item, std::string_view path);
  };

  // A new row made in the mount (a file's content: hydrated, empty); its id.
  // already_exists when the name is taken. With `identity` it reaches the drive's
  // server; without, it stays local.
  IoResult<int64_t> insert_local(std::string_view parent, std::string_view name, bool is_dir, int64_t mtime_ns,
                                 const std::optional<ItemIdentity>& identity = std::nullopt);
  // The domain of the drive whose folder in the sync root is `drive_folder`: the
  // domain of any item of the drive's folder; none when the store knows none there.
  std::optional<std::string> domain_of_drive_folder(std::string_view drive_folder);
  // A new sample placeholder, not hydrated, whose content is Staging/<staging>; its id.
  // already_exists when the name is taken.
  IoResult<int64_t> insert_staged(std::string_view parent, std::string_view name, uint64_t size, int64_t mtime_ns,
                                  std::string_view staging);
  // The next number of the records written for kelvon: always above every number given
  // before for this store (kept in it, so a restart goes on from there) and never
  // below the clock's microseconds, so records left from an earlier store still come
  // first.
  uint64_t next_record_sequence();
  // Numbers a record (next_record_sequence) and runs `write` with the number, no other
  // number given meanwhile: a record numbered so lands in the inbox before any record
  // numbered after it (kelvon's progress mark relies on it). The number, or the
  // write's failure.
  IoResult<uint64_t> write_numbered_record(const std::function<IoStatus(uint64_t)>& write);
  // Holds `change` until a reseed shows it done.
  void hold(const HeldChange& change);
  std::vector<HeldChange> held_changes();
  // The content of `id` is stored: its size, the ETag it came with and, when its bytes
  // may not be on the disk yet, the boot they were written in.
  void set_hydrated(int64_t id, uint64_t size, const std::optional<std::string>& etag,
                    const std::optional<std::string>& unsynced_boot = std::nullopt);
  // As set_hydrated, for a content just stored at content_path(id), taken for the row
  // while it named `listed_etag`: only while that file is still there and the row is
  // still there, not hydrated and naming that ETag. False when a reseed changed it
  // meanwhile (the server's item changed): nothing is marked, and the content is to be
  // taken again for the row as it is now. With the row gone, the file goes too.
  bool set_hydrated_if_stored(int64_t id, const std::optional<std::string>& listed_etag, uint64_t size,
                              const std::optional<std::string>& etag,
                              const std::optional<std::string>& unsynced_boot = std::nullopt);
  // The content of `id` is known to be on the disk.
  void set_content_synced(int64_t id);
  void set_mtime(int64_t id, int64_t mtime_ns);
  // The row's item takes the name `name` (after a rename in the mount).
  void set_item_name(int64_t id, std::string_view name);
  // The content of `id` is let go (the row stays, with its size and identity).
  void set_dehydrated(int64_t id);
  // Removes the row (and its content file).
  void remove(int64_t id);
  // Moves the row at `from` to `to` (its descendants with it). The place must be free.
  IoStatus move(std::string_view from, std::string_view to);
  // A save through a temporary file: `target` keeps its row and identity and takes
  // `source`'s content, and `source`'s row goes.
  IoStatus replace_content(const StoreRow& source, const StoreRow& target);

 private:
  explicit PlaceholderStore(ProviderFolders folders);
  std::optional<StoreRow> find_locked(std::string_view parent, std::string_view name);
  // Removes a file left at the content place of the new row `id` (see the .cc).
  void forget_leftover_content(int64_t id);
  std::vector<HeldChange> held_changes_locked();
  bool ensure_folders_locked(std::string_view path);
  bool exec(const char* sql);
  // The statement of `sql`, prepared once (under the store lock).
  sqlite3_stmt* prepared(const std::string& sql);

  ProviderFolders folders_;
  std::mutex mutex_;  // the store lock
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  uint64_t last_sequence_ = 0;  // under the store lock
  // Taken around a record's numbering and writing, before the store lock.
  std::mutex record_mutex_;
  uint64_t next_record_sequence_locked();  // under record_mutex_
};

}  // namespace kelvo::cloud_files_provider
