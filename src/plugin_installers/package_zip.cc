/*
 * Opens a package with libzip, judges its whole entry list and then streams the chosen entries to
 * disk, to a string or to a digest. The three public functions share that path: judge_zip returns
 * the open archive with its accepted entries, and stream_entry decompresses one of them into a
 * sink the caller supplies. Sizes are checked twice, first as the archive declares them and then
 * as the bytes actually come out. Each call opens and judges the package afresh, so nothing
 * carries over between calls.
 */
#include "plugin_installers/package_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "plugin_installers/file_digest.h"

namespace kelvo::plugin_installers {

namespace {

namespace fs = std::filesystem;

// zip_discard closes the archive without writing anything back, which suits a package opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

// index is the entry's position in the archive and is what stream_entry opens; name is kept for
// building paths and for lookup.
struct Entry {
  zip_uint64_t index = 0;
  std::string name;  // without a folder's trailing "/"
  bool folder = false;
  uint64_t size = 0;
};

struct JudgedZip {
  ZipHandle zip;
  std::vector<Entry> entries;
};

// Checks the name component by component after dropping a folder's closing slash. "a/b/" becomes
// "a/b" and passes; "a//" becomes "a/", whose second component is empty, and is refused, as is
// "a/../b".
bool safe_name(std::string_view name, bool folder) {
  if (name.empty() || name.front() == '/') return false;
  if (folder) name.remove_suffix(1);
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  size_t at = 0;
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

// A file or a folder by its Unix mode, when the entry carries one.
bool plain_kind(zip_t* za, zip_uint64_t index, bool folder) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return true;
  // For entries made on Unix the upper 16 bits hold the st_mode: 0x81A40000 gives 0100644, a
  // regular file, while a symbolic link's 0120777 matches neither kind and is refused.
  const mode_t type = (attributes >> 16) & S_IFMT;
  if (type == 0) return true;
  return folder ? type == S_IFDIR : type == S_IFREG;
}

Result<JudgedZip> judge_zip(const fs::path& path) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!za) return failure("zip_open_failed");
  // The handle takes ownership at once, so each return below closes the archive.
  JudgedZip judged{ZipHandle(za), {}};
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return failure("zip_open_failed");
  if (uint64_t(count) > kZipMaxEntries) return failure("zip_too_large");
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) return failure("zip_unsafe_entry");
    std::string name = st.name;
    const bool folder = !name.empty() && name.back() == '/';
    if (!safe_name(name, folder) || !plain_kind(za, i, folder)) return failure("zip_unsafe_entry");
    if (folder) name.pop_back();
    // An entry without a stated size counts as 0 here; the limit in stream_entry still bounds what
    // it can unpack to.
    const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    total += size;
    if (total > kZipMaxBytes) return failure("zip_too_large");
    judged.entries.push_back({i, std::move(name), folder, size});
  }
  return judged;
}

std::string zip_os_message(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

// Makes `dir` and the folders above it inside `dest` (never through a link: the
// unpacked tree holds none).
Status make_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failure("unpack_failed|" + ec.message());
  return {};
}

// Streams the entry through `sink`, stopping past `limit` bytes (the entry is then
// refused as too large). False when the entry cannot be read.
template <class Sink>
Status stream_entry(zip_t* za, const Entry& entry, uint64_t limit, Sink&& sink) {
  ZipFileHandle file(zip_fopen_index(za, entry.index, 0));
  if (!file) return failure("unpack_failed|" + std::string(zip_strerror(za)));
  char buffer[1 << 16];
  uint64_t seen = 0;
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) return failure("unpack_failed|" + std::string(zip_file_strerror(file.get())));
    if (n == 0) return {};
    seen += uint64_t(n);
    // Tested before the sink is called, so the chunk that crosses the limit is not passed on.
    if (seen > limit) return failure("zip_too_large");
    if (Status fed = sink(buffer, size_t(n)); !fed.ok()) return fed;
  }
}

const Entry* find_entry(const JudgedZip& judged, const std::string& name) {
  for (const Entry& entry : judged.entries) {
    if (!entry.folder && entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

Status unpack_zip(const fs::path& zip, const fs::path& dest, const UnpackStep& after_each_file) {
  auto judged = judge_zip(zip);
  if (!judged.ok()) return std::move(judged).take_failure();
  // One budget for the whole package: after a 100 MiB file, 412 MiB are left for the rest.
  uint64_t budget = kZipMaxBytes;
  for (const Entry& entry : judged->entries) {
    const fs::path target = dest / entry.name;
    if (entry.folder) {
      if (Status made = make_folders(target); !made.ok()) return made;
      continue;
    }
    // An archive may list a file without an entry for its folder, so the folder is made here as
    // well.
    if (Status made = make_folders(target.parent_path()); !made.ok()) return made;
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return failure("unpack_failed|" + zip_os_message(errno));
    uint64_t written = 0;
    Status copied = stream_entry(judged->zip.get(), entry, budget, [&](const char* data, size_t size) -> Status {
      IoStatus put = write_all(out.get(), std::string_view(data, size));
      if (!put.ok()) return failure("unpack_failed|" + put.error().message);
      written += size;
      return {};
    });
    if (!copied.ok()) return copied;
    budget -= written;
    // A delayed write error can surface at close, so its result counts; release() keeps the
    // destructor from closing the descriptor again.
    if (::close(out.release()) != 0) return failure("unpack_failed|" + zip_os_message(errno));
    if (after_each_file) {
      if (Status step = after_each_file(target); !step.ok()) return step;
    }
  }
  return {};
}

std::optional<std::string> read_zip_entry(const fs::path& zip, const std::string& name, uint64_t cap) {
  auto judged = judge_zip(zip);
  if (!judged.ok()) return std::nullopt;
  const Entry* entry = find_entry(*judged, name);
  // The declared size gives an early refusal before anything is decompressed; the cap passed to
  // stream_entry holds for the real bytes.
  if (!entry || entry->size > cap) return std::nullopt;
  std::string text;
  Status read = stream_entry(judged->zip.get(), *entry, cap, [&](const char* data, size_t size) -> Status {
    text.append(data, size);
    return {};
  });
  if (!read.ok()) return std::nullopt;
  return text;
}

std::optional<std::string> zip_entry_sha256(const fs::path& zip, const std::string& name) {
  auto judged = judge_zip(zip);
  if (!judged.ok()) return std::nullopt;
  const Entry* entry = find_entry(*judged, name);
  if (!entry) return std::nullopt;
  Sha256Stream digest;
  Status read = stream_entry(judged->zip.get(), *entry, kZipMaxBytes, [&](const char* data, size_t size) -> Status {
    digest.update(data, size);
    return {};
  });
  if (!read.ok()) return std::nullopt;
  return digest.finish_hex();
}

}  // namespace kelvo::plugin_installers
