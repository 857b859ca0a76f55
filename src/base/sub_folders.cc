/*
 * Lists the folders directly inside a folder through one shared walk, which hands each path to a
 * callback; one listing stores full paths, the other packs names into a single string. On failure
 * the partial list is dropped and the error returned.
 */
#include "base/sub_folders.h"

#include <system_error>

namespace kelvo {

namespace {

// Calls `take` with each folder directly in `folder`; the first failure ends it.
template <typename Take>
IoStatus visit_sub_folders(const std::filesystem::path& folder, Take take) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(IoError::from_errno(ec.value()));
    // symlink_status does not follow links, so a link to a folder is not taken for a folder.
    const std::filesystem::file_status status = it->symlink_status(ec);
    if (ec) return failure(IoError::from_errno(ec.value()));
    if (std::filesystem::is_directory(status)) take(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check and the error is caught only here.
  if (ec) return failure(IoError::from_errno(ec.value()));
  return {};
}

}  // namespace

IoResult<std::vector<std::filesystem::path>> list_sub_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  IoStatus listed = visit_sub_folders(folder, [&](const std::filesystem::path& path) { out.push_back(path); });
  if (!listed.ok()) return std::move(listed).take_failure();
  return out;
}

std::string_view SubFolderNames::operator[](size_t i) const {
  // A name ends where the next begins, or at the end of text_: "ab" and "cde" have starts 0 and 2,
  // so index 1 covers 2 to 5. i must be below size(), and a later add may invalidate the view.
  const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
  return std::string_view(text_).substr(starts_[i], end - starts_[i]);
}

void SubFolderNames::add(std::string_view name) {
  starts_.push_back(text_.size());
  text_.append(name);
}

IoResult<SubFolderNames> list_sub_folder_names(const std::filesystem::path& folder) {
  SubFolderNames out;
  IoStatus listed = visit_sub_folders(folder, [&](const std::filesystem::path& path) {
    const std::string_view full = path.native();
    out.add(full.substr(full.rfind('/') + 1));  // the entry's name, after the folder's path
  });
  if (!listed.ok()) return std::move(listed).take_failure();
  return out;
}

}  // namespace kelvo
