#include "history/chunks/chunk_address.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "base/beneath_open.h"
#include "base/relative_path.h"
#include "history/documents/document_paths.h"

namespace kelvo::history {

namespace fs = std::filesystem;

IoError chunk_store_error(IoErrorKind kind, std::string_view code) {
  return IoError::with_message(kind, std::string(code));
}

bool is_valid_chunk_hash(std::string_view text) {
  if (text.size() != kChunkHashHexChars) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

IoResult<std::string> chunk_object_path(std::string_view chunk_dir_rel, std::string_view hash) {
  if (!is_valid_chunk_hash(hash)) return failure(chunk_store_error(IoErrorKind::invalid_input, "chunk_hash_invalid"));
  std::string out(chunk_dir_rel);
  out += '/';
  out.append(hash.substr(0, 2));
  out += '/';
  out.append(hash);
  return out;
}

std::string local_chunk_dir_rel(std::string_view drive_segment, std::string_view file_segment) {
  std::string out = "History/local/";
  out.append(drive_segment);
  out += '/';
  out.append(file_segment);
  out += "/chunks";
  return out;
}

std::string local_chunk_dir_rel_for_file(std::string_view drive_id, std::string_view file_name) {
  return local_chunk_dir_rel(drive_path_segment(drive_id), sanitize_file_path_segment(file_name));
}

IoResult<fs::path> resolve_chunk_path(const fs::path& root, std::string_view chunk_dir_rel, std::string_view hash) {
  if (!relative_path_is_safe(chunk_dir_rel)) {
    return failure(chunk_store_error(IoErrorKind::invalid_input, "invalid_path"));
  }
  auto rel = chunk_object_path(chunk_dir_rel, hash);
  if (!rel.ok()) return std::move(rel).take_failure();
  return history_rel_to_abs(root, *rel);
}

namespace {

// The plain case, proved without resolving anything: `path`'s folder is written as
// `root` followed by plain names (no ".", "..", or empty name), and those folders open
// beneath the root with no link on the way. Resolving both would then give the root's
// canonical path followed by the same names. False proves nothing: a link within the
// root, or any other spelling, is judged by resolving them.
bool plainly_inside(const fs::path& root, const fs::path& path) {
  std::string_view root_text = root.native();
  while (root_text.size() > 1 && root_text.back() == '/') root_text.remove_suffix(1);
  const std::string_view text = path.native();
  const std::string_view folder = text.substr(0, text.rfind('/') + 1);
  if (root_text.empty() || !folder.starts_with(root_text)) return false;
  std::string_view rest = folder.substr(root_text.size());
  if (root_text != "/") {
    if (!rest.starts_with('/')) return false;
    rest.remove_prefix(1);
  }
  if (!rest.empty()) rest.remove_suffix(1);  // the slash before the final name
  for (size_t at = 0; !rest.empty() && at <= rest.size();) {
    const size_t end = std::min(rest.find('/', at), rest.size());
    const std::string_view name = rest.substr(at, end - at);
    if (name.empty() || name == "." || name == "..") return false;
    at = end + 1;
  }
  const UniqueFd root_fd(::open(std::string(root_text).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return false;
  if (rest.empty()) return true;
  return open_beneath(root_fd.get(), rest, O_PATH | O_DIRECTORY).ok();
}

}  // namespace

IoStatus check_path_inside_root(const fs::path& root, const fs::path& path) {
  const fs::path final_name = path.filename();
  if (!final_name.empty() && final_name != "." && final_name != ".." && plainly_inside(root, path)) return {};
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  // The folders are resolved; the final name is kept as it is, so a link there is
  // judged as the link, never as its target.
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return failure(chunk_store_error(IoErrorKind::invalid_input, "invalid_path"));
  }
  const fs::path full = parent / name;
  auto r = canonical_root.begin();
  auto p = full.begin();
  for (; r != canonical_root.end(); ++r, ++p) {
    if (p == full.end() || *p != *r) return failure(chunk_store_error(IoErrorKind::invalid_input, "invalid_path"));
  }
  if (p == full.end()) return failure(chunk_store_error(IoErrorKind::invalid_input, "invalid_path"));
  return {};
}

}  // namespace kelvo::history
