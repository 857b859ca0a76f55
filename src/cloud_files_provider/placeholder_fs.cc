#define FUSE_USE_VERSION 312
#include "cloud_files_provider/placeholder_fs.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <ctime>

#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "cloud_files_provider/content_files.h"
#include "cloud_files_provider/inbox_records.h"
#include "cloud_files_provider/provider_log.h"
#include "cloud_files_provider/sample_placeholder.h"
#include "cloud_files_provider/seeding.h"

namespace kelvo::cloud_files_provider {

namespace {

struct FsContext {
  PlaceholderStore* store;
  FsOptions options;
};

FsContext& ctx() { return *static_cast<FsContext*>(fuse_get_context()->private_data); }

// One open file: the content file's descriptor, and whether it was changed since the
// last write-back.
struct Handle {
  int fd = -1;
  int64_t id = 0;
  bool changed = false;
  std::optional<StoreRow> opened;  // the row as it was opened (none: made by this handle)
};

Handle* handle_of(fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

std::string store_path(const char* path) {
  std::string_view p(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

size_t depth_of(std::string_view path) {
  return path.empty() ? 0 : static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

std::string first_component(std::string_view path) { return std::string(path.substr(0, path.find('/'))); }

int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void fill_stat(const StoreRow& row, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  if (row.is_dir) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(row.size);
    st->st_blocks = static_cast<blkcnt_t>((row.size + 511) / 512);
  }
  st->st_blksize = 65536;
  st->st_mtim.tv_sec = row.mtime_ns / 1000000000;
  st->st_mtim.tv_nsec = row.mtime_ns % 1000000000;
  st->st_ctim = st->st_mtim;
  st->st_atim = st->st_mtim;
}

// A hydrated or local file's size and time are its content file's.
void content_stat(const StoreRow& row, struct stat* st) {
  struct stat content {};
  if (!row.hydrated || ::stat(ctx().store->content_path(row.id).c_str(), &content) != 0) return;
  st->st_size = content.st_size;
  st->st_blocks = content.st_blocks;
  st->st_mtim = content.st_mtim;
  st->st_ctim = content.st_ctim;
  st->st_atim = content.st_atim;
}

// The parent folder of a new entry at `path` exists, is a folder, and is not the sync
// root itself (which holds only the drives' folders); the name follows the rules.
int check_new_entry(const std::string& path) {
  const auto [parent, name] = split_store_path(path);
  if (parent.empty()) return -EPERM;
  if (name.size() > kNameMaxBytes) return -ENAMETOOLONG;
  if (!is_placeholder_name(name)) return -EINVAL;
  if (depth_of(path) > kPathMaxDepth) return -ENAMETOOLONG;
  auto folder = ctx().store->find(parent);
  if (!folder) return -ENOENT;
  if (!folder->is_dir) return -ENOTDIR;
  return 0;
}

// Copies a changed placeholder's content out and records its write-back. 0 or -EIO.
// The copy is read through `content`, the descriptor the user's writes went to: the
// bytes saved are the ones sent, even where a reseed has since let go of the
// placeholder's content file.
int write_back(const StoreRow& row, int content) {
  const ProviderFolders& folders = ctx().store->folders();
  if (row.staging) return stage_sample_write_back(folders, row, content);
  if (!row.identity) return 0;  // made here in a drive whose server is not known: it stays local
  // Numbered apart from its record: no held change's record waits on it (see
  // write_numbered_record; this number is still given after theirs have landed).
  const uint64_t sequence = ctx().store->next_record_sequence();
  const auto copy = write_back_copy_path(folders, *row.identity, sequence);
  if (!copy) return -EIO;
  if (!copy_file_atomically(content, *copy).ok()) {
    provider_log("ERROR", "WRITEBACK copy failed");
    return -EIO;
  }
  const std::string text = write_back_record_text(*row.identity, copy->string(), drive_relative_path(row.path()),
                                                  row.hydrated_etag, sequence);
  if (!write_inbox_record(folders, "mod", sequence, text).ok()) {
    provider_log("ERROR", "WRITEBACK record not written");
    return -EIO;
  }
  provider_log("WRITEBACK", "write-back queued for kelvon (local copy only)");
  return 0;
}

// Writes one change record of `kind` built by `text` with the next sequence number;
// that number, none when the record could not be written.
template <typename Text>
std::optional<uint64_t> record_change(std::string_view kind, Text&& text) {
  PlaceholderStore& store = *ctx().store;
  auto written = store.write_numbered_record(
      [&](uint64_t sequence) { return write_inbox_record(store.folders(), kind, sequence, text(sequence)); });
  if (!written.ok()) return std::nullopt;
  return *written;
}

// The folder at `path` (not the sync root) shows that its entries changed now.
void touch_folder(const std::string& path) {
  if (path.empty()) return;
  if (auto row = ctx().store->find(path); row && row->is_dir) ctx().store->set_mtime(row->id, now_ns());
}

// The identity a file or folder made in the mount at `path` takes, so that it reaches
// the drive's server: the drive of the folder it stands in (known from any item of
// the drive's folder), a new item id of its own ("local-<sequence>"), its name. None
// while no item of the drive is known: it stays local.
std::optional<ItemIdentity> new_local_identity(const std::string& path) {
  const std::string drive_folder = first_component(path);
  auto domain = ctx().store->domain_of_drive_folder(drive_folder);
  if (!domain) return std::nullopt;
  const uint64_t sequence = ctx().store->next_record_sequence();
  return ItemIdentity{*domain, std::string(kLocalItemPrefix) + std::to_string(sequence),
                      split_store_path(path).second};
}

void* fs_init(fuse_conn_info* conn, fuse_config* cfg) {
  // Large reads, moved from the content file to the kernel by splice where it can.
  conn->max_readahead = std::max<unsigned>(conn->max_readahead, 1048576);
  conn->max_write = std::max<unsigned>(conn->max_write, 1048576);
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
  // A listing carries each entry's attributes (readdirplus), every time, so `ls -l`
  // stats from the kernel's cache instead of a lookup per entry.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  cfg->entry_timeout = 1.0;
  cfg->attr_timeout = 1.0;
  cfg->negative_timeout = 0;
  cfg->nullpath_ok = 0;
  return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  const std::string p = store_path(path);
  if (p.empty()) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    return 0;
  }
  auto row = ctx().store->find(p);
  if (!row) return split_store_path(p).second.size() > kNameMaxBytes ? -ENAMETOOLONG : -ENOENT;
  fill_stat(*row, st);
  if (fi && handle_of(fi)) {
    struct stat content {};
    if (::fstat(handle_of(fi)->fd, &content) == 0) {
      st->st_size = content.st_size;
      st->st_blocks = content.st_blocks;
      st->st_mtim = content.st_mtim;
      st->st_ctim = content.st_ctim;
    }
  } else if (!row->is_dir) {
    content_stat(*row, st);
  }
  return 0;
}

// An open folder: its rows as read when it was opened (or rewound), one query per
// listing. Entries are numbered 0 ".", 1 "..", then the rows in name order; the offset
// handed to the kernel with an entry is the number of the one after it.
struct Listing {
  std::vector<StoreRow> rows;
};

Listing* listing_of(fuse_file_info* fi) { return reinterpret_cast<Listing*>(fi->fh); }

int fs_opendir(const char* path, fuse_file_info* fi) {
  const std::string p = store_path(path);
  if (!p.empty()) {
    auto row = ctx().store->find(p);
    if (!row) return -ENOENT;
    if (!row->is_dir) return -ENOTDIR;
  }
  fi->fh = reinterpret_cast<uint64_t>(new Listing{ctx().store->children(p)});
  return 0;
}

int fs_releasedir(const char*, fuse_file_info* fi) {
  delete listing_of(fi);
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, fuse_file_info* fi,
               fuse_readdir_flags flags) {
  Listing* listing = listing_of(fi);
  if (off == 0) listing->rows = ctx().store->children(store_path(path));  // opened or rewound
  // With readdirplus the attributes are the kernel's until they time out: the same as
  // getattr gives. (Given with offsets, so the library hands them on with each entry.)
  const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
  const auto fill_flags = static_cast<fuse_fill_dir_flags>(plus ? FUSE_FILL_DIR_PLUS : 0);
  const auto total = static_cast<off_t>(listing->rows.size()) + 2;
  for (off_t k = std::max<off_t>(off, 0); k < total; ++k) {
    if (k < 2) {
      if (filler(buf, k == 0 ? "." : "..", nullptr, k + 1, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
      continue;
    }
    const StoreRow& row = listing->rows[static_cast<size_t>(k - 2)];
    struct stat st {};
    fill_stat(row, &st);
    if (!row.is_dir) content_stat(row, &st);
    if (filler(buf, row.name.c_str(), &st, k + 1, fill_flags) != 0) break;
  }
  return 0;
}

// Opens the content of a hydrated `row` as `flags` ask. -ENOENT when its content file
// is gone (a reseed let it go after the row was read), -EIO on any other failure.
int open_content(const StoreRow& row, int flags, fuse_file_info* fi) {
  const std::filesystem::path content = ctx().store->content_path(row.id);
  const int access = flags & O_ACCMODE;
  if (access != O_RDONLY) {
    if (const IoStatus unshared = unshare_content(content); !unshared.ok()) {
      return unshared.error().kind == IoErrorKind::not_found ? -ENOENT : -EIO;
    }
    // A file of its own now, written by the user: its bytes are synced once here (they
    // were the cache's, maybe not yet on the disk), so a restart keeps them.
    if (row.content_boot) {
      if (!sync_file_and_folder(content).ok()) return -EIO;
      ctx().store->set_content_synced(row.id);
    }
  }
  // A handle that writes can also be read: its write-back copies from it.
  const int mode = access == O_RDONLY ? O_RDONLY : O_RDWR;
  const int fd = ::open(content.c_str(), mode | (flags & (O_TRUNC | O_APPEND)) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return -ENOENT;
    provider_log("ERROR", std::string("OPEN content not opened: ") + std::strerror(errno));
    return -EIO;
  }
  auto* h = new Handle{fd, row.id, (flags & O_TRUNC) != 0 && access != O_RDONLY, row};
  fi->fh = reinterpret_cast<uint64_t>(h);
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  auto row = ctx().store->find(store_path(path));
  if (!row) return -ENOENT;
  if (row->is_dir) return -EISDIR;
  const int access = fi->flags & O_ACCMODE;
  if (!keep_content_across_boots(*ctx().store, *row)) row->hydrated = false;
  const uint64_t shown = row->size;
  HydrationOptions options = ctx().options.hydration;
  options.interrupted = [] { return fuse_interrupted() != 0; };
  StoreRow opened;
  const int err = open_hydrated_content(
      *ctx().store, store_path(path), *row, (fi->flags & O_TRUNC) && access != O_RDONLY, options,
      [fi](const StoreRow& hydrated) { return open_content(hydrated, fi->flags, fi); }, opened);
  // The content's own size differs from the one listed: the kernel drops what it holds
  // of the old one, so the reader sees all of the content.
  if (err == 0 && opened.size != shown) (void)fuse_invalidate_path(fuse_get_context()->fuse, path);
  return err;
}

int fs_create(const char* path, mode_t, fuse_file_info* fi) {
  const std::string p = store_path(path);
  if (const int err = check_new_entry(p); err != 0) return err;
  const auto [parent, name] = split_store_path(p);
  auto id = ctx().store->insert_local(parent, name, false, now_ns(), new_local_identity(p));
  if (!id.ok()) return id.error().kind == IoErrorKind::already_exists ? -EEXIST : -EIO;
  touch_folder(parent);
  const int fd = ::open(ctx().store->content_path(*id).c_str(),
                        O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ctx().store->remove(*id);
    return -EIO;
  }
  fi->fh = reinterpret_cast<uint64_t>(new Handle{fd, *id, true});
  return 0;
}

int fs_read_buf(const char*, fuse_bufvec** out, size_t size, off_t off, fuse_file_info* fi) {
  auto* bufv = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
  if (!bufv) return -ENOMEM;
  *bufv = FUSE_BUFVEC_INIT(std::min<size_t>(size, 1048576));
  bufv->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  bufv->buf[0].fd = handle_of(fi)->fd;
  bufv->buf[0].pos = off;
  *out = bufv;
  return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(handle_of(fi)->fd, buf + done, size - done, off + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -EIO;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int>(done);
}

int fs_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  Handle* h = handle_of(fi);
  const ssize_t wrote = ::pwrite(h->fd, buf, size, off);
  if (wrote < 0) return -errno;
  h->changed = true;
  return static_cast<int>(wrote);
}

int flush_handle(const char* path, Handle* h) {
  if (!h->changed) return 0;
  h->changed = false;
  auto row = ctx().store->find(store_path(path));
  if (row && row->id == h->id) return write_back(*row, h->fd);
  // The placeholder went from the store while open (its item no longer listed): the
  // save still goes out, as the item it was opened as.
  if (h->opened && !ctx().store->has_row(h->id)) return write_back(*h->opened, h->fd);
  return 0;  // renamed meanwhile
}

int fs_flush(const char* path, fuse_file_info* fi) { return flush_handle(path, handle_of(fi)); }

int fs_release(const char* path, fuse_file_info* fi) {
  Handle* h = handle_of(fi);
  if (path) (void)flush_handle(path, h);
  ::close(h->fd);
  delete h;
  return 0;
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
  const int fd = handle_of(fi)->fd;
  return (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi && handle_of(fi)) {
    if (::ftruncate(handle_of(fi)->fd, size) != 0) return -errno;
    handle_of(fi)->changed = true;
    return 0;
  }
  fuse_file_info own{};
  own.flags = O_WRONLY | (size == 0 ? O_TRUNC : 0);
  if (const int err = fs_open(path, &own); err != 0) return err;
  Handle* h = handle_of(&own);
  int err = ::ftruncate(h->fd, size) == 0 ? 0 : -errno;
  h->changed = true;
  if (err == 0) err = flush_handle(path, h);
  ::close(h->fd);
  delete h;
  return err;
}

int fs_unlink(const char* path) {
  const std::string p = store_path(path);
  auto row = ctx().store->find(p);
  if (!row) return -ENOENT;
  if (row->is_dir) return -EISDIR;
  if (row->identity) {
    const std::optional<uint64_t> recorded = record_change("delete", [&](uint64_t sequence) {
      return delete_record_text(*row->identity, false, drive_relative_path(p), sequence);
    });
    if (!recorded) return -EIO;
    ctx().store->hold(HeldChange{*row->identity, p, std::nullopt, false, row->etag, *recorded});
  }
  ctx().store->remove(row->id);
  touch_folder(row->parent);
  return 0;
}

int fs_rmdir(const char* path) {
  const std::string p = store_path(path);
  auto row = ctx().store->find(p);
  if (!row) return -ENOENT;
  if (!row->is_dir) return -ENOTDIR;
  if (depth_of(p) == 1) return -EPERM;  // a drive's own folder
  if (ctx().store->has_children(p)) return -ENOTEMPTY;
  if (row->identity) {
    const std::optional<uint64_t> recorded = record_change("delete", [&](uint64_t sequence) {
      return delete_record_text(*row->identity, true, drive_relative_path(p), sequence);
    });
    if (!recorded) return -EIO;
    ctx().store->hold(HeldChange{*row->identity, p, std::nullopt, true, row->etag, *recorded});
  }
  ctx().store->remove(row->id);
  touch_folder(row->parent);
  return 0;
}

int fs_mkdir(const char* path, mode_t) {
  const std::string p = store_path(path);
  if (const int err = check_new_entry(p); err != 0) return err;
  const auto [parent, name] = split_store_path(p);
  const std::optional<ItemIdentity> identity = new_local_identity(p);
  auto id = ctx().store->insert_local(parent, name, true, now_ns(), identity);
  if (!id.ok()) return id.error().kind == IoErrorKind::already_exists ? -EEXIST : -EIO;
  if (identity) {
    const std::optional<uint64_t> recorded = record_change("create", [&](uint64_t sequence) {
      return create_folder_record_text(*identity, drive_relative_path(p), sequence);
    });
    if (!recorded) {
      ctx().store->remove(*id);
      return -EIO;
    }
  }
  touch_folder(parent);
  return 0;
}

int fs_rename(const char* from_path, const char* to_path, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  const std::string from = store_path(from_path);
  const std::string to = store_path(to_path);
  if (depth_of(from) < 2 || depth_of(to) < 2) return -EPERM;  // the drives' folders stay
  if (first_component(from) != first_component(to)) return -EXDEV;
  if (to.starts_with(from + "/")) return -EINVAL;
  if (const int err = check_new_entry(to); err != 0 && err != -EEXIST) return err;
  auto source = ctx().store->find(from);
  if (!source) return -ENOENT;
  auto target = ctx().store->find(to);
  PlaceholderStore& store = *ctx().store;
  if (target) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (target->id == source->id) return 0;
    if (target->is_dir != source->is_dir) return target->is_dir ? -EISDIR : -ENOTDIR;
    if (target->is_dir && store.has_children(to)) return -ENOTEMPTY;
    if (!source->is_dir && (!source->identity || is_local_item(*source->identity)) && target->identity) {
      // A save through a temporary file: the document keeps its identity and takes
      // the new content, sent as its write-back. What the temporary file sent of
      // itself goes from the server first.
      if (source->identity) {
        const std::optional<uint64_t> recorded = record_change("delete", [&](uint64_t sequence) {
          return delete_record_text(*source->identity, false, drive_relative_path(from), sequence);
        });
        if (!recorded) return -EIO;
        // Until that deletion is done, the server lists the temporary file at its place.
        store.hold(HeldChange{*source->identity, from, std::nullopt, false, source->etag, *recorded});
      }
      if (!store.replace_content(*source, *target).ok()) return -EIO;
      touch_folder(source->parent);
      auto saved = store.find(to);
      if (!saved) return -EIO;
      const UniqueFd content(::open(store.content_path(saved->id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!content.valid()) return -EIO;
      return write_back(*saved, content.get());
    }
    if (target->identity) {
      const std::optional<uint64_t> recorded = record_change("delete", [&](uint64_t sequence) {
        return delete_record_text(*target->identity, target->is_dir, drive_relative_path(to), sequence);
      });
      if (!recorded) return -EIO;
      store.hold(HeldChange{*target->identity, to, std::nullopt, target->is_dir, target->etag, *recorded});
    }
    store.remove(target->id);
  }
  if (source->identity) {
    const std::optional<uint64_t> recorded = record_change("modify", [&](uint64_t sequence) {
      return rename_record_text(*source->identity, source->is_dir, drive_relative_path(to),
                                drive_relative_path(from), sequence);
    });
    if (!recorded) return -EIO;
    store.hold(HeldChange{*source->identity, from, to, source->is_dir, source->etag, *recorded});
  }
  if (!store.move(from, to).ok()) return -EIO;
  // The item goes by its new name: its later copies, and the content a download of it
  // brings, are named so.
  if (source->identity) store.set_item_name(source->id, split_store_path(to).second);
  touch_folder(source->parent);
  touch_folder(split_store_path(to).first);
  return 0;
}

int fs_refuse_link(const char*, const char*) { return -EPERM; }
int fs_mknod(const char*, mode_t, dev_t) { return -EPERM; }
int fs_chmod(const char* path, mode_t, fuse_file_info*) {
  return ctx().store->find(store_path(path)) || store_path(path).empty() ? 0 : -ENOENT;
}
int fs_chown(const char* path, uid_t, gid_t, fuse_file_info*) {
  return ctx().store->find(store_path(path)) || store_path(path).empty() ? 0 : -ENOENT;
}

int fs_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
  auto row = ctx().store->find(store_path(path));
  if (!row) return store_path(path).empty() ? 0 : -ENOENT;
  if (row->hydrated) {
    return ::utimensat(AT_FDCWD, ctx().store->content_path(row->id).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                                       : -errno;
  }
  const int64_t ns = tv[1].tv_nsec == UTIME_NOW || tv[1].tv_nsec == UTIME_OMIT
                         ? now_ns()
                         : static_cast<int64_t>(tv[1].tv_sec) * 1000000000 + tv[1].tv_nsec;
  ctx().store->set_mtime(row->id, ns);
  return 0;
}

int fs_statfs(const char*, struct statvfs* st) {
  return ::statvfs(ctx().store->folders().store.c_str(), st) == 0 ? 0 : -errno;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.opendir = fs_opendir;
  ops.readdir = fs_readdir;
  ops.releasedir = fs_releasedir;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read = fs_read;
  ops.read_buf = fs_read_buf;
  ops.write = fs_write;
  ops.flush = fs_flush;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.truncate = fs_truncate;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.mkdir = fs_mkdir;
  ops.rename = fs_rename;
  ops.symlink = fs_refuse_link;
  ops.link = fs_refuse_link;
  ops.mknod = fs_mknod;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.utimens = fs_utimens;
  ops.statfs = fs_statfs;
  return ops;
}

}  // namespace

std::string drive_relative_path(std::string_view store_path) {
  const size_t slash = store_path.find('/');
  return slash == std::string_view::npos ? std::string(store_path) : std::string(store_path.substr(slash + 1));
}

int serve_placeholder_fs(PlaceholderStore& store, const FsOptions& options) {
  FsContext context{&store, options};
  const fuse_operations ops = operations();
  std::vector<std::string> args{"kelvo-cloud-files", "-o",
                                "default_permissions,auto_unmount,fsname=kelvo,subtype=kelvo"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse* fs = fuse_new(&fargs, &ops, sizeof ops, &context);
  if (!fs) {
    provider_log("ERROR", "CONNECT file system not made");
    return 1;
  }
  if (fuse_mount(fs, store.folders().sync_root.c_str()) != 0) {
    provider_log("ERROR", "CONNECT mount failed at " + store.folders().sync_root.string());
    fuse_destroy(fs);
    return 1;
  }
  fuse_session* session = fuse_get_session(fs);
  if (options.library_signal_handlers && fuse_set_signal_handlers(session) != 0) {
    fuse_unmount(fs);
    fuse_destroy(fs);
    return 1;
  }
  provider_log("CONNECT", "Provider connected - sync root mounted at " + store.folders().sync_root.string());
  if (options.mounted) options.mounted();
  fuse_loop_config* loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, kLoopMaxThreads);
  fuse_loop_cfg_set_idle_threads(loop, 32);
  const int rc = fuse_loop_mt(fs, loop);
  fuse_loop_cfg_destroy(loop);
  if (options.library_signal_handlers) fuse_remove_signal_handlers(session);
  fuse_unmount(fs);
  fuse_destroy(fs);
  provider_log("CONNECT", "Provider disconnected - sync root unmounted");
  (void)rc;  // a signal's number or 0: either way a clean end
  return 0;
}

}  // namespace kelvo::cloud_files_provider
