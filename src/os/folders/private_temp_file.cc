/*
 * Creates a freshly named file in the private temporary folder and deletes it by name when its
 * owner is destroyed.
 */
#include "os/folders/private_temp_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <string>

#include "os/folders/private_temp_dir.h"

namespace kelvo::desktop {

IoResult<PrivateTempFile> PrivateTempFile::create(std::string_view prefix) {
  auto folder = ensure_private_temp_dir();
  if (!folder.ok()) return failure(IoError::with_message(IoErrorKind::other, folder.error()));
  // Kept in a writable string because mkostemp() replaces the six X characters in place;
  // afterwards it holds the real path.
  std::string name = (*folder / (std::string(prefix) + "-XXXXXX")).string();
  // mkostemp opens with O_CREAT | O_EXCL: an existing name, a link included, is never opened.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return failure(IoError::from_errno(errno));
  return PrivateTempFile(UniqueFd(fd), std::filesystem::path(name));
}

PrivateTempFile::~PrivateTempFile() {
  // Runs before the members are destroyed, so the descriptor is still open when the name goes.
  if (!path_.empty() && fd_.valid()) ::unlink(path_.c_str());
}

}  // namespace kelvo::desktop
