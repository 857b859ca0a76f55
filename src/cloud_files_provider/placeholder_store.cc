#include "cloud_files_provider/placeholder_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <unordered_map>
#include <vector>

#include "base/create_dirs.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "cloud_files_provider/provider_log.h"
#include "os/folders/uploaded_content_record.h"

namespace kelvo::cloud_files_provider {

namespace {

// "W/…": a weak ETag (HTTP's own marking, either case).
bool is_weak_etag(std::string_view etag) { return etag.starts_with("W/") || etag.starts_with("w/"); }

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries("
    " id INTEGER PRIMARY KEY,"
    " parent TEXT NOT NULL, name TEXT NOT NULL,"
    " is_dir INTEGER NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
    " domain_id TEXT, item_id TEXT, item_name TEXT, etag TEXT,"
    " hydrated INTEGER NOT NULL DEFAULT 0, hydrated_etag TEXT, staging TEXT, content_boot TEXT, left_etag TEXT,"
    " UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS held_changes("
    " domain_id TEXT NOT NULL, item_id TEXT NOT NULL, item_name TEXT NOT NULL,"
    " from_path TEXT NOT NULL, to_path TEXT, is_dir INTEGER NOT NULL, etag TEXT,"
    " sequence INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(domain_id, item_id, from_path));"
    "CREATE TABLE IF NOT EXISTS record_sequence(one INTEGER PRIMARY KEY CHECK(one = 1), value INTEGER NOT NULL);";

// A store made before samples were kept gains their column (an error when it is there).
constexpr const char* kStagingColumn = "ALTER TABLE entries ADD COLUMN staging TEXT;";
// And one made before contents could come from unsynced cache bytes gains theirs.
constexpr const char* kContentBootColumn = "ALTER TABLE entries ADD COLUMN content_boot TEXT;";
// And one made before rows knew the server copy they had left gains that.
constexpr const char* kLeftEtagColumn = "ALTER TABLE entries ADD COLUMN left_etag TEXT;";
// And one made before held changes knew their record's number gains that.
constexpr const char* kHeldSequenceColumn = "ALTER TABLE held_changes ADD COLUMN sequence INTEGER NOT NULL DEFAULT 0;";

constexpr const char* kColumns =
    "id, parent, name, is_dir, size, mtime_ns, domain_id, item_id, item_name, etag, hydrated, hydrated_etag, "
    "staging, content_boot, left_etag";

// One use of a prepared statement: binds in order, reset when it goes.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  Statement& text(std::string_view v) {
    sqlite3_bind_text(stmt_, ++index_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& optional_text(const std::optional<std::string>& v) {
    if (v) return text(*v);
    sqlite3_bind_null(stmt_, ++index_);
    return *this;
  }
  Statement& integer(int64_t v) {
    sqlite3_bind_int64(stmt_, ++index_, v);
    return *this;
  }
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
};

std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

std::optional<std::string> column_optional(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return column_text(s, i);
}

StoreRow row_of(sqlite3_stmt* s) {
  StoreRow r;
  r.id = sqlite3_column_int64(s, 0);
  r.parent = column_text(s, 1);
  r.name = column_text(s, 2);
  r.is_dir = sqlite3_column_int(s, 3) != 0;
  r.size = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
  r.mtime_ns = sqlite3_column_int64(s, 5);
  if (sqlite3_column_type(s, 6) != SQLITE_NULL) {
    r.identity = ItemIdentity{column_text(s, 6), column_text(s, 7), column_text(s, 8)};
  }
  r.etag = column_optional(s, 9);
  r.hydrated = sqlite3_column_int(s, 10) != 0;
  r.hydrated_etag = column_optional(s, 11);
  r.staging = column_optional(s, 12);
  r.content_boot = column_optional(s, 13);
  r.left_etag = column_optional(s, 14);
  return r;
}

// Seeded rows show the time they were first seen (the manifest carries none).
int64_t seed_time_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string child_prefix(std::string_view path) { return std::string(path) + "/"; }

// The SHA-256 of the file at `path` with its size; none when it cannot be read whole.
std::optional<std::pair<std::string, uint64_t>> file_sha256(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  uint64_t size = 0;
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(got)));
    size += static_cast<uint64_t>(got);
  }
  return std::pair{hash.final_hex(), size};
}

std::string item_key(std::string_view domain_id, std::string_view item_id) {
  std::string key(domain_id);
  key += '\0';
  key += item_id;
  return key;
}

std::string item_place_key(std::string_view domain_id, std::string_view item_id, std::string_view path) {
  std::string key = item_key(domain_id, item_id);
  key += '\0';
  key += path;
  return key;
}

}  // namespace

std::filesystem::path set_aside_path(const ProviderFolders& folders, std::string_view domain_id,
                                     std::string_view path) {
  return folders.store / "SetAside" / std::string(domain_id) / std::string(path);
}

std::pair<std::string, std::string> split_store_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

PlaceholderStore::PlaceholderStore(ProviderFolders folders) : folders_(std::move(folders)) {}

PlaceholderStore::~PlaceholderStore() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

sqlite3_stmt* PlaceholderStore::prepared(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    return nullptr;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

IoResult<std::unique_ptr<PlaceholderStore>> PlaceholderStore::open(const ProviderFolders& folders) {
  if (auto made = create_dir_all(folders.content); !made.ok()) return failure(made.error());
  (void)::chmod(folders.store.c_str(), 0700);
  (void)::chmod(folders.content.c_str(), 0700);
  std::unique_ptr<PlaceholderStore> store(new PlaceholderStore(folders));
  const std::filesystem::path file = folders.store / "placeholders.db";
  if (sqlite3_open_v2(file.c_str(), &store->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    return failure(IoError::with_message(IoErrorKind::other, "store_open_failed"));
  }
  (void)::chmod(file.c_str(), 0600);
  sqlite3_busy_timeout(store->db_, 10000);
  if (!store->exec("PRAGMA journal_mode=WAL;") || !store->exec("PRAGMA synchronous=NORMAL;") ||
      !store->exec(kSchema)) {
    return failure(IoError::with_message(IoErrorKind::other, "store_open_failed"));
  }
  (void)store->exec(kStagingColumn);
  (void)store->exec(kContentBootColumn);
  (void)store->exec(kLeftEtagColumn);
  (void)store->exec(kHeldSequenceColumn);
  // Each ALTER fails also where its column is there already; what tells is the columns.
  if (!store->exec("SELECT staging, content_boot, left_etag FROM entries LIMIT 0;") ||
      !store->exec("SELECT sequence FROM held_changes LIMIT 0;")) {
    return failure(IoError::with_message(IoErrorKind::other, "store_open_failed"));
  }
  return store;
}

bool PlaceholderStore::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::filesystem::path PlaceholderStore::content_path(int64_t id) const {
  return folders_.content / std::to_string(id);
}

void PlaceholderStore::forget_leftover_content(int64_t id) {
  // A new row holds no content yet: a file at its content place is an earlier row's
  // whose removal was cut short (a kill just after a reseed's commit), perhaps still
  // linked under SetAside. It goes, so that nothing written for this row reaches it.
  (void)::unlink(content_path(id).c_str());
}

std::optional<StoreRow> PlaceholderStore::find_locked(std::string_view parent, std::string_view name) {
  Statement s(prepared(std::string("SELECT ") + kColumns + " FROM entries WHERE parent=? AND name=?"));
  s.text(parent).text(name);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return row_of(s.get());
}

std::optional<StoreRow> PlaceholderStore::find(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const auto [parent, name] = split_store_path(path);
  std::lock_guard lock(mutex_);
  return find_locked(parent, name);
}

bool PlaceholderStore::has_row(int64_t id) {
  std::lock_guard lock(mutex_);
  Statement s(prepared("SELECT 1 FROM entries WHERE id=?"));
  s.integer(id);
  return s.step() == SQLITE_ROW;
}

std::vector<StoreRow> PlaceholderStore::children(std::string_view parent) {
  std::vector<StoreRow> out;
  std::lock_guard lock(mutex_);
  Statement s(prepared(std::string("SELECT ") + kColumns + " FROM entries WHERE parent=? ORDER BY name"));
  s.text(parent);
  while (s.step() == SQLITE_ROW) out.push_back(row_of(s.get()));
  return out;
}

bool PlaceholderStore::has_children(std::string_view path) {
  std::lock_guard lock(mutex_);
  Statement s(prepared("SELECT 1 FROM entries WHERE parent=? LIMIT 1"));
  s.text(path);
  return s.step() == SQLITE_ROW;
}

uint64_t PlaceholderStore::count() {
  std::lock_guard lock(mutex_);
  Statement s(prepared("SELECT COUNT(*) FROM entries"));
  return s.step() == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0)) : 0;
}

bool PlaceholderStore::ensure_folders_locked(std::string_view path) {
  std::string parent;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string name(path.substr(start, slash - start));
    auto row = find_locked(parent, name);
    if (!row) {
      Statement s(prepared("INSERT INTO entries(parent, name, is_dir, size, mtime_ns) VALUES(?, ?, 1, 0, ?)"));
      s.text(parent).text(name).integer(seed_time_ns());
      if (s.step() != SQLITE_DONE) return false;
    } else if (!row->is_dir) {
      return false;
    }
    parent = parent.empty() ? name : parent + "/" + name;
    start = slash + 1;
  }
  return true;
}

PlaceholderStore::Seeding::Seeding(PlaceholderStore& store) : store_(store), lock_(store.mutex_) {
  store_.exec("BEGIN IMMEDIATE;");
  held_ = store_.held_changes_locked();
  listed_.assign(held_.size(), false);
  released_.assign(held_.size(), false);
}

bool PlaceholderStore::Seeding::own_etag(const ItemIdentity& item, std::string_view etag) const {
  const auto uploaded = uploaded_content_read(store_.folders_.data_root, item.domain_id, item.item_id);
  return uploaded && uploaded->etag == etag;
}

bool PlaceholderStore::Seeding::holds_own_upload(const StoreRow& row, std::string_view etag) const {
  if (!row.hydrated || !row.identity) return false;
  const auto uploaded = uploaded_content_read(store_.folders_.data_root, row.identity->domain_id, row.identity->item_id);
  if (!uploaded || uploaded->etag != etag) return false;
  const auto held = file_sha256(store_.content_path(row.id));
  return held && held->first == uploaded->sha256 && held->second == uploaded->size;
}

bool PlaceholderStore::Seeding::held_from(const ItemIdentity& item, std::string_view path,
                                          const std::optional<std::string>& etag) {
  listed_items_.insert(item_key(item.domain_id, item.item_id));
  listed_domains_.insert(item.domain_id);
  seen_at_.emplace(std::string(path), item);
  bool matched = false;
  bool arrived = false;
  for (size_t k = 0; k < held_.size(); ++k) {
    const HeldChange& h = held_[k];
    if (h.item.domain_id != item.domain_id || h.item.item_id != item.item_id) continue;
    matched = true;
    listed_[k] = true;

    // Another ETag than the one the item had when the change was made: the server's
    // copy changed, unless that ETag is the one our own save of it produced. A weak
    // ETag on either side (a file written within the last second, as our own save just
    // did; listed later, the same copy has its strong form) tells nothing of whose
    // change it was: the change stays held.
    // And only once kelvon's queue has carried the change out (when the manifest says
    // how far it is): before, a new ETag is as a rule our own earlier save, sent ahead of
    // this change (recorded under the item's earlier id when a rename gave it a new one);
    // a copy another writer changed is the queue's to meet when it gets there.
    // Listed where the change leads shows it done only then too: a change that brought
    // the item back to where it was (renamed away and back) leads to where a listing
    // taken before any of it shows the item, and letting it go then would free the
    // places the item passed through while the queue still has to move it there.
    const bool queue_done = !progress_ || progress_->carried_out(h.sequence);
    const bool server_changed = queue_done && h.etag && etag && *h.etag != *etag && !is_weak_etag(*h.etag) &&
                                !is_weak_etag(*etag) && !own_etag(item, *etag);
    if ((queue_done && h.to && *h.to == path) || server_changed) {
      released_[k] = true;
      arrived = true;
    }
  }
  if (matched) return !arrived;
  // Another id of the same drive at a place a change of ours left (the server's ids
  // follow the paths): that place stays empty too until the change is shown. A change
  // of another drive (one removed, whose folder name a new drive took) holds nothing of
  // this one's.
  for (size_t k = 0; k < held_.size(); ++k) {
    if (!released_[k] && held_[k].item.domain_id == item.domain_id && held_[k].from == path) return true;
  }
  // Below a folder we moved or deleted: its old place stays empty too.
  for (size_t k = 0; k < held_.size(); ++k) {
    const HeldChange& h = held_[k];
    if (h.is_dir && !released_[k] && h.item.domain_id == item.domain_id && path.size() > h.from.size() &&
        path.starts_with(h.from) && path[h.from.size()] == '/') {
      return true;
    }
  }
  return false;
}

PlaceholderStore::Seeding::~Seeding() {
  if (done_) return;
  store_.exec("ROLLBACK;");
  for (const SetAside& moved : set_aside_) put_back(moved);
}

void PlaceholderStore::Seeding::put_back(const SetAside& moved) {
  // The content never left its place (only a second link was made): the link goes.
  if (::unlink(moved.kept.c_str()) != 0) {
    provider_log("STORE", "could not put back " + moved.path + " from " +
                              moved.kept.lexically_relative(store_.folders_.provider).string() + ": " +
                              std::strerror(errno));
  }
}

uint64_t PlaceholderStore::Seeding::drop_unlisted(const std::function<bool(const ItemIdentity&)>& unsent) {
  // The places our moves lead to while they are held: what stands there is the user's
  // (the server's item there may have been adopted already, and a listing taken before
  // the move shows nothing at that place) and is kept until the move is let go. Only
  // for that move's own drive, and while the listing names anything of that drive: a
  // move held for a drive since removed (the program closed before the listing showed
  // it done, and a new drive took the folder name) keeps nothing there.
  for (size_t k = 0; k < held_.size(); ++k) {
    if (!released_[k] && held_[k].to && listed_domains_.contains(held_[k].item.domain_id)) {
      kept_destinations_.insert(item_key(held_[k].item.domain_id, *held_[k].to));
    }
  }
  uint64_t dropped = set_aside_gone_drives_files();
  // Files first, then folders from the deepest up, so that a folder is judged once
  // what it held is gone.
  std::vector<StoreRow> unlisted;
  {
    Statement s(store_.prepared(std::string("SELECT ") + kColumns +
                                " FROM entries WHERE domain_id IS NOT NULL ORDER BY is_dir, length(parent) DESC"));
    while (s.step() == SQLITE_ROW) {
      StoreRow row = row_of(s.get());
      // Made in the mount and not yet listed by the server: the user's, kept.
      if (is_local_item(*row.identity)) continue;
      // Where a change of ours moved it, not yet shown by the server's listing: kept.
      if (kept_destinations_.contains(item_key(row.identity->domain_id, row.path()))) continue;
      const std::string key = item_key(row.identity->domain_id, row.identity->item_id);
      // Listed elsewhere: moved on the server (an item a change of ours holds is never
      // placed by the pass, so its row stays where the change put it).
      const bool moved = placed_items_.contains(key) &&
                         !placed_at_.contains(item_place_key(row.identity->domain_id, row.identity->item_id, row.path()));
      if (!listed_items_.contains(key) || moved) unlisted.push_back(std::move(row));
    }
  }
  for (const StoreRow& row : unlisted) {
    // The server lists another item at this very place (its ids follow the paths, so a
    // file we renamed or moved comes back under a new id): the row is that item now.
    if (auto seen = seen_at_.find(row.path());
        seen != seen_at_.end() && seen->second.domain_id == row.identity->domain_id &&
        !listed_items_.contains(item_key(row.identity->domain_id, row.identity->item_id))) {
      Statement u(store_.prepared("UPDATE entries SET domain_id=?, item_id=?, item_name=? WHERE id=?"));
      u.text(seen->second.domain_id).text(seen->second.item_id).text(seen->second.name).integer(row.id);
      (void)u.step();
      continue;
    }
    if (row.is_dir) {
      Statement c(store_.prepared("SELECT 1 FROM entries WHERE parent=? LIMIT 1"));
      c.text(row.path());
      if (c.step() == SQLITE_ROW) continue;  // still holds something: a file of ours, or one kept
    } else if (unsent && unsent(*row.identity)) {
      continue;  // a save waits to be sent: never lost to a listing
    }
    Statement d(store_.prepared("DELETE FROM entries WHERE id=?"));
    d.integer(row.id);
    if (d.step() != SQLITE_DONE) continue;
    if (!row.is_dir) (void)::unlink(store_.content_path(row.id).c_str());
    ++dropped;
  }
  return dropped;
}

bool PlaceholderStore::Seeding::commit() {
  for (size_t k = 0; k < held_.size(); ++k) {
    if (listed_[k] && !released_[k]) continue;
    // Its item no longer listed by that id: a move is kept until something is listed
    // where it leads, a deletion while something is still listed where it was (and no
    // file of ours has taken that place since).
    if (!listed_[k] && held_[k].to && !seen_at_.contains(*held_[k].to)) continue;
    if (!listed_[k] && !held_[k].to && seen_at_.contains(held_[k].from)) {
      const auto [parent, name] = split_store_path(held_[k].from);
      if (!store_.find_locked(parent, name)) continue;
    }
    // Not shown by the server's listing: let go only once kelvon has carried it out (a
    // listing taken before its request reached the server would bring the item back).
    if (!released_[k] && progress_ && !progress_->carried_out(held_[k].sequence)) continue;
    Statement s(store_.prepared("DELETE FROM held_changes WHERE domain_id=? AND item_id=? AND from_path=?"));
    s.text(held_[k].item.domain_id).text(held_[k].item.item_id).text(held_[k].from);
    (void)s.step();
  }
  done_ = true;
  if (!store_.exec("COMMIT;")) {
    provider_log("STORE", std::string("a reseed could not be written: ") + sqlite3_errmsg(store_.db_));
    store_.exec("ROLLBACK;");
    for (const SetAside& moved : set_aside_) put_back(moved);
    return false;
  }
  for (const SetAside& moved : set_aside_) {
    // Only now, its row gone for good, does the content leave the row's place (a kill
    // before this leaves the bytes both there and under SetAside: harmless).
    if (!moved.made_empty && ::unlink(moved.content.c_str()) != 0 && errno != ENOENT) {
      provider_log("STORE", "could not remove " + moved.content.lexically_relative(store_.folders_.provider).string() +
                                " (kept under SetAside too): " + std::strerror(errno));
    }
    provider_log("STORE", "set aside " + moved.path + " (made in the mount of a drive that is gone) to " +
                              moved.kept.lexically_relative(store_.folders_.provider).string());
  }
  return true;
}

void PlaceholderStore::Seeding::note_placed(const ItemIdentity& item, std::string_view path) {
  placed_items_.insert(item_key(item.domain_id, item.item_id));
  placed_at_.insert(item_place_key(item.domain_id, item.item_id, path));
}

bool PlaceholderStore::Seeding::insert_placeholder(const SeedFile& file) {
  Statement s(store_.prepared(
              "INSERT INTO entries(id, parent, name, is_dir, size, mtime_ns, domain_id, item_id, item_name, etag)"
              " VALUES((SELECT max(coalesce(max(id), 0), ?) + 1 FROM entries), ?, ?, 0, ?, ?, ?, ?, ?, ?)"));
  // Never the id of a row the pass set aside: its content stays at that id's place
  // until the commit (and after a kill just past the commit, until the id is next used).
  s.integer(last_set_aside_id_).text(file.parent).text(file.name).integer(static_cast<int64_t>(file.size)).integer(seed_time_ns());
  s.text(file.identity.domain_id).text(file.identity.item_id).text(file.identity.name).optional_text(file.etag);
  if (s.step() != SQLITE_DONE) return false;
  store_.forget_leftover_content(sqlite3_last_insert_rowid(store_.db_));
  return true;
}

uint64_t PlaceholderStore::Seeding::set_aside_gone_drives_files() {
  // Only the places listed files of the pass need: a file made in the mount elsewhere
  // (perhaps just after the drive was replaced, before the reseed lists it) stays.
  if (blocked_.empty() && refused_places_.empty()) return 0;
  std::unordered_set<std::string> needed(refused_places_.begin(), refused_places_.end());
  for (const SeedFile& file : blocked_) needed.insert(file.parent.empty() ? file.name : file.parent + "/" + file.name);
  // The drives the pass listed at each drive folder (the first component of a place).
  std::unordered_map<std::string, std::unordered_set<std::string>> folder_domains;
  for (const auto& [path, item] : seen_at_) folder_domains[path.substr(0, path.find('/'))].insert(item.domain_id);
  const auto gone = [&](const StoreRow& row) {
    if (listed_domains_.contains(row.identity->domain_id)) return false;
    const std::string path = row.path();
    auto at = folder_domains.find(path.substr(0, path.find('/')));
    return at != folder_domains.end() && !at->second.empty();
  };
  std::vector<StoreRow> files;
  std::vector<StoreRow> folders;
  {
    Statement s(store_.prepared(std::string("SELECT ") + kColumns +
                                " FROM entries WHERE domain_id IS NOT NULL AND item_id LIKE 'local-%'"
                                " ORDER BY is_dir, length(parent) DESC"));
    while (s.step() == SQLITE_ROW) {
      StoreRow row = row_of(s.get());
      if (!gone(row)) continue;
      if (row.is_dir) {
        folders.push_back(std::move(row));
      } else if (needed.contains(row.path())) {
        files.push_back(std::move(row));
      }
    }
  }
  uint64_t set_aside = 0;
  std::vector<std::string> set_aside_paths;
  for (const StoreRow& row : files) {
    std::filesystem::path kept = set_aside_path(store_.folders_, row.identity->domain_id, row.path());
    if (!create_dir_all(kept.parent_path(), kPrivateFolderMode)) continue;
    // A file set aside before under the same name keeps its place.
    struct stat st {};
    for (int n = 1; ::lstat(kept.c_str(), &st) == 0; ++n)
      kept = set_aside_path(store_.folders_, row.identity->domain_id, row.path() + "." + std::to_string(n));
    SetAside moved{store_.content_path(row.id), kept, row.path(), false};
    // A second link, not a move: until the pass is committed the row (rolled back by a
    // kill or a failed commit) still finds its content where it was.
    if (::link(moved.content.c_str(), kept.c_str()) != 0) {
      if (errno != ENOENT) continue;  // its bytes stay with the row
      // Nothing held yet (made, never written): an empty file keeps its name.
      const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      ::close(fd);
      moved.made_empty = true;
    }
    Statement d(store_.prepared("DELETE FROM entries WHERE id=?"));
    d.integer(row.id);
    if (d.step() != SQLITE_DONE) {
      put_back(moved);  // the row stays, with its bytes
      continue;
    }
    // Put back should the pass's transaction not hold (commit).
    last_set_aside_id_ = std::max(last_set_aside_id_, row.id);
    set_aside_.push_back(std::move(moved));
    set_aside_paths.push_back(row.path() + "/");
    ++set_aside;
  }
  // The old drive's folders above a file set aside, left empty, go.
  std::erase_if(folders, [&](const StoreRow& row) {
    const std::string path = row.path() + "/";
    return std::none_of(set_aside_paths.begin(), set_aside_paths.end(),
                        [&](const std::string& file) { return file.starts_with(path); });
  });
  for (const StoreRow& row : folders) {
    Statement c(store_.prepared("SELECT 1 FROM entries WHERE parent=? LIMIT 1"));
    c.text(row.path());
    if (c.step() == SQLITE_ROW) continue;
    Statement d(store_.prepared("DELETE FROM entries WHERE id=?"));
    d.integer(row.id);
    (void)d.step();
  }
  // The listed folders and files those rows kept from their places (their folders
  // made again where the old drive's own, left empty, went above).
  for (const auto& [path, identity] : refused_folders_) {
    if (store_.ensure_folders_locked(path)) (void)name_folder(path, identity);
  }
  for (const SeedFile& file : blocked_) {
    if (store_.find_locked(file.parent, file.name)) continue;
    if (!file.parent.empty() && !store_.ensure_folders_locked(file.parent)) continue;
    (void)insert_placeholder(file);
  }
  return set_aside;
}

bool PlaceholderStore::Seeding::note_refused(const ItemIdentity& item, std::string_view folder) {
  std::string place;
  for (size_t start = 0; start < folder.size();) {
    size_t slash = folder.find('/', start);
    if (slash == std::string_view::npos) slash = folder.size();
    const std::string name(folder.substr(start, slash - start));
    start = slash + 1;
    const std::string parent = place;
    place = place.empty() ? name : place + "/" + name;
    auto row = store_.find_locked(parent, name);
    if (!row) return false;
    if (row->is_dir) continue;
    // A file stands where a folder is listed: one made in the mount for another drive
    // may be set aside once the pass has shown that drive gone (drop_unlisted).
    if (!row->identity || !is_local_item(*row->identity) || row->identity->domain_id == item.domain_id) return false;
    refused_places_.insert(place);
    return true;
  }
  return false;
}

bool PlaceholderStore::Seeding::folder(std::string_view path, const std::optional<ItemIdentity>& identity) {
  if (identity && held_from(*identity, path, std::nullopt)) return false;
  if (identity) note_placed(*identity, path);
  if (!store_.ensure_folders_locked(path)) {
    if (identity && note_refused(*identity, path)) refused_folders_.emplace_back(std::string(path), *identity);
    return false;
  }
  return name_folder(path, identity);
}

bool PlaceholderStore::Seeding::name_folder(std::string_view path, const std::optional<ItemIdentity>& identity) {
  if (!identity) return true;
  const auto [parent, name] = split_store_path(path);
  Statement s(store_.prepared(
              "UPDATE entries SET domain_id=?, item_id=?, item_name=? WHERE parent=? AND name=? AND is_dir=1"));
  s.text(identity->domain_id).text(identity->item_id).text(identity->name).text(parent).text(name);
  return s.step() == SQLITE_DONE;
}

bool PlaceholderStore::Seeding::file(const SeedFile& file, const std::function<bool(const ItemIdentity&)>& unsent) {
  const std::string path = file.parent.empty() ? file.name : file.parent + "/" + file.name;
  if (held_from(file.identity, path, file.etag)) return false;
  note_placed(file.identity, path);
  if (!file.parent.empty() && !store_.ensure_folders_locked(file.parent)) {
    if (note_refused(file.identity, file.parent)) blocked_.push_back(file);
    return false;
  }
  auto row = store_.find_locked(file.parent, file.name);
  if (!row) return insert_placeholder(file);
  if (row->is_dir) return false;
  // A file made in the mount under a name the manifest lists (the item deleted or
  // moved here first) is the user's: never replaced by the server's placeholder.
  if (!row->identity) return true;
  if (row->identity->item_id != file.identity.item_id) {
    if (row->identity->domain_id != file.identity.domain_id) {
      // A file made in the mount for another drive: once the pass has shown that drive
      // gone, its file is set aside and this one takes the place (drop_unlisted).
      if (is_local_item(*row->identity)) blocked_.push_back(file);
      return true;
    }
    // Another id of this drive at the row's place: a file made in the mount and sent,
    // or one we renamed or moved (the server's ids follow the paths). The row takes
    // the server's identity and keeps its content while that content is known to be
    // the server's (the same ETag, our own save's) or is still to be sent; a file made
    // here keeps its content in any case (nothing else ever stood in it).
    const bool own = file.etag && holds_own_upload(*row, *file.etag);
    const bool same = file.etag && (row->etag == file.etag || row->hydrated_etag == file.etag);
    const bool waits = unsent && unsent(*row->identity);
    const bool local = is_local_item(*row->identity);
    if (own || same || waits || local) {
      Statement s(store_.prepared(
          "UPDATE entries SET domain_id=?, item_id=?, item_name=?, etag=?, hydrated_etag=? WHERE id=?"));
      s.text(file.identity.domain_id).text(file.identity.item_id).text(file.identity.name);
      const std::optional<std::string> known = own || same ? file.etag : (local ? std::nullopt : row->hydrated_etag);
      s.optional_text(file.etag).optional_text(known).integer(row->id);
      return s.step() == SQLITE_DONE;
    }
    (void)::unlink(store_.content_path(row->id).c_str());
    Statement s(store_.prepared(
        "UPDATE entries SET domain_id=?, item_id=?, item_name=?, size=?, etag=?, hydrated=0, hydrated_etag=NULL,"
        " content_boot=NULL WHERE id=?"));
    s.text(file.identity.domain_id).text(file.identity.item_id).text(file.identity.name);
    s.integer(static_cast<int64_t>(file.size)).optional_text(file.etag).integer(row->id);
    return s.step() == SQLITE_DONE;
  }
  if (row->etag == file.etag) return true;
  if (row->identity && unsent && unsent(*row->identity)) return true;
  // The content was fetched as the very item the manifest now names (the fetch taught
  // kelvon that ETag, which rewrote the manifest): it stays, and only the row's ETag
  // follows. Dropping it would fail the open that has just hydrated it.
  if (row->hydrated && row->hydrated_etag && file.etag && *row->hydrated_etag == *file.etag &&
      row->size == file.size) {
    Statement s(store_.prepared("UPDATE entries SET etag=? WHERE id=?"));
    s.optional_text(file.etag).integer(row->id);
    return s.step() == SQLITE_DONE;
  }
  // The new ETag is the one our own save produced, and the content held is what that
  // save sent: the content stays, now known by that ETag, so the next open reads it
  // here and the next save expects it.
  if (file.etag && holds_own_upload(*row, *file.etag)) {
    Statement s(store_.prepared("UPDATE entries SET etag=?, hydrated_etag=? WHERE id=?"));
    s.optional_text(file.etag).optional_text(file.etag).integer(row->id);
    return s.step() == SQLITE_DONE;
  }
  // The server's item changed and nothing of ours waits: the content goes, the
  // placeholder takes the new size and fetches the new content when next opened. Listed
  // without an ETag, it keeps the one it had: the copy it is known to have left.
  (void)::unlink(store_.content_path(row->id).c_str());
  Statement s(store_.prepared(
      "UPDATE entries SET size=?, etag=?, hydrated=0, hydrated_etag=NULL, content_boot=NULL, left_etag=? WHERE id=?"));
  s.integer(static_cast<int64_t>(file.size)).optional_text(file.etag);
  s.optional_text(file.etag ? std::nullopt : row->etag).integer(row->id);
  return s.step() == SQLITE_DONE;
}

IoResult<int64_t> PlaceholderStore::insert_local(std::string_view parent, std::string_view name, bool is_dir,
                                                 int64_t mtime_ns, const std::optional<ItemIdentity>& identity) {
  std::lock_guard lock(mutex_);
  Statement s(prepared(
      "INSERT INTO entries(parent, name, is_dir, size, mtime_ns, hydrated, domain_id, item_id, item_name)"
      " VALUES(?, ?, ?, 0, ?, ?, ?, ?, ?)"));
  s.text(parent).text(name).integer(is_dir ? 1 : 0).integer(mtime_ns).integer(is_dir ? 0 : 1);
  if (identity) {
    s.text(identity->domain_id).text(identity->item_id).text(identity->name);
  } else {
    s.optional_text(std::nullopt).optional_text(std::nullopt).optional_text(std::nullopt);
  }
  const int rc = s.step();
  if (rc == SQLITE_CONSTRAINT) return failure(IoError::from_errno(EEXIST));
  if (rc != SQLITE_DONE) return failure(IoError::from_errno(EIO));
  const int64_t id = sqlite3_last_insert_rowid(db_);
  forget_leftover_content(id);
  return id;
}

std::optional<std::string> PlaceholderStore::domain_of_drive_folder(std::string_view drive_folder) {
  if (drive_folder.empty()) return std::nullopt;
  const std::string prefix = child_prefix(drive_folder);
  std::lock_guard lock(mutex_);
  Statement s(prepared(
      "SELECT domain_id FROM entries WHERE domain_id IS NOT NULL AND item_id NOT LIKE 'local-%'"
      " AND (parent = ? OR substr(parent, 1, ?) = ?) LIMIT 1"));
  s.text(drive_folder).integer(static_cast<int64_t>(prefix.size())).text(prefix);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return column_text(s.get(), 0);
}

IoResult<int64_t> PlaceholderStore::insert_staged(std::string_view parent, std::string_view name, uint64_t size,
                                                  int64_t mtime_ns, std::string_view staging) {
  std::lock_guard lock(mutex_);
  Statement s(prepared(
      "INSERT INTO entries(parent, name, is_dir, size, mtime_ns, hydrated, staging) VALUES(?, ?, 0, ?, ?, 0, ?)"));
  s.text(parent).text(name).integer(static_cast<int64_t>(size)).integer(mtime_ns).text(staging);
  const int rc = s.step();
  if (rc == SQLITE_CONSTRAINT) return failure(IoError::from_errno(EEXIST));
  if (rc != SQLITE_DONE) return failure(IoError::from_errno(EIO));
  const int64_t id = sqlite3_last_insert_rowid(db_);
  forget_leftover_content(id);
  return id;
}

uint64_t PlaceholderStore::next_record_sequence() {
  std::lock_guard numbering(record_mutex_);
  return next_record_sequence_locked();
}

IoResult<uint64_t> PlaceholderStore::write_numbered_record(const std::function<IoStatus(uint64_t)>& write) {
  std::lock_guard numbering(record_mutex_);
  const uint64_t sequence = next_record_sequence_locked();
  if (IoStatus written = write(sequence); !written.ok()) return failure(written.error());
  return sequence;
}

uint64_t PlaceholderStore::next_record_sequence_locked() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t now_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  std::lock_guard lock(mutex_);
  // One statement: atomic against the other process that writes records (a seeding
  // one writes none, but a second provider of the same root must not repeat a number).
  Statement s(prepared(
      "INSERT INTO record_sequence(one, value) VALUES(1, ?1) ON CONFLICT(one) DO UPDATE SET"
      " value = max(value + 1, ?1) RETURNING value"));
  s.integer(now_us);
  if (s.step() == SQLITE_ROW) {
    const int64_t v = sqlite3_column_int64(s.get(), 0);
    last_sequence_ = std::max<uint64_t>(last_sequence_ + 1, static_cast<uint64_t>(v));
  } else {
    // The store would not answer: the clock (and this run's last number) still rise.
    last_sequence_ = std::max<uint64_t>(last_sequence_ + 1, static_cast<uint64_t>(now_us));
  }
  return last_sequence_;
}

void PlaceholderStore::hold(const HeldChange& change) {
  std::lock_guard lock(mutex_);
  exec("BEGIN IMMEDIATE;");
  // The item's earlier changes now lead where this one does, and wait for its record.
  Statement u(prepared("UPDATE held_changes SET to_path=?, sequence=? WHERE domain_id=? AND item_id=?"));
  u.optional_text(change.to).integer(static_cast<int64_t>(change.sequence));
  u.text(change.item.domain_id).text(change.item.item_id);
  (void)u.step();
  Statement s(prepared(
      "INSERT OR REPLACE INTO held_changes(domain_id, item_id, item_name, from_path, to_path, is_dir, etag, sequence)"
      " VALUES(?, ?, ?, ?, ?, ?, ?, ?)"));
  s.text(change.item.domain_id).text(change.item.item_id).text(change.item.name).text(change.from);
  s.optional_text(change.to).integer(change.is_dir ? 1 : 0).optional_text(change.etag);
  s.integer(static_cast<int64_t>(change.sequence));
  (void)s.step();
  exec("COMMIT;");
}

std::vector<HeldChange> PlaceholderStore::held_changes_locked() {
  std::vector<HeldChange> out;
  Statement s(prepared(
      "SELECT domain_id, item_id, item_name, from_path, to_path, is_dir, etag, sequence FROM held_changes"));
  while (s.step() == SQLITE_ROW) {
    HeldChange h;
    h.item = ItemIdentity{column_text(s.get(), 0), column_text(s.get(), 1), column_text(s.get(), 2)};
    h.from = column_text(s.get(), 3);
    h.to = column_optional(s.get(), 4);
    h.is_dir = sqlite3_column_int(s.get(), 5) != 0;
    h.etag = column_optional(s.get(), 6);
    h.sequence = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 7));
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<HeldChange> PlaceholderStore::held_changes() {
  std::lock_guard lock(mutex_);
  return held_changes_locked();
}

void PlaceholderStore::set_dehydrated(int64_t id) {
  std::lock_guard lock(mutex_);
  Statement s(prepared("UPDATE entries SET hydrated=0, hydrated_etag=NULL, content_boot=NULL WHERE id=?"));
  s.integer(id);
  (void)s.step();
  (void)::unlink(content_path(id).c_str());
}

void PlaceholderStore::set_hydrated(int64_t id, uint64_t size, const std::optional<std::string>& etag,
                                    const std::optional<std::string>& unsynced_boot) {
  std::lock_guard lock(mutex_);
  Statement s(prepared("UPDATE entries SET hydrated=1, size=?, hydrated_etag=?, content_boot=? WHERE id=?"));
  s.integer(static_cast<int64_t>(size)).optional_text(etag).optional_text(unsynced_boot).integer(id);
  (void)s.step();
}

bool PlaceholderStore::set_hydrated_if_stored(int64_t id, const std::optional<std::string>& listed_etag,
                                              uint64_t size, const std::optional<std::string>& etag,
                                              const std::optional<std::string>& unsynced_boot) {
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::lstat(content_path(id).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Statement s(prepared(
      "UPDATE entries SET hydrated=1, size=?, hydrated_etag=?, content_boot=? "
      "WHERE id=? AND etag IS ? AND hydrated=0"));
  s.integer(static_cast<int64_t>(size)).optional_text(etag).optional_text(unsynced_boot).integer(id)
      .optional_text(listed_etag);
  if (s.step() != SQLITE_DONE) return false;
  if (sqlite3_changes(db_) == 1) return true;
  // With its row gone, the content would be found by a new row given the same id.
  Statement row(prepared("SELECT 1 FROM entries WHERE id=?"));
  row.integer(id);
  if (row.step() == SQLITE_DONE) (void)::unlink(content_path(id).c_str());  // no such row
  return false;
}

void PlaceholderStore::set_content_synced(int64_t id) {
  std::lock_guard lock(mutex_);
  Statement s(prepared("UPDATE entries SET content_boot=NULL WHERE id=?"));
  s.integer(id);
  (void)s.step();
}

void PlaceholderStore::set_mtime(int64_t id, int64_t mtime_ns) {
  std::lock_guard lock(mutex_);
  Statement s(prepared("UPDATE entries SET mtime_ns=? WHERE id=?"));
  s.integer(mtime_ns).integer(id);
  (void)s.step();
}

void PlaceholderStore::set_item_name(int64_t id, std::string_view name) {
  std::lock_guard lock(mutex_);
  Statement s(prepared("UPDATE entries SET item_name=? WHERE id=? AND domain_id IS NOT NULL"));
  s.text(name).integer(id);
  (void)s.step();
}

void PlaceholderStore::remove(int64_t id) {
  std::lock_guard lock(mutex_);
  Statement s(prepared("DELETE FROM entries WHERE id=?"));
  s.integer(id);
  (void)s.step();
  (void)::unlink(content_path(id).c_str());
}

IoStatus PlaceholderStore::move(std::string_view from, std::string_view to) {
  const auto [from_parent, from_name] = split_store_path(from);
  const auto [to_parent, to_name] = split_store_path(to);
  std::lock_guard lock(mutex_);
  exec("BEGIN IMMEDIATE;");
  Statement s(prepared("UPDATE entries SET parent=?, name=? WHERE parent=? AND name=?"));
  s.text(to_parent).text(to_name).text(from_parent).text(from_name);
  if (s.step() != SQLITE_DONE) {
    exec("ROLLBACK;");
    return failure(IoError::from_errno(EIO));
  }
  // Descendants: their parent's leading part changes from `from` to `to`.
  const std::string old_prefix = child_prefix(from);
  Statement d(prepared(
              "UPDATE entries SET parent = ? || substr(parent, ?) WHERE parent = ? OR substr(parent, 1, ?) = ?"));
  d.text(to).integer(static_cast<int64_t>(from.size()) + 1).text(from).integer(static_cast<int64_t>(old_prefix.size()));
  d.text(old_prefix);
  if (d.step() != SQLITE_DONE) {
    exec("ROLLBACK;");
    return failure(IoError::from_errno(EIO));
  }
  exec("COMMIT;");
  return {};
}

IoStatus PlaceholderStore::replace_content(const StoreRow& source, const StoreRow& target) {
  const std::filesystem::path from = content_path(source.id);
  const std::filesystem::path to = content_path(target.id);
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
  std::lock_guard lock(mutex_);
  if (::rename(from.c_str(), to.c_str()) != 0) return failure(IoError::from_errno(errno));
  exec("BEGIN IMMEDIATE;");
  Statement u(prepared("UPDATE entries SET hydrated=1, size=?, mtime_ns=?, content_boot=NULL WHERE id=?"));
  u.integer(st.st_size).integer(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  u.integer(target.id);
  (void)u.step();
  Statement d(prepared("DELETE FROM entries WHERE id=?"));
  d.integer(source.id);
  (void)d.step();
  exec("COMMIT;");
  return {};
}

}  // namespace kelvo::cloud_files_provider
