/*
 * Fetches a version's content to a file or into memory and checks it against an expected SHA-256
 * when the caller gives one. The free functions find the installed client in the services and
 * compare hashes; the default methods build the hashed, in-memory and prefix forms on
 * download_version, so a client must supply only that one. The file path gets its hash from
 * download_version_hashed, while the in-memory path hashes the bytes it received.
 */
#include "history/hooks/cloud_version_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "os/folders/private_temp_file.h"

namespace kelvo::history {

namespace {

// The SHA-256 of the file at `path` as lower-case hex, read in pieces; none when it
// cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a link
  // gives no hash.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  Sha256 hasher;
  // One buffer of 1 MiB serves every read, so memory use does not grow with the file.
  std::string block(size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(fd.get(), block.data(), block.size());
    // A signal may interrupt a read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hasher.update(std::string_view(block.data(), static_cast<size_t>(got)));
  }
  return hasher.final_hex();
}

// Brings a caller's hash to the form final_hex gives: " AB12 " becomes "ab12", and a blank text
// becomes empty, which callers take as no hash known. The cast to unsigned char is needed because
// tolower is undefined for negative values.
std::string lower_trimmed(std::string_view text) {
  std::string out(trim_unicode_whitespace(text));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Status cloud_history_download_version(const AppState& state, std::string_view cloud_version_id,
                                      const std::filesystem::path& destination, std::string_view expected_sha256) {
  CloudVersionDownloads* downloads = state.services ? state.services->find<CloudVersionDownloads>() : nullptr;
  if (downloads == nullptr) return failure("cloud_history_unavailable");
  const std::string expected = lower_trimmed(expected_sha256);
  // With nothing to compare, the plain download avoids the hashing pass.
  if (expected.empty()) return downloads->download_version(state, cloud_version_id, destination);
  // A version's bytes are its bytes only when they have its hash, wherever they came from.
  auto downloaded = downloads->download_version_hashed(state, cloud_version_id, destination);
  if (!downloaded.ok()) return std::move(downloaded).take_failure();
  if (*downloaded != expected) {
    // A failed removal is not reported: the caller gets the mismatch either way.
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    return failure("download_hash_mismatch");
  }
  return {};
}

Result<std::string> CloudVersionDownloads::download_version_hashed(const AppState& state,
                                                                   std::string_view cloud_version_id,
                                                                   const std::filesystem::path& destination) {
  Status downloaded = download_version(state, cloud_version_id, destination);
  if (!downloaded.ok()) return std::move(downloaded).take_failure();
  auto hash = file_sha256(destination);
  // The caller that compares does so only with a non-empty hash, so this ends there as
  // "download_hash_mismatch" and the destination is removed.
  if (!hash) return std::string();  // unreadable: no hash, so never the expected one
  return std::move(hash).value();
}

Result<std::string> CloudVersionDownloads::download_version_bytes(const AppState& state,
                                                                  std::string_view cloud_version_id, uint64_t cap) {
  auto temp = desktop::PrivateTempFile::create("kelvo-cloud-read");
  if (!temp.ok()) return failure(io_error_code(temp.error()));
  // The whole version goes to disk before its size is compared with `cap`: the cap bounds the
  // memory used, not the transfer.
  Status downloaded = download_version(state, cloud_version_id, temp->path());
  if (!downloaded.ok()) return std::move(downloaded).take_failure();
  auto bytes = read_file_capped_at(temp->path(), cap);
  if (!bytes.ok()) {
    // Only the size failure is renamed, to the text callers of a preview expect; other read
    // failures keep their I/O code.
    if (bytes.error().message == "file_too_large") return failure("preview_too_large");
    return failure(io_error_code(bytes.error()));
  }
  return std::move(bytes).value();
}

Result<std::string> CloudVersionDownloads::download_version_prefix(const AppState& state,
                                                                   std::string_view cloud_version_id,
                                                                   uint64_t length) {
  // Even a short prefix needs the whole version to fit in kReadFileCap; a larger one fails as
  // "preview_too_large".
  auto bytes = download_version_bytes(state, cloud_version_id, kReadFileCap);
  if (!bytes.ok()) return bytes;
  // Asked for 16 bytes, a version of 10 gives its 10 and one of 40 is cut to 16.
  if (bytes->size() > length) bytes->resize(length);
  return bytes;
}

Result<std::string> cloud_history_download_version_bytes(const AppState& state, std::string_view cloud_version_id,
                                                         uint64_t cap, std::string_view expected_sha256) {
  CloudVersionDownloads* downloads = state.services ? state.services->find<CloudVersionDownloads>() : nullptr;
  if (downloads == nullptr) return failure("cloud_history_unavailable");
  auto bytes = downloads->download_version_bytes(state, cloud_version_id, cap);
  if (!bytes.ok()) return bytes;
  const std::string expected = lower_trimmed(expected_sha256);
  // Hashed over the complete content, which is why the prefix form takes no expected hash: a part
  // of the bytes could not match it.
  if (!expected.empty() && sha256_hex(*bytes) != expected) return failure("download_hash_mismatch");
  return bytes;
}

Result<std::string> cloud_history_download_version_prefix(const AppState& state, std::string_view cloud_version_id,
                                                          uint64_t length) {
  CloudVersionDownloads* downloads = state.services ? state.services->find<CloudVersionDownloads>() : nullptr;
  if (downloads == nullptr) return failure("cloud_history_unavailable");
  return downloads->download_version_prefix(state, cloud_version_id, length);
}

// A client that does not override this gives the same error as having no client, so callers need
// handle only one case.
Result<uint64_t> CloudVersionDownloads::version_length(const AppState&, std::string_view) {
  return failure("cloud_history_unavailable");
}

Result<uint64_t> cloud_history_download_info(const AppState& state, std::string_view cloud_version_id) {
  CloudVersionDownloads* downloads = state.services ? state.services->find<CloudVersionDownloads>() : nullptr;
  if (downloads == nullptr) return failure("cloud_history_unavailable");
  return downloads->version_length(state, cloud_version_id);
}

}  // namespace kelvo::history
