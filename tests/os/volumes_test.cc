/*
 * Checks three layers that build on each other: the parser of mountinfo text, the lookup of the
 * mount that holds a path, and the list of mounts offered as workspace roots. Nearly all tests
 * hand a fixed table to a FakeVolumeProbe, so that the results do not depend on the machine
 * running them. The last two use SystemVolumeProbe instead, first on the real system, where just
 * loose facts can be asserted, then on a mountinfo file and a sysfs tree built in a temporary
 * folder. Failures come back as short error codes, and these are compared as exact strings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "os/volumes/fake_volume_probe.h"
#include "os/volumes/mount_table.h"
#include "os/volumes/system_volume_probe.h"
#include "os/volumes/volume_mount.h"
#include "os/volumes/workspace_candidate_roots.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, because opening an ofstream does not create them. The
// stream is a temporary, so the text is flushed and the file closed by the end of the statement,
// before a probe reads it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A small machine: system disk, home on its own partition, a USB stick under /media and
// one mounted elsewhere, a network share, and the usual pseudo file systems.
const char* const kMachine =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "23 28 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw\n"
    "28 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "30 28 8:3 / /home rw,relatime shared:30 - ext4 /dev/sda3 rw\n"
    "40 28 8:17 / /media/usb rw,nosuid,nodev shared:40 - vfat /dev/sdb1 rw,uid=1000\n"
    "41 28 8:33 / /media/usb2 rw,nosuid,nodev shared:41 - exfat /dev/sdc1 rw\n"
    "42 28 0:50 / /mnt/nas rw,relatime shared:42 master:7 - cifs //nas/design rw,vers=3.1.1\n";

TEST(MountTableTest, ParsesFieldsOptionalFieldsAndEscapes) {
  const auto table = parse_mountinfo(
      "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "\n"
      "61 28 8:17 / /media/user/My\\040Disk\\011x rw,nosuid shared:5 propagate_from:2 unbindable "
      "- vfat /dev/sdb1 rw,uid=1000\n"
      "62 28 0:40 /a\\134b /srv/plain rw - tmpfs none\n");
  ASSERT_TRUE(table.ok()) << table.error();
  // Four lines go in and three entries come out: the empty line is skipped and is not an error.
  ASSERT_EQ(table->entries().size(), 3u);

  const MountEntry& a = table->entries()[0];
  EXPECT_EQ(a.mount_id, 36);
  EXPECT_EQ(a.parent_id, 35);
  EXPECT_EQ(a.major, 98u);
  EXPECT_EQ(a.minor, 0u);
  EXPECT_EQ(a.root, "/mnt1");
  EXPECT_EQ(a.mount_point, "/mnt/parent");
  EXPECT_EQ(a.options, "rw,noatime");
  EXPECT_EQ(a.fstype, "ext3");
  EXPECT_EQ(a.source, "/dev/root");
  EXPECT_EQ(a.super_options, "rw,errors=continue");

  const MountEntry& b = table->entries()[1];
  // The doubled backslashes in the source put a literal \040 and \011 into the text. Read as octal
  // these are 32, a space, and 9, a tab. The space has to be escaped because a bare one would end
  // the field.
  EXPECT_EQ(b.mount_point, "/media/user/My Disk\tx");
  EXPECT_EQ(b.options, "rw,nosuid");
  EXPECT_EQ(b.fstype, "vfat");  // the optional fields are skipped up to the "-"
  EXPECT_EQ(b.source, "/dev/sdb1");

  const MountEntry& c = table->entries()[2];
  // The root field is decoded as well as the mount point: \134 is octal for 92, the backslash.
  // This line also has no optional fields, so the "-" directly follows the mount options.
  EXPECT_EQ(c.root, "/a\\b");
  EXPECT_EQ(c.super_options, "");  // a missing last field is tolerated
}

TEST(MountTableTest, MalformedLinesFailTheWholeText) {
  const std::vector<std::string> bad = {
      "36 35 98:0 /mnt1 /mnt/parent rw master:1 ext3 /dev/root rw\n",  // no separator
      "x 35 98:0 / /mnt rw - ext4 /dev/sda1 rw\n",                     // id not a number
      "36 35 98 / /mnt rw - ext4 /dev/sda1 rw\n",                      // no minor number
      "36 35 98:0 / relative rw - ext4 /dev/sda1 rw\n",                // mount point not absolute
      "36 35 98:0 / /mnt rw -\n",                                      // nothing after "-"
  };
  for (const std::string& text : bad) {
    // The bad line comes after seven good ones, so a parser that returned the entries read so far,
    // or skipped the line, would fail here.
    const auto table = parse_mountinfo(std::string(kMachine) + text);
    ASSERT_FALSE(table.ok()) << text;
    EXPECT_EQ(table.error(), "invalid_data") << text;
  }
}

TEST(MountTableTest, DecodesOnlyThreeDigitOctalEscapes) {
  EXPECT_EQ(decode_mountinfo_escapes("a\\040b\\012c\\134"), "a b\nc\\");
  // Two digits and then the end of the text are not an escape, so the backslash and the digits
  // stay as they are.
  EXPECT_EQ(decode_mountinfo_escapes("a\\04"), "a\\04");
  // Neither a letter after the backslash nor a backslash as the last character starts an escape.
  // The second case also requires that the decoder does not read past the end of the text.
  EXPECT_EQ(decode_mountinfo_escapes("a\\x40\\"), "a\\x40\\");
}

TEST(VolumeMountTest, TheLongestWholeComponentPrefixWins) {
  FakeVolumeProbe probe(kMachine);
  // The near misses matter most here. "/media/usb-old" begins with the characters of "/media/usb",
  // and "/homework" with those of "/home", but the next character is not a slash, so both fall
  // back to "/". A plain string prefix test would pick the wrong mount.
  const struct {
    const char* path;
    const char* mount_point;
  } cases[] = {
      {"/media/usb", "/media/usb"},
      {"/media/usb/Work/Projects", "/media/usb"},
      {"/media/usb2/Work", "/media/usb2"},
      {"/media/usb-old/Work", "/"},
      {"/media/usb/../usb2/Work/", "/media/usb2"},  // the canonical form is matched
      {"/home/user/Documents", "/home"},
      {"/homework", "/"},
      {"/mnt/nas/2024", "/mnt/nas"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    const auto mount = volume_mount_of(probe, c.path);
    ASSERT_TRUE(mount.ok()) << c.path << ": " << mount.error();
    EXPECT_EQ(mount->mount_point, c.mount_point) << c.path;
  }
}

TEST(VolumeMountTest, ALaterMountOnTheSamePointHidesTheEarlierOne) {
  // Row 50 has the same mount point as row 40 of the base table, so the length of the match cannot
  // decide between them. The later row has to win, which gives /dev/sdd1 instead of /dev/sdb1.
  FakeVolumeProbe probe(std::string(kMachine) +
                        "50 40 8:49 / /media/usb rw - ext4 /dev/sdd1 rw\n");
  const auto mount = volume_mount_of(probe, "/media/usb/Work");
  ASSERT_TRUE(mount.ok()) << mount.error();
  EXPECT_EQ(mount->source, "/dev/sdd1");
  EXPECT_EQ(mount->mount_id, 50);
}

TEST(VolumeMountTest, FailuresCarryErrorCodes) {
  // An empty path is treated like a relative one: both are refused as bad input, although the
  // table itself is good and has a "/" that would match anything absolute.
  EXPECT_EQ(volume_mount_of(FakeVolumeProbe(kMachine), "relative/path").error(), "invalid_input");
  EXPECT_EQ(volume_mount_of(FakeVolumeProbe(kMachine), "").error(), "invalid_input");
  // A table without "/" holds nothing outside its mounts.
  FakeVolumeProbe no_root("40 28 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n");
  EXPECT_EQ(volume_mount_of(no_root, "/srv/x").error(), "path_not_found");
  FakeVolumeProbe unreadable(kMachine);
  // From here on reading the table fails. The lookup and the root listing must both pass the
  // probe's code on unchanged, not replace it with one of their own.
  unreadable.fail_mountinfo("permission_denied");
  EXPECT_EQ(volume_mount_of(unreadable, "/home").error(), "permission_denied");
  EXPECT_EQ(workspace_candidate_roots(unreadable).error(), "permission_denied");
  // A table that cannot be parsed gives the parser's code, which keeps it apart from
  // path_not_found, the answer of a valid table without a fitting mount.
  EXPECT_EQ(volume_mount_of(FakeVolumeProbe("garbage\n"), "/home").error(), "invalid_data");
}

TEST(VolumeMountTest, TheSystemVolumeHoldsTheHomeFolder) {
  // The third argument is the home folder, and the system volume is the mount holding it. "/root"
  // has no mount of its own and so falls to "/". A home on the network share gives the share, so
  // the kind of file system plays no part.
  EXPECT_EQ(system_volume_mount(FakeVolumeProbe(kMachine, {}, "/home/user"))->mount_point, "/home");
  EXPECT_EQ(system_volume_mount(FakeVolumeProbe(kMachine, {}, "/root"))->mount_point, "/");
  EXPECT_EQ(system_volume_mount(FakeVolumeProbe(kMachine, {}, "/mnt/nas/users/me"))->mount_point,
            "/mnt/nas");
}

TEST(WorkspaceCandidateRootsTest, RemovableAndNetworkMountsInMountOrder) {
  const std::string mountinfo =
      std::string(kMachine) +
      "43 28 8:49 / /srv/stick rw - ext4 /dev/sdd1 rw\n"           // removable by its disk's flag
      "44 28 8:65 / /srv/fixed rw - ext4 /dev/sde1 rw\n"           // a fixed disk
      "45 28 259:1 / /srv/card rw - ext4 /dev/mmcblk0p1 rw\n"      // removable, "p" partitions
      "46 28 0:51 / /net/home rw - nfs4 server:/home rw\n"
      "47 28 0:52 / /net/ssh rw - fuse.sshfs me@host:/ rw\n"
      "48 28 0:53 / /net/dav rw - fuse.davfs2 https://dav/ rw\n"
      "49 28 0:54 / /net/drive rw - fuse.rclone gdrive: rw\n"
      "50 28 0:55 / /run/media/me/BACKUP rw - ntfs3 /dev/sdf1 rw\n"  // flag not set, but /run/media
      "51 28 11:0 / /media/cdrom rw - iso9660 /dev/sr0 ro\n"         // optical
      "52 28 11:1 / /media/dvd rw - udf /dev/sr1 ro\n"               // optical
      "53 28 11:2 / /srv/disc rw - vfat /dev/sr2 ro\n"               // optical by its device
      "54 28 0:56 / /media/tmp rw - tmpfs tmpfs rw\n"                // pseudo, even under /media
      "55 23 0:29 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "56 28 0:57 / /merged rw - overlay overlay rw\n"
      "57 28 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"       // pseudo, though on a device
      "58 28 0:58 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
      "59 28 0:59 / /media rw - ext4 /dev/sda4 rw\n";                // /media itself is not under it
  // The flags are keyed by disk, while the table names partitions, so sdd1 has to be reduced to
  // sdd and mmcblk0p1 to mmcblk0. loop0 and sr2 are flagged removable and still must not be
  // listed: being pseudo or optical outweighs the flag. sdb, sdc and sdf have no flag here, and
  // their mounts qualify by lying under /media or /run/media.
  FakeVolumeProbe probe(mountinfo,
                        {{"sda", false}, {"sdd", true}, {"sde", false}, {"mmcblk0", true},
                         {"loop0", true}, {"sr2", true}});
  const auto roots = workspace_candidate_roots(probe);
  ASSERT_TRUE(roots.ok()) << roots.error();
  // The vector comparison also fixes the order, which is that of the table: first the three
  // candidates of kMachine, then the added rows. The late mount on /media does not remove
  // /media/usb or /media/usb2, because just a mount on the very same point hides an earlier one.
  const std::vector<fs::path> expected = {
      "/media/usb", "/media/usb2", "/mnt/nas",  "/srv/stick", "/srv/card", "/net/home",
      "/net/ssh",   "/net/dav",    "/net/drive", "/run/media/me/BACKUP"};
  EXPECT_EQ(*roots, expected);
}

TEST(WorkspaceCandidateRootsTest, AHiddenMountIsJudgedByTheOneOnTop) {
  // The stick at /srv/stick was mounted over by a tmpfs; the share at /mnt/nas was
  // remounted, and appears once, where its visible mount stands.
  const std::string mountinfo = std::string(kMachine) +
                                "43 28 8:49 / /srv/stick rw - ext4 /dev/sdd1 rw\n"
                                "44 43 0:60 / /srv/stick rw - tmpfs tmpfs rw\n"
                                "45 42 0:61 / /mnt/nas rw - cifs //nas/design rw\n";
  // sdd is flagged removable, so /srv/stick would be listed if the covered ext4 row were still
  // considered. The tmpfs above it decides, and the folder drops out.
  const auto roots = workspace_candidate_roots(FakeVolumeProbe(mountinfo, {{"sdd", true}}));
  ASSERT_TRUE(roots.ok()) << roots.error();
  EXPECT_EQ(*roots, (std::vector<fs::path>{"/media/usb", "/media/usb2", "/mnt/nas"}));
}

TEST(SystemVolumeProbeTest, FindsTheMountOfTheRootAndOfAFolder) {
  // Without arguments the probe reads the tables of the running machine, so the assertions below
  // hold for whatever is mounted there.
  SystemVolumeProbe probe;
  const auto root = volume_mount_of(probe, "/");
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(root->mount_point, "/");

  kelvo::testing::TempFolder tmp;
  const auto folder = volume_mount_of(probe, tmp.path());
  ASSERT_TRUE(folder.ok()) << folder.error();
  // Which mount holds the temporary folder differs between machines, so containment is checked and
  // not a fixed name. The folder is made canonical first, since its path may lead through a
  // symbolic link while the lookup matches the resolved form.
  EXPECT_TRUE(path_lies_within(fs::canonical(tmp.path()).string(), folder->mount_point));
  // The whole of the machine's table parses, and the listing works on it.
  EXPECT_TRUE(workspace_candidate_roots(probe).ok());
}

TEST(SystemVolumeProbeTest, ResolvesLinksAndReadsTheRemovableFlagOfThePartitionsDisk) {
  kelvo::testing::TempFolder tmp;
  // The results below are compared as exact strings with paths built from this base, so it must
  // already be free of links.
  const fs::path base = fs::canonical(tmp.path());
  // A copy of the /sys layout: sdb (removable) with partition sdb1, sda (fixed) with sda1.
  const fs::path sys = base / "sys";
  const fs::path sdb = sys / "devices/pci0000:00/usb1/block/sdb";
  const fs::path sda = sys / "devices/pci0000:00/ata1/block/sda";
  // The removable file lies in the disk's folder and not in the partition's. An answer for sdb1
  // therefore requires going from the partition up to sdb.
  write_file(sdb / "removable", "1\n");
  write_file(sdb / "sdb1" / "partition", "1\n");
  write_file(sda / "removable", "0\n");
  write_file(sda / "sda1" / "partition", "1\n");
  fs::create_directories(sys / "dev/block");
  fs::create_directories(sys / "class/block");
  // sdb1 can be found by its device number, 8:17, the same number its row in the table below
  // carries. It has no entry under class/block.
  fs::create_directory_symlink(sdb / "sdb1", sys / "dev/block/8:17");
  fs::create_directory_symlink(sda / "sda1", sys / "class/block/sda1");  // found by its name

  // A volume whose mount point has a space, reached through a symbolic link.
  const fs::path volume = base / "Stick Drive";
  fs::create_directories(volume / "Work");
  fs::create_directory_symlink(volume / "Work", base / "link");
  std::string escaped = volume.string();
  // Written the way a mount table holds it: a bare space would split the mount point into two
  // fields and make the line malformed.
  escaped.replace(escaped.find(' '), 1, "\\040");
  const std::string other = (base / "other").string();
  // The row for sda1 says 0:0, which has no link under dev/block, so the lookup has to fall back
  // to the device name. sda2 is linked in neither folder, and its mount on "/" must simply not be
  // offered.
  write_file(base / "mountinfo",
             "28 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
             "40 28 8:17 / " + escaped + " rw shared:4 - vfat /dev/sdb1 rw\n"
             "41 28 0:0 / " + other + " rw - ext4 /dev/sda1 rw\n");

  SystemVolumeProbe probe(base / "mountinfo", sys);
  // The last component does not exist, so resolving must cope with a missing tail. The link leads
  // to the Work folder inside the volume; without following it, the path would match just "/".
  const auto mount = volume_mount_of(probe, base / "link" / "not-yet-there.txt");
  ASSERT_TRUE(mount.ok()) << mount.error();
  EXPECT_EQ(mount->mount_point, volume.string());

  const auto roots = workspace_candidate_roots(probe);
  ASSERT_TRUE(roots.ok()) << roots.error();
  // The volume lies outside /media and can qualify by the removable flag alone, 1 for sdb. The
  // mount of sda1 reads 0 and is left out.
  EXPECT_EQ(*roots, std::vector<fs::path>{volume});

  EXPECT_EQ(SystemVolumeProbe(base / "missing", sys).mountinfo_text().error(), "path_not_found");
}

}  // namespace
}  // namespace kelvo
