#include "history/documents/document_load.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/unzeroed_read.h"
#include "core/data_files.h"
#include "core/data_paths.h"
#include "core/json_file.h"
#include "base/malloc_reuse.h"
#include "base/move_aside.h"
#include "base/record_kit/load_limits.h"
#include "base/utf8.h"
#include "history/documents/document_journal.h"
#include "history/documents/version_id_table.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_key.h"

namespace kelvo::history {
namespace {

constexpr size_t kDriveIdBytes = 8192;
constexpr size_t kFileNameBytes = 262144;

// What a history document's path gives when it holds a folder, a link or any other
// thing that is not a regular file.
IoError not_a_document() { return IoError::with_message(IoErrorKind::invalid_input, "invalid_json"); }

IoError too_large() {
  return IoError::with_message(IoErrorKind::invalid_data, "local_history_json_too_large");
}

// The size guard: a regular file over the limit is moved aside before any byte of it
// is read. True when the load must fail with too_large().
bool set_aside_when_oversized(const std::filesystem::path& path, std::string_view rel) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size <= kLocalHistoryReadMaxBytes) return false;
  auto backup = move_aside(path, "oversized");
  std::cerr << "history.json too large (" << size << " bytes) at " << log_path_label(rel);
  if (backup.ok()) {
    std::cerr << ", moved aside (backup=" << backup->filename().string() << ")" << std::endl;
  } else {
    std::cerr << ", could not be moved aside: " << backup.error().message << std::endl;
  }
  return true;
}

// True when a document of this folder was moved aside for its size: until someone
// deals with it, the folder has no readable history and no fresh one may begin there.
bool has_oversized_backup(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path(), ec);
  if (ec) return false;
  const std::string prefix = path.filename().string() + ".oversized.";
  for (const auto& entry : it) {
    if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

IoResult<LocalHistory> load_rel(const std::filesystem::path& data_root, std::string_view rel, std::string* text);

}  // namespace

bool local_history_same_document_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

namespace {

// The document at `rel` when it names the file. At the file's current path (`current`)
// no other file's document lies unless the two names reach one folder on disk (a link,
// a file system that folds case): one naming another file or drive whose own current
// path is not this very document is damaged ("local_history_names_other_file"), never
// taken for a file without history. The older paths can be shared, so there, and for
// a folder reached by both names, it counts as absent.
IoResult<LocalHistory> load_for(const std::filesystem::path& data_root, std::string_view rel,
                                std::string_view drive_id, std::string_view file_name, std::string* text,
                                bool current) {
  auto doc = load_rel(data_root, rel, text);
  if (!doc.ok() || local_history_names_file(*doc, drive_id, file_name)) return doc;
  if (text != nullptr) text->clear();
  auto here = resolve_data_path(data_root, rel);
  auto named = resolve_data_path(data_root, local_history_rel_path(doc->drive_id, doc->file_name));
  if (current && here.ok() && named.ok() && !local_history_same_document_file(*here, *named)) {
    std::cerr << "history.json at " << log_path_label(rel) << " names another file or drive; treated as damaged"
              << std::endl;
    return failure(IoError::with_message(IoErrorKind::invalid_data, std::string(kLocalHistoryNamesOtherFile)));
  }
  std::cerr << "history.json at " << log_path_label(rel)
            << " belongs to another file; treated as absent" << std::endl;
  return failure(IoError::from_kind(IoErrorKind::not_found));
}

// An upper bound of the versions a document's text holds, for the reserve: every
// version names its required "timestampMs" once, so the count of that key's text is
// at least the count of versions (other text may hold it too; the bound is capped).
// Sixteen places at a time are first matched on two of the key's letters, "t" and
// "M", which few other places pair at that distance (a plain search for the whole key
// stops at nearly every line, which ends with a quotation mark).
size_t versions_in_text(std::string_view text) {
  constexpr std::string_view kKey = "\"timestampMs\"";
  constexpr size_t kFirst = 1;   // 't'
  constexpr size_t kSecond = 10; // 'M'
  // One past the loader's bound: a count above the bound tells a text that may hold
  // more versions than the loader keeps.
  constexpr size_t kMaxReserve = kLocalHistoryMaxLoadedVersions + 1;
  size_t count = 0;
  const char* const data = text.data();
  const size_t size = text.size();
  if (size < kKey.size()) return 0;
  const size_t last = size - kKey.size();  // the last place the key can start at
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(kKey[kFirst]);
  const __m128i second = _mm_set1_epi8(kKey[kSecond]);
  while (at + 16 <= last + 1 && count < kMaxReserve) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + kFirst));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + kSecond));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    while (mask != 0) {
      const size_t place = at + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(data + place, kKey.data(), kKey.size()) == 0) ++count;
      mask &= mask - 1;
    }
    at += 16;
  }
#endif
  for (; at <= last && count < kMaxReserve; ++at) {
    if (data[at + kFirst] == kKey[kFirst] && std::memcmp(data + at, kKey.data(), kKey.size()) == 0) ++count;
  }
  return std::min(count, kMaxReserve);
}

// The clamped document of `text`, its versions read into storage reserved once: a
// growing vector of records this large would write each page of memory several times.
thread_local uint64_t parses_on_this_thread = 0;

// With `base_ids_unique`, whether no two versions of the base (before the journal's
// entries) share an id goes there.
Result<LocalHistory, std::string> clamped_document(std::string_view text, bool clamp_whole = true,
                                                   bool* base_ids_unique = nullptr) {
  ++parses_on_this_thread;
  (void)note_reuse_work(text.size());
  LocalHistory doc{};
  const size_t expected_versions = versions_in_text(text);
  doc.versions.reserve(std::min(expected_versions, kLocalHistoryMaxLoadedVersions));
  populate_for_writing(doc.versions.data(), doc.versions.capacity() * sizeof(LocalHistoryVersion));
  // The versions' strings and lists take some 60 % as many bytes as their text: a
  // few pages more are made present than they fill, rather than fewer.
  populate_heap_for(text.size() / 4 * 3);
  const HistoryTextParts parts = history_text_parts(text);
  // Without journal entries (or with the separator alone, unless the whole is not to be
  // clamped: entries may follow that a cut made before them would change).
  const bool clamped_here = clamp_whole || parts.base.size() == text.size();
  // A text that may hold more versions than the loader keeps is read whole first: the
  // clamp then notes what the versions it leaves out name.
  if (parts.journal.empty() && clamped_here && expected_versions <= kLocalHistoryMaxLoadedVersions) {
    // Each version is clamped as soon as it is read, while it is still in the cache:
    // the same document as the clamp after the read gives.
    // Told before the bound is applied: a list that only fills it left nothing out.
    bool past_bound = false;
    auto read = kit::read_json_text_into_limited(parts.base, doc, [&](const LocalHistory& as_read) {
      past_bound = as_read.versions.size() > kLocalHistoryMaxLoadedVersions;
    });
    if (!read.ok()) return std::move(read).take_failure();
    // A list that only fills the bound left nothing out. One that went past it (its
    // versions' keys were fewer than its versions) is read again whole below, so that the
    // clamp notes what the versions it leaves out name.
    if (!past_bound) return doc;
    doc = LocalHistory{};
  }
  auto read = kit::read_json_text_into(parts.base, doc);
  if (!read.ok()) return std::move(read).take_failure();
  if (parts.journal.empty() && clamped_here) {
    local_history_clamp(doc);
    return doc;
  }
  if (base_ids_unique != nullptr) {
    VersionIdTable ids(doc.versions);
    *base_ids_unique = true;
    for (size_t i = 0; i < doc.versions.size() && *base_ids_unique; ++i) *base_ids_unique = ids.add(i) == i;
  }
  // The saves since the base was written whole (document_journal.h), then the clamp
  // of the whole.
  (void)history_journal_apply(parts.journal, doc);
  if (clamp_whole) local_history_clamp(doc);
  return doc;
}

// The clamped document at `rel`, its text moved into `text` (when given) once it parsed.
IoResult<LocalHistory> load_rel(const std::filesystem::path& data_root, std::string_view rel, std::string* text) {
  auto path = resolve_data_path(data_root, rel);
  if (!path.ok()) return std::move(path).take_failure();
  if (set_aside_when_oversized(*path, rel)) return failure(too_large());
  // The journal is held before the base is read (document_journal.h).
  const UniqueFd journal = history_journal_open(*path);
  // The cap also holds for a file that grew since it was examined, or one reached
  // through a link.
  const auto read_failure = [&](const IoError& error) -> IoError {
    if (error.message == "file_too_large") return too_large();
    if (local_history_is_absent(error) && has_oversized_backup(*path)) return too_large();
    return error;
  };
  if (text == nullptr) {
    // Parsed where it was read, its memory never zeroed first: a large document's pages
    // are then written once, by the read. The saves its journal holds since (rarely
    // any) are joined in a copy.
    auto bytes = read_file_capped_unzeroed_at(*path, kLocalHistoryReadMaxBytes);
    if (!bytes.ok()) return failure(read_failure(bytes.error()));
    std::string since = history_journal_text_from(journal, bytes->view());
    std::string joined;
    if (!since.empty()) joined.append(bytes->view()).append(since);
    auto doc = clamped_document(since.empty() ? bytes->view() : std::string_view(joined));
    if (!doc.ok()) return failure(json_parse_failure(rel, doc.error()));
    return std::move(doc).value();
  }
  auto bytes = read_file_capped(data_root, rel, kLocalHistoryReadMaxBytes);
  if (!bytes.ok()) return failure(read_failure(bytes.error()));
  bytes->append(history_journal_text_from(journal, *bytes));
  auto doc = clamped_document(*bytes);
  if (!doc.ok()) return failure(json_parse_failure(rel, doc.error()));
  *text = std::move(bytes).value();
  return std::move(doc).value();
}

}  // namespace

uint64_t local_history_parses_on_this_thread() { return parses_on_this_thread; }

bool local_history_is_absent(const IoError& error) { return error.kind == IoErrorKind::not_found; }

IoResult<LocalHistory> local_history_load_rel(const std::filesystem::path& data_root,
                                              std::string_view rel) {
  return load_rel(data_root, rel, nullptr);
}

bool local_history_surely_absent(const std::filesystem::path& data_root, std::string_view drive_id,
                                 std::string_view file_name) {
  const std::string paths[] = {local_history_rel_path(drive_id, file_name),
                               local_history_unsuffixed_rel_path(drive_id, file_name),
                               local_history_legacy_rel_path(drive_id, file_name)};
  for (size_t n = 0; n < std::size(paths); ++n) {
    if (std::find(paths, paths + n, paths[n]) != paths + n) continue;  // looked at already
    auto path = resolve_data_path(data_root, paths[n]);
    if (!path.ok()) return false;
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0) return false;
    if (errno != ENOENT && errno != ENOTDIR) return false;
  }
  return true;
}

IoResult<LocalHistory> local_history_load(const std::filesystem::path& data_root, std::string_view drive_id,
                                          std::string_view file_name, std::filesystem::path& loaded_from,
                                          std::string* text) {
  const auto loaded_at = [&](std::string_view rel) {
    if (auto path = resolve_data_path(data_root, rel); path.ok()) loaded_from = std::move(path).value();
  };
  const std::string current = local_history_rel_path(drive_id, file_name);
  auto doc = load_for(data_root, current, drive_id, file_name, text, true);
  if (doc.ok()) loaded_at(current);
  if (doc.ok() || !local_history_is_absent(doc.error())) return doc;
  // Earlier builds named folders differently; those names can be shared by several
  // files, so only a document that names this file is taken, and an unreadable one is
  // passed over (it may be another file's).
  std::vector<std::string> tried{current};
  for (std::string rel : {local_history_unsuffixed_rel_path(drive_id, file_name),
                          local_history_legacy_rel_path(drive_id, file_name)}) {
    if (std::find(tried.begin(), tried.end(), rel) != tried.end()) continue;
    auto fallback = load_for(data_root, rel, drive_id, file_name, text, false);
    if (fallback.ok()) {
      loaded_at(rel);
      return fallback;
    }
    tried.push_back(std::move(rel));
  }
  return doc;
}

IoResult<LocalHistory> local_history_load(const std::filesystem::path& data_root, std::string_view drive_id,
                                          std::string_view file_name, std::filesystem::path& loaded_from) {
  return local_history_load(data_root, drive_id, file_name, loaded_from, nullptr);
}

IoResult<LocalHistory> local_history_load(const std::filesystem::path& data_root,
                                          std::string_view drive_id, std::string_view file_name) {
  std::filesystem::path unused;
  return local_history_load(data_root, drive_id, file_name, unused, nullptr);
}

IoResult<std::string> local_history_read_abs_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return failure(not_a_document());
  const UniqueFd journal = history_journal_open(path);  // held before the base is read
  auto bytes = read_file_capped_at(path, kLocalHistoryReadMaxBytes);
  if (!bytes.ok()) {
    // Replaced by a link or another special file since it was examined.
    if (is_not_a_regular_file(bytes.error())) return failure(not_a_document());
    return std::move(bytes).take_failure();
  }
  bytes->append(history_journal_text_from(journal, *bytes));
  return bytes;
}

bool local_history_abs_text_is(const std::filesystem::path& path, std::string_view text) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) > text.size()) return false;
  const UniqueFd journal = history_journal_open(path);  // held before the base is read
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The base as it comes, up to its end (also past the size examined, as the reader
  // reads a file that grew), each piece against the same bytes of `text`.
  constexpr size_t kPieceBytes = size_t{256} << 10;
  const std::unique_ptr<char[]> piece(new char[kPieceBytes]);
  size_t got = 0;
  while (true) {
    const ssize_t n = ::pread(file.get(), piece.get(), kPieceBytes, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    const auto read = static_cast<size_t>(n);
    if (read > text.size() - got || std::memcmp(piece.get(), text.data() + got, read) != 0) return false;
    got += read;
  }
  if (got > kLocalHistoryReadMaxBytes) return false;
  // What the reader joins to that base from its journal.
  return history_journal_text_from(journal, text.substr(0, got)) == text.substr(got);
}

IoResult<LocalHistory> local_history_parse_abs_text(std::string_view text) {
  auto doc = clamped_document(text);
  if (!doc.ok()) {
    std::cerr << "read_local_history_from_abs_path: " << doc.error() << std::endl;
    return failure(IoError::with_message(IoErrorKind::invalid_data, "invalid_json"));
  }
  return std::move(doc).value();
}

IoResult<LocalHistory> local_history_parse_abs_text_unclamped(std::string_view text, bool* base_ids_unique) {
  if (base_ids_unique != nullptr) *base_ids_unique = false;
  auto doc = clamped_document(text, /*clamp_whole=*/false, base_ids_unique);
  if (!doc.ok()) {
    std::cerr << "read_local_history_from_abs_path: " << doc.error() << std::endl;
    return failure(IoError::with_message(IoErrorKind::invalid_data, "invalid_json"));
  }
  return std::move(doc).value();
}

IoResult<LocalHistory> local_history_read_abs(const std::filesystem::path& path) {
  auto text = local_history_read_abs_text(path);
  if (!text.ok()) return std::move(text).take_failure();
  return local_history_parse_abs_text(*text);
}

bool local_history_names_file(const LocalHistory& doc, std::string_view drive_id,
                              std::string_view file_name) {
  return normalize_file_key(doc.drive_id) == normalize_file_key(truncate_utf8_to(drive_id, kDriveIdBytes)) &&
         normalize_file_key(doc.file_name) ==
             normalize_file_key(truncate_utf8_to(file_name, kFileNameBytes));
}

void local_history_clamp(LocalHistory& doc) {
  const bool at_bound = doc.versions.size() > kLocalHistoryMaxLoadedVersions;
  // The parents the versions the bound leaves out name (the few oldest, as a rule), and
  // those noted by an earlier clamp.
  std::unordered_set<std::string> named;
  if (doc.ids_named_past_bound) named.insert(doc.ids_named_past_bound->begin(), doc.ids_named_past_bound->end());
  for (size_t i = kLocalHistoryMaxLoadedVersions; i < doc.versions.size(); ++i) {
    for (const std::string& entry : doc.versions[i].parent_ids) {
      const std::string_view parent = trim_unicode_whitespace(entry);
      if (!parent.empty()) named.emplace(parent);
    }
  }
  kit::apply_load_limits(doc);
  if (!at_bound) return;
  doc.loaded_at_bound = true;
  std::vector<std::string> held;
  for (const LocalHistoryVersion& v : doc.versions) {
    if (named.empty()) break;
    if (auto found = named.find(v.id); found != named.end()) held.push_back(std::move(named.extract(found).value()));
  }
  std::ranges::sort(held);
  doc.ids_named_past_bound = std::move(held);
}

void local_history_clamp_keeping_versions(LocalHistory& doc) {
  LocalHistoryVersions versions = std::move(doc.versions);
  doc.versions.clear();
  kit::apply_load_limits(doc);
  for (LocalHistoryVersion& v : versions) kit::apply_load_limits(v);
  doc.versions = std::move(versions);
}

IoResult<LocalHistory> local_history_read_abs_whole(const std::filesystem::path& path) {
  auto text = local_history_read_abs_text(path);
  if (!text.ok()) return std::move(text).take_failure();
  ++parses_on_this_thread;
  const HistoryTextParts parts = history_text_parts(*text);
  LocalHistory doc{};
  auto read = kit::read_json_text_into(parts.base, doc);
  if (!read.ok()) {
    std::cerr << "read_local_history_from_abs_path: " << read.error() << std::endl;
    return failure(IoError::with_message(IoErrorKind::invalid_data, "invalid_json"));
  }
  (void)history_journal_apply(parts.journal, doc);
  local_history_clamp_keeping_versions(doc);
  return doc;
}

std::optional<uint64_t> local_history_version_lookup(const std::filesystem::path& data_root,
                                                     std::string_view drive_id,
                                                     std::string_view file_name,
                                                     std::string_view version_id) {
  const std::string_view wanted = trim_unicode_whitespace(version_id);
  if (wanted.empty()) return std::nullopt;
  auto doc = local_history_load(data_root, drive_id, file_name);
  if (!doc.ok()) return std::nullopt;
  for (const auto& v : doc->versions) {
    if (trim_unicode_whitespace(v.id) == wanted) return v.size_bytes;
  }
  return std::nullopt;
}

}  // namespace kelvo::history
