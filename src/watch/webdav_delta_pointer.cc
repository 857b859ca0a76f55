/*
 * Tells delta pointers apart from ordinary files and supplies the rebuild that turns one back into
 * its file. read_delta_pointer gives back the document's text unchanged, and that text is what the
 * installed WebdavDeltaRebuild takes as `pointer`. The rebuild first resolves the drive's server
 * target and writes to `out_fd` only after that succeeded.
 */
#include "watch/webdav_delta_pointer.h"

#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "webdav/delta/delta_file_rebuild.h"
#include "webdav/delta/webdav_target.h"

namespace kelvo::watch {

std::optional<std::string> read_delta_pointer(int fd, uint64_t size) {
  if (size == 0 || size > kDeltaPointerMaxBytes) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    // A read may return fewer bytes than asked, so each round goes on at offset `got`. An end of
    // file before `size` bytes gives none, not a shortened document.
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  // Cheap refusal first: most small files are no JSON at all.
  if (bytes.find(kDeltaPointerKind) == std::string::npos) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  // With exceptions turned off a parse failure yields a discarded value, which is no object and so
  // ends here.
  if (!doc.is_object()) return std::nullopt;
  const auto kind = doc.find("kind");
  // The text search above also matches the kind inside any other value, so the member itself
  // decides.
  if (kind == doc.end() || !kind->is_string() || kind->get<std::string>() != kDeltaPointerKind) return std::nullopt;
  return bytes;
}

namespace {

class ServerDeltaRebuild final : public WebdavDeltaRebuild {
 public:
  IoStatus rebuild(const Drive& drive, const webdav::WebdavCredentials& credentials, std::string_view remote_path,
                   std::string_view pointer, int out_fd) const override {
    (void)remote_path;  // the pointer names the file's manifest; its place on the server plays no part
    auto target = webdav::webdav_target_for_drive(drive, credentials.password);
    if (!target.ok()) return std::move(target).take_failure();
    return webdav::rebuild_delta_file(*target, pointer, out_fd);
  }
};

}  // namespace

void install_webdav_delta_rebuild(Services& services) {
  services.provide<WebdavDeltaRebuild>(std::make_shared<ServerDeltaRebuild>());
}

}  // namespace kelvo::watch
