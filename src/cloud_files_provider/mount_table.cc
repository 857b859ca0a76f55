#include "cloud_files_provider/mount_table.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "os/process/quiet_program.h"
#include "os/volumes/mount_point_watch.h"

namespace kelvo::cloud_files_provider {

namespace {

// fusermount3 of the fuse3 package, found in the usual places (no PATH search).
int run_fusermount(const std::filesystem::path& path, bool lazy) {
  std::filesystem::path program;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/fusermount3").c_str(), X_OK) == 0) {
      program = std::string(dir) + "/fusermount3";
      break;
    }
  }
  if (program.empty()) return EPERM;
  std::vector<std::string> args{"-u", "-q"};
  if (lazy) args.push_back("-z");
  args.push_back(path.string());
  auto status = run_program_quietly(program, args);
  if (status.ok() && *status == 0) return 0;
  // fusermount3 says only that it failed; a mount still there is one in use.
  return mount_type_at(path) ? EBUSY : 0;
}

}  // namespace

std::optional<std::string> mount_type_at(const std::filesystem::path& path) {
  auto entry = mount_at_point(path);
  if (!entry) return std::nullopt;
  return entry->fstype;
}

int unmount_at(const std::filesystem::path& path, bool lazy) {
  if (::umount2(path.c_str(), lazy ? MNT_DETACH : 0) == 0) return 0;
  const int err = errno;
  if (err == EPERM) return run_fusermount(path, lazy);
  return err;
}

}  // namespace kelvo::cloud_files_provider
