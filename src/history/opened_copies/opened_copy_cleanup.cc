/*
 * Deletes copies of stored versions that were written for opening and are no longer needed. Two
 * entry points, one for the moment before a copy is written and one for start-up, gather the paths
 * to keep, load the record into a single judge and pass both to the removers. Each remover hands
 * remove_matching_files a lambda holding its tests; that shared walk lists the folder, passes over
 * what is not a plain file and deletes what the lambda accepts. At start-up the record is trimmed
 * last, so that the entries of files just deleted go too.
 */
#include "history/opened_copies/opened_copy_cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "base/utf8.h"
#include "history/documents/file_key.h"
#include "history/opened_copies/open_context.h"
#include "history/opened_copies/save_temp_names.h"
#include "os/folders/private_temp_dir.h"

namespace kelvo::history {

namespace {

namespace fs = std::filesystem;

// Must stay equal to kOpenedCopyNamePrefix in opened_copy_names.cc, or the clean-up no longer
// finds the copies written under that name.
constexpr std::string_view kTempCopyPrefix = "KELVON_";

std::vector<std::string> kept_keys_of(const std::vector<std::string>& kept_paths) {
  std::vector<std::string> keys;
  for (const std::string& path : kept_paths) {
    // A path without a key is left out, since an empty key in the list would match every file
    // whose own key is empty.
    std::string key = normalize_file_key(path);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

bool is_kept(const fs::path& path, const std::vector<std::string>& kept_keys) {
  return std::find(kept_keys.begin(), kept_keys.end(), normalize_file_key(path.string())) != kept_keys.end();
}

// Calls `visit(path, stat)` for each regular file (not a link) directly in `folder`
// whose name is valid UTF-8; returns the number of visits that removed their file.
template <class Visit>
size_t remove_matching_files(const fs::path& folder, Visit visit) {
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (!is_valid_utf8(path.filename().string())) continue;
    struct stat st;
    // lstat looks at the entry itself, so a link fails the regular-file test even when its target
    // is a plain file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!visit(path, st)) continue;
    std::error_code remove_ec;
    // fs::remove returns false without an error when the file has already gone, so the count holds
    // only files this call deleted.
    if (fs::remove(path, remove_ec) && !remove_ec) ++removed;
  }
  return removed;
}

// Whether the last write in `st` lies at least `max_age` before `now`.
bool old_enough(const struct stat& st, std::chrono::seconds max_age, std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  // A write time in the future, as after the clock was set back, counts as too new. Otherwise the
  // limit is inclusive: with a max_age of 86400 s, a file written exactly 86400 s ago is old
  // enough and one written 86399 s ago is not.
  if (written > now) return false;
  return now - written >= max_age;
}

// The open context's trimmed openedPath, when the context loads and it is not blank.
std::optional<std::string> context_opened_path(const AppState& state, std::string* file_name = nullptr) {
  auto context = open_context_load(state);
  if (!context.ok()) return std::nullopt;
  const std::string opened(trim_unicode_whitespace(context->opened_path));
  if (opened.empty()) return std::nullopt;
  // Written only when a path is returned; on the earlier returns the caller's string stays as it
  // was.
  if (file_name) *file_name = context->file_name;
  return opened;
}

}  // namespace

size_t open_version_copy_cleanup(const fs::path& folder, const std::vector<std::string>& kept_paths,
                                 std::chrono::seconds max_age, std::chrono::system_clock::time_point now,
                                 const OpenedCopyJudge& judge) {
  const std::vector<std::string> kept = kept_keys_of(kept_paths);
  return remove_matching_files(folder, [&](const fs::path& path, const struct stat& st) {
    if (!path.filename().string().starts_with(kTempCopyPrefix)) return false;
    if (is_kept(path, kept)) return false;
    // Zero switches the age test off altogether, so even a copy dated after `now` can go. The
    // judge comes last because it may have to read and hash the whole file.
    if (max_age.count() != 0 && !old_enough(st, max_age, now)) return false;
    // An unrecorded copy is removed as well: the prefix and the private folder are enough to mark
    // it as the program's own.
    return judge.state_of(path) != OpenedCopyState::changed;
  });
}

size_t remove_stale_kelvo_new_siblings(const fs::path& folder, std::string_view file_name,
                                       const std::vector<std::string>& kept_paths, const OpenedCopyJudge& judge) {
  const std::vector<std::string> kept = kept_keys_of(kept_paths);
  return remove_matching_files(folder, [&](const fs::path& path, const struct stat&) {
    if (!is_save_temp_sibling_of(file_name, path.filename().string())) return false;
    if (is_kept(path, kept)) return false;
    // Stricter than for temporary copies: this folder is the live file's, so an unrecorded file
    // with a matching name may be the user's own and stays.
    return judge.state_of(path) == OpenedCopyState::unchanged;
  });
}

size_t open_version_copy_cleanup_for_open(const AppState& state, std::vector<std::string> kept_paths) {
  if (auto opened = context_opened_path(state)) kept_paths.push_back(*opened);
  const fs::path temp = desktop::private_temp_dir_path();
  std::error_code ec;
  // symlink_status does not follow a link, so a link in the folder's place ends the clean-up here,
  // as does a missing folder, before the record is loaded.
  if (!fs::is_directory(fs::symlink_status(temp, ec)) || ec) return 0;
  const OpenedCopyJudge judge(state, opened_copies_load(state.root));
  return open_version_copy_cleanup(temp, kept_paths, std::chrono::seconds(0), state.services->clock->wall_now(), judge);
}

void open_version_cleanup_thread(const AppState& state) {
  std::vector<std::string> kept;
  if (auto opened = context_opened_path(state)) kept.push_back(*opened);
  const OpenedCopyJudge judge(state, opened_copies_load(state.root));
  // The private folder is a real folder of this user's; a link in its place is not
  // followed.
  const fs::path temp = desktop::private_temp_dir_path();
  std::error_code temp_ec;
  if (fs::is_directory(fs::symlink_status(temp, temp_ec)) && !temp_ec) {
    (void)open_version_copy_cleanup(temp, kept, kOpenedCopyMaxAge, state.services->clock->wall_now(), judge);
  }
  std::string file_name;
  if (auto opened = context_opened_path(state, &file_name)) {
    const fs::path folder = fs::path(*opened).parent_path();
    std::error_code ec;
    // Unlike the check of the private folder, this one follows links, so a live file's folder
    // reached through a link is still cleaned. A bare file name has no parent path and is passed
    // over.
    if (!folder.empty() && fs::is_directory(fs::status(folder, ec)) && !ec) {
      (void)remove_stale_kelvo_new_siblings(folder, file_name, kept, judge);
    }
  }
  (void)opened_copies_forget_missing(state.root);
}

}  // namespace kelvo::history
