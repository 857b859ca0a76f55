/*
 * Builds the provider's list of items: a progress line for the queue, then one tab-separated row
 * for each item of each drive's store. Under one lock it gathers folder names and stores, reads
 * the mark of the manifest in place, works out the new mark, appends the rows and replaces the
 * file if the text changed. The order of stores and rows is fixed by sorting, because that
 * comparison works on the whole text. A failure on the way leaves the old manifest standing.
 */
#include "cloud_files/seed_manifest.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "base/atomic_file.h"
#include "base/file_lock.h"
#include "base/utf8.h"
#include "cloud_files/inbox_merge.h"
#include "cloud_files/queue_files.h"
#include "core/data_locks.h"
#include "drives/drive_registry.h"
#include "os/folders/known_folders.h"
#include "os/folders/queue_progress_mark.h"
#include "webdav/items/item_store.h"

namespace kelvo::cloud_files {

namespace {

std::mutex& manifest_mutex() {
  static std::mutex m;
  return m;
}

bool name_fits(std::string_view name) {
  return is_cloud_files_path_component(name);  // tabs and line feeds are control characters
}

// The item's relative path with backslashes, or none when a segment breaks the rule.
std::optional<std::string> relative_path(const webdav::ItemRecord& r) {
  // An item without a path is placed by its name. "/Docs/a.txt/" is trimmed to "Docs/a.txt" and
  // comes out as "Docs\a.txt"; one refused segment refuses the whole path.
  std::string_view text = r.path ? std::string_view(*r.path) : std::string_view(r.name);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t end = text.find('/', start);
    const std::string_view segment = text.substr(start, end == text.npos ? text.npos : end - start);
    if (!name_fits(segment)) return std::nullopt;
    if (!out.empty()) out.push_back('\\');
    out.append(segment);
    if (end == text.npos) break;
    start = end + 1;
  }
  return out;
}

bool is_change_type(std::string_view type) { return type == "create" || type == "modify" || type == "delete"; }

// The mark the manifest at `manifest` begins with; none when it has none.
std::optional<QueueProgressMark> written_mark(const std::filesystem::path& manifest) {
  std::ifstream in(manifest, std::ios::binary);
  std::string head(64, '\0');
  // A short or missing file sets the stream's fail state, but gcount() still tells how much
  // arrived, so the head shrinks to that, down to empty.
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return queue_progress_of_manifest(head);
}

}  // namespace

QueueProgressMark queue_progress(const std::filesystem::path& data_root,
                                 const std::filesystem::path& cloud_files_root, uint64_t earlier_seen) {
  // Starting from the earlier value keeps `seen` from falling once entries have left the queue.
  // With 7 seen earlier, a change numbered 9 in the inbox and a pending "modify" of sequence 5,
  // the mark is seen 9, first waiting 5.
  QueueProgressMark mark{earlier_seen, std::nullopt};
  const auto waits = [&](uint64_t sequence) {
    mark.first_waiting = std::min(mark.first_waiting.value_or(sequence), sequence);
  };
  // The inbox first: a record merged after its listing is in the list read next.
  std::error_code ec;
  std::filesystem::directory_iterator it(queue_inbox_dir(cloud_files_root), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    const uint64_t number = inbox_file_number(it->path());
    mark.seen = std::max(mark.seen, number);
    // The file name alone tells a download, so the record need not be opened. Downloads raise
    // `seen` but are not waited for.
    if (!name.starts_with("download-")) waits(number);
  }
  auto pending = queue_read_pending(pending_list_path(data_root));
  if (!pending.ok()) {
    // With the list unreadable, any change might still be waiting; 0 is the lowest number and so
    // covers them all.
    waits(0);
    return mark;
  }
  for (const QueueEntry& entry : *pending) {
    if (!entry.sequence) continue;
    mark.seen = std::max(mark.seen, *entry.sequence);
    if (is_change_type(entry.type)) waits(*entry.sequence);
  }
  return mark;
}

std::filesystem::path seed_manifest_path(const std::filesystem::path& cloud_files_root) {
  return cloud_files_root / "CloudFiles" / "seed-manifest.tsv";
}

uint64_t cloud_files_write_seed_manifest(const std::filesystem::path& data_root,
                                         const std::filesystem::path& cloud_files_root) {
  auto lock = ProcessFileLock::acquire(manifest_mutex(), data_lock_file(data_root, "seed-manifest.tsv"));
  if (!lock.ok()) return 0;

  std::map<std::string, std::string> folders;
  std::set<std::string> taken;
  if (auto drives = load_drives(data_root); drives.ok()) {
    folders = drive_folder_names(*drives);
    for (const auto& [id, folder] : folders) taken.insert(folder);
  }

  std::vector<std::string> stores;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_root / "Metadata" / "Items", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (p.extension() != ".json") continue;
    const std::string stem = p.stem().string();
    if (is_valid_utf8(stem) && is_cloud_files_path_component(stem)) stores.push_back(stem);
  }
  // Directory order is arbitrary; unsorted, the same stores could give a different text and a
  // needless rewrite.
  std::sort(stores.begin(), stores.end());

  const std::filesystem::path manifest = seed_manifest_path(cloud_files_root);
  const std::optional<QueueProgressMark> earlier = written_mark(manifest);
  // Taken before the stores are loaded: a change finished in between is at worst still called
  // waiting, never called done while its row is out of date.
  std::string text = queue_progress_line(queue_progress(data_root, cloud_files_root, earlier ? earlier->seen : 0));
  uint64_t lines = 0;
  for (const std::string& domain : stores) {
    if (lines >= kSeedManifestMaxLines) break;
    auto map = webdav::items_store_load_domain(data_root, domain);
    // A store that cannot be read now is not an empty drive: the provider takes what
    // the manifest leaves out as gone, so the manifest stays as it was.
    if (!map.ok()) return 0;
    auto folder = folders.find(domain);
    if (folder == folders.end()) {
      // A store with no registered drive still gets its rows, under a folder named from its
      // domain; `taken` lets that name be kept apart from the drives' folders.
      folder = folders.emplace(domain, unique_drive_folder(drive_folder_name(domain), domain, taken)).first;
    }
    // The pointers refer into `map`, which stays unchanged until this store's rows are written.
    std::vector<const webdav::ItemRecord*> items;
    items.reserve(map->size());
    for (const auto& [key, record] : *map) items.push_back(&record);
    std::sort(items.begin(), items.end(),
              [](const webdav::ItemRecord* a, const webdav::ItemRecord* b) { return a->item_id < b->item_id; });
    for (const webdav::ItemRecord* r : items) {
      if (lines >= kSeedManifestMaxLines) break;
      if (!is_cloud_files_path_component(r->item_id) || !name_fits(r->name)) continue;
      auto rel = relative_path(*r);
      if (!rel) continue;
      const std::string etag = r->etag.value_or("");
      // A tab or line feed in the etag would break the row apart, so the item is left out.
      if (has_control_character(etag)) continue;
      // Domain d1, item i7, folder Work, path "/Docs/a.txt" and 12 bytes give the columns d1, i7,
      // Work\Docs\a.txt, 12, a.txt, 0 and the etag. Folders, and files of unknown size, show size
      // 0.
      text += domain;
      text += '\t';
      text += r->item_id;
      text += '\t';
      text += folder->second;
      text += '\\';
      text += *rel;
      text += '\t';
      text += r->is_dir ? std::string("0") : std::to_string(r->size.value_or(0));
      text += '\t';
      text += r->name;
      text += '\t';
      text += r->is_dir ? '1' : '0';
      text += '\t';
      text += etag;
      text += '\n';
      ++lines;
    }
  }
  // The same list again is not written: no sync, and no reseed in the provider, which
  // rereads the manifest each time it is replaced (a pass after a download mostly).
  if (auto current = read_file_capped_at(manifest, text.size() + 1); current.ok() && *current == text) return lines;
  // Reached when the old file is missing, unreadable, longer or different. The atomic write lets
  // the provider find either the old list or the new one, never part of one.
  if (!write_file_atomic_at(manifest, text).ok()) return 0;
  return lines;
}

}  // namespace kelvo::cloud_files
