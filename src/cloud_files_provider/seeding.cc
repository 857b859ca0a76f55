/*
 * Turns a tab-separated manifest, or else the directory tree of the content cache, into rows of
 * the placeholder store. The manifest is handled in one Seeding pass: rows are added line by line,
 * unlisted items are dropped last, and nothing holds until commit succeeds. The cache path first
 * collects candidate files, then commits each one's folder, adds a row and copies the bytes in.
 * Both check names against the component rule before using them in store paths, and both pass over
 * a bad entry instead of stopping.
 */
#include "cloud_files_provider/seeding.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "base/atomic_file.h"
#include "cloud_files_provider/content_files.h"
#include "os/folders/cloud_cache_record.h"
#include "os/folders/known_folders.h"

namespace kelvo::cloud_files_provider {

namespace {

// The views point into `line`, so its text must outlive them. Empty fields are kept, so positions
// stay fixed: "a", tab, tab, "b" gives three fields, the middle one empty.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// The "\"-separated components of a manifest path as a store path; none when one
// breaks the rules. Empty components (a doubled separator) are passed over.
std::optional<std::string> store_path_of(std::string_view manifest_path) {
  // "Drive\Sub\a.txt" becomes "Drive/Sub/a.txt". A path of nothing but separators, or an empty
  // one, gives an empty string and not nullopt, so callers must test for both.
  if (manifest_path.size() > kPathMaxBytes) return std::nullopt;
  std::string out;
  size_t depth = 0;
  size_t start = 0;
  while (start <= manifest_path.size()) {
    size_t sep = manifest_path.find_first_of("\\/", start);
    if (sep == std::string_view::npos) sep = manifest_path.size();
    const std::string_view part = manifest_path.substr(start, sep - start);
    if (!part.empty()) {
      if (!is_placeholder_name(part)) return std::nullopt;
      if (++depth > kPathMaxDepth) return std::nullopt;
      if (!out.empty()) out += '/';
      out += part;
    }
    start = sep + 1;
  }
  return out;
}

// Reads leniently and never fails: "12abc" gives 12, "+7" gives 7, and "-5", text without digits
// or a number too large for 64 bits gives 0. The sign is taken off by hand because from_chars
// accepts none for an unsigned value.
uint64_t size_of(std::string_view field) {
  while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  uint64_t value = 0;
  (void)std::from_chars(field.data(), field.data() + field.size(), value);
  return negative ? 0 : value;
}

bool is_id(std::string_view id) { return id.size() <= kIdMaxBytes && is_cloud_files_path_component(id); }

bool copy_waits(const ProviderFolders& folders, const ItemIdentity& item) {
  return write_back_copy_waits(folders, item);
}

}  // namespace

bool is_placeholder_name(std::string_view name) {
  return name.size() <= kNameMaxBytes && is_cloud_files_path_component(name);
}

SeedReport seed_from_manifest_text(PlaceholderStore& store, std::string_view bytes) {
  SeedReport report;
  const ProviderFolders& folders = store.folders();
  const auto unsent = [&](const ItemIdentity& item) { return copy_waits(folders, item); };
  PlaceholderStore::Seeding seeding(store);
  seeding.set_progress(queue_progress_of_manifest(bytes));
  size_t start = 0;
  // A last line without a newline is still read: `end` becomes the text's size and `start` one
  // more than that, which is why the test for a fully read manifest uses >=. Blank lines and lines
  // with too few fields do not use up the cap.
  while (start < bytes.size() && report.seen < kManifestMaxLines) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // By position the fields are two ids, path, size, name, folder mark and ETag. The last two may
    // be absent, which means a file without an ETag.
    const std::vector<std::string_view> f = split_fields(line);
    if (f.size() < 5) continue;
    ++report.seen;
    const bool is_folder = f.size() > 5 && f[5] == "1";
    const std::optional<std::string> path = store_path_of(f[2]);
    if (!is_id(f[0]) || !is_id(f[1]) || !path || path->empty()) {
      ++report.skipped;
      continue;
    }
    ItemIdentity identity{std::string(f[0]), std::string(f[1]), std::string(f[4])};
    if (is_folder) {
      // A folder or file the pass does not accept is counted neither as seeded nor as skipped, so
      // those two may add up to less than `seen`.
      if (seeding.folder(*path, identity)) ++report.seeded;
      continue;
    }
    if (!is_placeholder_name(f[4])) {
      ++report.skipped;
      continue;
    }
    // The file's folder comes from the path, its name from the name field.
    const size_t sep = f[2].find_last_of("\\/");
    // For the path "Drive\hello.txt" the parent is "Drive". A path without a separator gets an
    // empty parent and is refused below.
    const std::optional<std::string> parent =
        sep == std::string_view::npos ? std::optional<std::string>("") : store_path_of(f[2].substr(0, sep));
    // Slashes plus one is the number of folders, and plus two adds the file: "a/b" has one slash
    // and puts its file at depth 3. The earlier depth check does not cover this, since a path of
    // 64 components with a trailing separator passes it, yet its file would stand at depth 65.
    if (!parent || parent->empty() || std::count(parent->begin(), parent->end(), '/') + 2 > kPathMaxDepth) {
      // A file must stand inside a drive's folder.
      ++report.skipped;
      continue;
    }
    PlaceholderStore::SeedFile file{*parent, std::string(f[4]), size_of(f[3]), identity, std::nullopt};
    // An ETag that is too long is left out, and the file is seeded without one.
    if (f.size() > 6 && !f[6].empty() && f[6].size() <= kIdMaxBytes) file.etag = std::string(f[6]);
    if (seeding.file(file, unsent)) ++report.seeded;
  }
  // Only a manifest seen to its end, under the cap (kelvon cuts its own there), tells
  // which items are gone.
  if (start >= bytes.size() && report.seen < kManifestMaxLines) report.dropped = seeding.drop_unlisted(unsent);
  if (!seeding.commit()) {
    // Nothing of the pass holds (the store's log says why): the next seeding tries again.
    report.seeded = 0;
    report.dropped = 0;
  }
  return report;
}

IoResult<SeedReport> seed_from_manifest(PlaceholderStore& store) {
  auto bytes = read_file_capped_at(store.folders().manifest, kManifestMaxBytes);
  if (!bytes.ok()) return failure(bytes.error());
  return seed_from_manifest_text(store, *bytes);
}

SeedReport seed_from_cache(PlaceholderStore& store) {
  SeedReport report;
  const ProviderFolders& folders = store.folders();
  std::vector<std::array<std::string, 3>> found;
  const auto names_in = [](const std::filesystem::path& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // Besides "." and "..", this leaves out the ".<name>.meta" records, which would otherwise be
      // shown as files.
      if (name.empty() || name.front() == '.') continue;
      names.push_back(name);
    }
    ::closedir(d);
    // readdir gives no fixed order; sorting makes the file cap pick the same files from an
    // unchanged cache.
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const std::string& domain : names_in(folders.cache)) {
    for (const std::string& item : names_in(folders.cache / domain)) {
      for (const std::string& name : names_in(folders.cache / domain / item)) {
        // Only the innermost loop ends here; the outer ones go on listing, but nothing more is
        // collected.
        if (found.size() >= kCacheSeedMaxFiles) break;
        struct stat st {};
        const auto file = folders.cache / domain / item / name;
        // lstat does not follow links, so a symbolic link is not a regular file here and is passed
        // over.
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (static_cast<uint64_t>(st.st_size) > kCacheSeedMaxBytes) continue;
        if (!is_placeholder_name(domain) || !is_placeholder_name(item) || !is_placeholder_name(name)) continue;
        found.push_back({domain, item, name});
      }
    }
  }
  for (const auto& [domain, item, name] : found) {
    ++report.seen;
    const std::string parent = domain + "/" + item;
    // A path already in the store counts as seeded and is left alone, so the cached bytes do not
    // replace what its row holds.
    if (store.find(parent + "/" + name)) {
      ++report.seeded;
      continue;
    }
    // Bytes not yet recorded synced (kelvon syncs them just after; before a restart
    // they may be cut short) wait for a later seeding.
    const auto record = cloud_cache_record_read(folders.cache / domain / item / ("." + name + ".meta"));
    if (record && record->unsynced_boot) continue;
    {
      // The inner block ends this Seeding before the store is used directly again below.
      PlaceholderStore::Seeding seeding(store);
      if (!seeding.folder(parent, std::nullopt) || !seeding.commit()) continue;
    }
    // The row comes first because the content's path is made from its id. It starts with size 0
    // and is marked hydrated only once the bytes are stored; if the copy fails the row is removed,
    // so no placeholder is left without its content.
    auto id = store.insert_local(parent, name, false, 0);
    if (!id.ok()) continue;
    auto stored = store_content_from(folders.cache / domain / item / name, store.content_path(*id), {});
    if (!stored.ok()) {
      store.remove(*id);
      continue;
    }
    store.set_hydrated(*id, *stored, std::nullopt);
    ++report.seeded;
  }
  return report;
}

}  // namespace kelvo::cloud_files_provider
