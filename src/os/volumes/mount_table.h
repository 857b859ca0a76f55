// The mount table of a process, parsed from the text of /proc/<pid>/mountinfo.
//
// Each line of that text describes one mount, in the order the mounts were made:
//   36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue
//   id parent major:minor root mount-point options [optional fields...] - fstype source super-options
// Paths (root, mount point, source) carry octal escapes for space, tab, newline and
// backslash (`\040`, `\011`, `\012`, `\134`); the entries hold them decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo {

struct MountEntry {
  int mount_id = 0;
  int parent_id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;           // the folder of the file system that is mounted
  std::string mount_point;    // absolute, decoded
  std::string fstype;         // e.g. "ext4", "nfs4", "fuse.sshfs"
  std::string source;         // e.g. "/dev/sdb1", "nas:/export", "none"
  std::string options;        // per-mount options ("rw,relatime")
  std::string super_options;  // per-file-system options
};

class MountTable {
 public:
  MountTable() = default;
  explicit MountTable(std::vector<MountEntry> entries) : entries_(std::move(entries)) {}

  // The entries in mount order.
  const std::vector<MountEntry>& entries() const { return entries_; }

  // The mount that holds `canonical_path` (absolute, normalised, symbolic links already
  // resolved): the entry whose mount point is the longest whole-component prefix of it.
  // Among entries with the same mount point the last one wins, since it hides the others.
  // Nothing when no entry holds the path (a relative path, or a table without "/").
  std::optional<MountEntry> mount_of(std::string_view canonical_path) const;

 private:
  std::vector<MountEntry> entries_;
};

// Parses mountinfo text. Blank lines are skipped; a line with too few fields, a
// non-numeric id or device number, a missing "-" separator or a mount point that is
// not absolute fails the whole text with "invalid_data". A text over 16 MiB or with
// more than 100000 lines fails with "file_too_large".
Result<MountTable> parse_mountinfo(std::string_view text);

// Decodes mountinfo's octal escapes (a backslash and three octal digits stand for that
// byte); any other backslash is kept as it is.
std::string decode_mountinfo_escapes(std::string_view field);

// True when `path` is `mount_point` or lies below it, comparing whole components
// ("/media/usb2" does not lie below "/media/usb"; everything absolute lies below "/").
bool path_lies_within(std::string_view path, std::string_view mount_point);

}  // namespace kelvo
