// Portable workspaces on real folders, with a made-up mount table: a removable volume
// mounted on a temporary folder, the system volume at "/".
#include <gtest/gtest.h>
#include "base/json.h"

#include "drives/drive_registry.h"
#include "drives/portable_history_link.h"
#include "drives/portable_sidecar.h"
#include "drives/portable_workspace_bindings.h"
#include "drives/portable_workspaces.h"
#include "base/random_uuid.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "os/volumes/fake_volume_probe.h"

namespace kelvo {
namespace {

using nlohmann::json;
using testing::put;
using testing::slurp;

// Services whose mount table is `probe` (which outlives them).
Services services_over(const VolumeProbe& probe) {
  Services services;
  // The aliasing constructor with an empty owner gives a pointer that refers to probe and owns
  // nothing, so destroying the services never deletes it. The caller has to keep probe alive for
  // as long as any copy of the pointer is in use.
  services.volumes = std::shared_ptr<const VolumeProbe>(std::shared_ptr<void>(), &probe);
  return services;
}

// The registering operations take validated records; these tests hand them raw ones.
IoResult<Drive> create_drive_from_new(const std::filesystem::path& root, const NewDrive& new_drive) {
  auto valid = validate_new_drive(new_drive);
  if (!valid.ok()) return std::move(valid).take_failure();
  return kelvo::create_drive_from_new(root, *valid);
}
IoResult<Drive> portable_workspace_adopt(const std::filesystem::path& root, const Services& services,
                                         const NewDrive& new_drive) {
  auto valid = validate_new_drive(new_drive);
  if (!valid.ok()) return std::move(valid).take_failure();
  return kelvo::portable_workspace_adopt(root, services, *valid);
}

class PortableWorkspaces : public ::testing::Test {
 protected:
  // The mount table has two rows: / on sda1, not removable, and volume_ on sdb1, removable. root_
  // also lies under tmp_ but outside volume_, so by this table it belongs to the system volume. A
  // path under volume_ matches both mount points, and the longer one counts.
  PortableWorkspaces()
      : volume_(tmp_.path() / "usb"),
        root_(tmp_.path() / "data"),
        probe_("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "2 1 8:17 / " + volume_.string() + " rw - vfat /dev/sdb1 rw\n",
               {{"sda", false}, {"sdb", true}}) {
    std::filesystem::create_directories(volume_);
    std::filesystem::create_directories(root_);
    EXPECT_TRUE(ensure_drives_file(root_).ok());
  }

  static std::filesystem::path sidecar_file(const std::filesystem::path& folder) {
    return folder / ".kelvo" / "workspace.json";
  }
  // Writes the sidecar without touching the registry or recording a binding, so a test decides on
  // its own what the registry knows of this workspace. The folder need not exist: put makes the
  // missing parents.
  static void put_sidecar(const std::filesystem::path& folder, const std::string& drive_id,
                          const std::string& workspace_id = "0b6f1c2e-8a7d-4c1e-9f3a-2d5b6c7e8f90",
                          const std::string& name = "Acme") {
    put(sidecar_file(folder), json{{"workspaceId", workspace_id}, {"driveId", drive_id}, {"name", name},
                                   {"createdAtMs", 1}, {"updatedAtMs", 2}}
                                  .dump());
  }
  static NewDrive local_at(const std::filesystem::path& folder, std::string name = "Acme") {
    NewDrive d;
    d.name = std::move(name);
    d.type = "local";
    d.local_mount_path = folder.string();
    return d;
  }
  std::vector<Drive> drives() { return load_drives(root_).value(); }
  Drive add_webdav() {
    NewDrive d;
    d.name = "NAS";
    d.type = "webdav";
    d.server_url = "https://nas.example/dav";
    return create_drive_from_new(root_, d).value();
  }

  // The order of declaration matters: members are initialised in it, and volume_ and root_ need
  // tmp_, probe_ needs volume_, and services_ points to probe_. Destruction runs the other way, so
  // tmp_ goes last.
  testing::TempFolder tmp_;
  std::filesystem::path volume_;
  std::filesystem::path root_;
  FakeVolumeProbe probe_;
  Services services_ = services_over(probe_);
};

TEST(PortableSidecar, ReadingRules) {
  struct Case {
    const char* text;
    bool readable;
    const char* drive_id = "";
    const char* name = "";
  };
  // The strings pin these rules: name may be absent but not null, unknown keys are skipped, and a
  // drive id keeps its outer spaces yet may not be blank. A missing or negative time, a key given
  // twice, text after the object and a byte that is not valid UTF-8 each make the sidecar
  // unreadable.
  const Case cases[] = {
      {R"({"workspaceId":"w","driveId":"d","createdAtMs":1,"updatedAtMs":2})", true, "d", ""},
      {R"({"workspaceId":"w","driveId":"  d","name":"N","createdAtMs":1,"updatedAtMs":2,"extra":[1]})", true,
       "  d", "N"},
      {R"({"workspaceId":"w","driveId":"   ","createdAtMs":1,"updatedAtMs":2})", false},
      {R"({"workspaceId":"w","driveId":"d","createdAtMs":1})", false},
      {R"({"workspaceId":"w","driveId":"d","name":null,"createdAtMs":1,"updatedAtMs":2})", false},
      {R"({"workspaceId":"w","driveId":"d","createdAtMs":-1,"updatedAtMs":2})", false},
      {R"({"workspaceId":"w","driveId":"d","driveId":"e","createdAtMs":1,"updatedAtMs":2})", false},
      {R"({"workspaceId":"w","driveId":"d","createdAtMs":1,"updatedAtMs":2} x)", false},
      {"{\"workspaceId\":\"w\xff\",\"driveId\":\"d\",\"createdAtMs\":1,\"updatedAtMs\":2}", false},
  };
  testing::TempFolder folder;
  for (const auto& c : cases) {
    put(folder.path() / ".kelvo/workspace.json", c.text);
    auto sidecar = portable_sidecar_read(folder.path());
    ASSERT_EQ(sidecar.has_value(), c.readable) << c.text;
    if (!sidecar) continue;
    EXPECT_EQ(sidecar->drive_id, c.drive_id);
    EXPECT_EQ(sidecar->name, c.name);
  }
}

TEST(PortableSidecar, RewriteKeepsTheSevenKeysOnly) {
  testing::TempFolder folder;
  // volumeMount is null here and reads as absent, while a null name makes a sidecar unreadable. On
  // writing, the absent key is left out instead of being written as null and extra is not carried
  // over, so six keys remain.
  put(folder.path() / ".kelvo/workspace.json",
      R"({"workspaceId":"w","driveId":"d","name":"N","volumeMount":null,"volumeUuid":"u",)"
      R"("createdAtMs":1,"updatedAtMs":2,"extra":true})");
  auto sidecar = portable_sidecar_read(folder.path());
  ASSERT_TRUE(sidecar);
  EXPECT_FALSE(sidecar->volume_mount);
  ASSERT_TRUE(portable_sidecar_write(folder.path(), *sidecar).ok());
  EXPECT_EQ(slurp(folder.path() / ".kelvo/workspace.json"),
            "{\n  \"workspaceId\": \"w\",\n  \"driveId\": \"d\",\n  \"name\": \"N\",\n  \"volumeUuid\": \"u\",\n"
            "  \"createdAtMs\": 1,\n  \"updatedAtMs\": 2\n}");
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / ".kelvo/History"));
  // The drive's folder itself is never made.
  EXPECT_FALSE(portable_sidecar_write(folder.path() / "gone", *sidecar).ok());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "gone"));
}

TEST_F(PortableWorkspaces, FindLooksAtTheRootAndOneLevelBelowOnly) {
  put_sidecar(volume_ / "Acme", "drive_local_1");
  put_sidecar(volume_ / "Clients" / "Deep", "drive_local_2");
  put_sidecar(volume_, "drive_local_3");
  EXPECT_EQ(portable_workspace_find(probe_, "drive_local_1"), volume_ / "Acme");
  EXPECT_EQ(portable_workspace_find(probe_, "drive_local_2"), std::nullopt);
  EXPECT_EQ(portable_workspace_find(probe_, "drive_local_3"), volume_);
  // The system volume is not searched.
  EXPECT_EQ(portable_volume_roots(probe_), std::vector<std::filesystem::path>{volume_});
}

TEST_F(PortableWorkspaces, AddingAFolderWithoutSidecarWritesOne) {
  std::filesystem::create_directories(volume_ / "Work");
  auto drive = portable_workspace_adopt(root_, services_, local_at(volume_ / "Work", "  Work "));
  ASSERT_TRUE(drive.ok()) << drive.error().message;
  auto sidecar = portable_sidecar_read(volume_ / "Work");
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->drive_id, drive->id);
  EXPECT_EQ(sidecar->name, "Work");
  EXPECT_TRUE(is_uuid_v4(sidecar->workspace_id)) << sidecar->workspace_id;
  EXPECT_EQ(sidecar->volume_mount, volume_.string());
  // The same workspace id is kept under the data root. Adoption and reconciling compare a found
  // sidecar against this record, so without it a moved workspace could not be recognised.
  EXPECT_EQ(recorded_workspace_id(root_, drive->id), sidecar->workspace_id);

  // The same folder added again is the same drive.
  auto again = portable_workspace_adopt(root_, services_, local_at(volume_ / "Work", "Renamed"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, drive->id);
  EXPECT_EQ(drives().size(), 1u);
  // Adding again passes the new name on to the sidecar and keeps the workspace id; a new id would
  // no longer match the recorded binding.
  EXPECT_EQ(portable_sidecar_read(volume_ / "Work")->name, "Renamed");
  EXPECT_EQ(portable_sidecar_read(volume_ / "Work")->workspace_id, sidecar->workspace_id);
}

// A sidecar travels on removable volumes: only an id that may be believed is adopted.
TEST_F(PortableWorkspaces, WhichSidecarIdsAreAdopted) {
  Drive webdav = add_webdav();
  std::filesystem::create_directories(tmp_.path() / "elsewhere");
  // This folder exists, so the drive counts as present and a sidecar elsewhere cannot claim its
  // id. The next drive has a folder that was never created, and its binding is what decides.
  Drive present = create_drive_from_new(root_, local_at(tmp_.path() / "elsewhere", "Present")).value();
  Drive moved = create_drive_from_new(root_, local_at(tmp_.path() / "gone", "Moved")).value();
  ASSERT_TRUE(record_workspace_binding(root_, moved.id, "11111111-1111-4111-8111-111111111111").ok());

  struct Case {
    std::string sidecar_id;
    std::string workspace_id;
    bool adopted;
  };
  // The last two rows differ in the workspace id alone: 3333 is not the recorded one and is
  // refused, 1111 is and takes the drive over. Their order matters, since after the takeover the
  // drive's folder exists and the wrong workspace would be refused for that reason instead.
  const Case cases[] = {
      {"drive_local_424242", "22222222-2222-4222-8222-222222222222", true},  // unregistered
      {webdav.id, "22222222-2222-4222-8222-222222222222", false},            // another type's drive
      {"drive_local_../../x", "22222222-2222-4222-8222-222222222222", false},  // not our form
      {present.id, "22222222-2222-4222-8222-222222222222", false},           // its folder is elsewhere
      {moved.id, "33333333-3333-4333-8333-333333333333", false},             // folder gone, wrong workspace
      {moved.id, "11111111-1111-4111-8111-111111111111", true},              // folder gone, its workspace
  };
  int n = 0;
  for (const auto& c : cases) {
    std::filesystem::path folder = volume_ / ("case" + std::to_string(n++));
    put_sidecar(folder, c.sidecar_id, c.workspace_id);
    auto drive = portable_workspace_adopt(root_, services_, local_at(folder, "Case"));
    ASSERT_TRUE(drive.ok()) << c.sidecar_id;
    // A refused id is no failure: the folder is still registered, under a new id, and its sidecar
    // is rewritten to name that drive.
    EXPECT_EQ(drive->id == c.sidecar_id, c.adopted) << c.sidecar_id;
    auto sidecar = portable_sidecar_read(folder);
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->drive_id, drive->id) << "the sidecar names the drive it now belongs to";
    EXPECT_EQ(drive->local_mount_path, folder.string());
  }
  // The drives a crafted folder named are untouched.
  auto after = drives();
  auto find = [&](const std::string& id) {
    return *std::find_if(after.begin(), after.end(), [&](const Drive& d) { return d.id == id; });
  };
  EXPECT_EQ(find(webdav.id), webdav);
  EXPECT_EQ(find(present.id), present);
  EXPECT_EQ(find(moved.id).local_mount_path, (volume_ / "case5").string());
}

TEST_F(PortableWorkspaces, AddingWithoutAFolderIsRefused) {
  NewDrive d = local_at("   ");
  auto drive = portable_workspace_adopt(root_, services_, d);
  ASSERT_FALSE(drive.ok());
  EXPECT_EQ(drive.error().message, "invalid_local_path");
}

// A drives.json from before folders were checked may keep a relative folder: it names
// no folder, so a rename never rewrites a sidecar found below the working folder.
TEST_F(PortableWorkspaces, AStoredRelativeFolderIsNoFolderOnUpdate) {
  // The working folder belongs to the whole process, so it is saved here and put back at the end
  // for later tests.
  const std::filesystem::path previous = std::filesystem::current_path();
  // From tmp_, the relative Work resolves to the folder of the sidecar written next, whose drive
  // id matches too. A lookup that followed relative folders would therefore hit it.
  std::filesystem::current_path(tmp_.path());
  put_sidecar(tmp_.path() / "Work", "drive_local_5", "0b6f1c2e-8a7d-4c1e-9f3a-2d5b6c7e8f90", "Old");
  const std::string before = slurp(sidecar_file(tmp_.path() / "Work"));
  for (const char* folder : {"Work", "./Work", " Work "}) {
    Drive drive;
    drive.id = "drive_local_5";
    drive.name = "Renamed";
    drive.type = "local";
    drive.local_mount_path = folder;
    portable_workspace_after_update(drive);
    EXPECT_EQ(slurp(sidecar_file(tmp_.path() / "Work")), before) << folder;
  }
  // The same folder given absolute is the drive's own.
  Drive drive;
  drive.id = "drive_local_5";
  drive.name = "Renamed";
  drive.type = "local";
  drive.local_mount_path = (tmp_.path() / "Work").string();
  portable_workspace_after_update(drive);
  // The counterpart to the loop: the same sidecar is rewritten once the path is absolute, so the
  // unchanged bytes above come from the path being relative and not from some other mismatch.
  EXPECT_EQ(json::parse(slurp(sidecar_file(tmp_.path() / "Work")))["name"], "Renamed");
  std::filesystem::current_path(previous);
}

TEST_F(PortableWorkspaces, ReconcileReattachesOnlyItsOwnWorkspace) {
  // Each drive stands for one outcome. moved has a sidecar with its recorded workspace id and is
  // reattached. lost has no sidecar on the volume. impostor_target has one, but it carries 5555
  // where 4444 is recorded, so a matching drive id alone does not move a drive.
  Drive moved = create_drive_from_new(root_, local_at(tmp_.path() / "gone", "Moved")).value();
  Drive lost = create_drive_from_new(root_, local_at(tmp_.path() / "lost", "Lost")).value();
  Drive impostor_target = create_drive_from_new(root_, local_at(tmp_.path() / "gone2", "Target")).value();
  ASSERT_TRUE(record_workspace_binding(root_, moved.id, "11111111-1111-4111-8111-111111111111").ok());
  ASSERT_TRUE(record_workspace_binding(root_, impostor_target.id, "44444444-4444-4444-8444-444444444444").ok());
  put_sidecar(volume_ / "Moved", moved.id, "11111111-1111-4111-8111-111111111111");
  put_sidecar(volume_ / "Crafted", impostor_target.id, "55555555-5555-4555-8555-555555555555");

  auto count = portable_workspaces_reconcile(root_, services_);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1u);
  auto after = drives();
  EXPECT_EQ(after[0].local_mount_path, (volume_ / "Moved").string());
  EXPECT_EQ(after[1], lost);
  EXPECT_EQ(after[2], impostor_target);
}

TEST_F(PortableWorkspaces, WorkspacesWhoseDriveIsMissing) {
  Drive known = create_drive_from_new(root_, local_at(volume_ / "Known")).value();
  // Known is registered and so does not appear in the list. A blank name is replaced by the
  // folder's own: Unnamed for that folder, and usb for the sidecar at the volume root.
  put_sidecar(volume_ / "Known", known.id);
  put_sidecar(volume_ / "Orphan", "drive_local_77", "0b6f1c2e-8a7d-4c1e-9f3a-2d5b6c7e8f90", "Old name");
  put_sidecar(volume_ / "Unnamed", "drive_local_78", "0b6f1c2e-8a7d-4c1e-9f3a-2d5b6c7e8f90", " ");
  put_sidecar(volume_, "drive_local_79", "0b6f1c2e-8a7d-4c1e-9f3a-2d5b6c7e8f90", "");
  put_sidecar(volume_ / "Copy", "drive_local_77");

  auto listed = portable_workspaces_needing_grant(root_, probe_);
  std::vector<std::string> lines;
  for (const auto& item : listed) lines.push_back(item.drive_id + "|" + item.name + "|" + item.reason);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"drive_local_77|Old name|missing_drive",
                                             "drive_local_78|Unnamed|missing_drive",
                                             "drive_local_79|usb|missing_drive"}));
}

TEST_F(PortableWorkspaces, ResolvingADrivesFile) {
  put(volume_ / "Work" / "a" / "cut.prproj", "x");
  std::filesystem::create_directories(volume_ / "Work" / "folder");
  // out leads from the workspace to tmp_, where secret.txt really exists. The refusal of
  // out/secret.txt is therefore about leaving the drive's folder, not about a missing file.
  std::filesystem::create_directory_symlink(tmp_.path(), volume_ / "Work" / "out");
  put(tmp_.path() / "secret.txt", "s");
  Drive work = create_drive_from_new(root_, local_at(volume_ / "Work")).value();
  NewDrive no_folder = local_at("");
  // local_at sets an empty path; the reset leaves none at all. The drive can then be reached only
  // through its sidecar on the volume, which is written next.
  no_folder.local_mount_path.reset();
  Drive roaming = create_drive_from_new(root_, no_folder).value();
  put_sidecar(volume_ / "Roaming", roaming.id);
  put(volume_ / "Roaming" / "b.txt", "y");

  struct Case {
    std::string drive_id;
    std::string relative;
    std::optional<std::filesystem::path> expected;
  };
  // Outer spaces are trimmed, but ./ stays in the result, and path equality compares element by
  // element, so the expected value spells it too. A .. part is refused even where it would lead
  // back inside, as are a leading slash, backslashes and a drive letter. A folder is not a file,
  // and an empty path names none.
  const Case cases[] = {
      {work.id, " a/cut.prproj ", volume_ / "Work" / "a/cut.prproj"},
      {work.id, "./a/cut.prproj", volume_ / "Work" / "./a/cut.prproj"},
      {work.id, "a/../a/cut.prproj", std::nullopt},
      {work.id, "/a/cut.prproj", std::nullopt},
      {work.id, "\\a\\cut.prproj", std::nullopt},
      {work.id, "C:a", std::nullopt},
      {work.id, "folder", std::nullopt},
      {work.id, "out/secret.txt", std::nullopt},
      {work.id, "", std::nullopt},
      {roaming.id, "b.txt", volume_ / "Roaming" / "b.txt"},
      {"drive_local_999", "b.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_drive_file_path(root_, probe_, c.drive_id, c.relative), c.expected) << c.relative;
  }
}

// What the portable workspaces ask of the history location, recorded.
class RecordingHistoryLink final : public PortableHistoryLink {
 public:
  bool history_folder_active(const std::filesystem::path&) const override { return active; }
  // Accepting a folder also sets active, so from the next call on the recorder says that a history
  // folder is in force. That is how the second workspace in a test comes to be passed over.
  bool use_history_folder(const std::filesystem::path&, const std::filesystem::path& folder,
                          const std::optional<std::string>& bookmark) const override {
    used.emplace_back(folder, bookmark);
    active = true;
    return true;
  }
  // Notes the destination and reports success without writing a file, so the tests check what was
  // asked for and not file contents.
  IoStatus export_file_ids(const std::filesystem::path&, const std::filesystem::path& destination) const override {
    exported.push_back(destination);
    return {};
  }
  IoStatus import_file_ids(const std::filesystem::path&, const std::filesystem::path& source,
                           const std::string&) const override {
    imported.push_back(source);
    return {};
  }
  void history_folder_refresh(const std::filesystem::path&, const Services&) const override {}

  mutable bool active = false;
  mutable std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> used;
  mutable std::vector<std::filesystem::path> exported;
  mutable std::vector<std::filesystem::path> imported;
};

// The history folder moves into a workspace on another volume, once; the stable file
// ids are copied both ways. The link of the services is what they ask.
class PortableHistory : public PortableWorkspaces {
 protected:
  // The base class has built services_ and link_ is initialised before this body runs, so both are
  // ready. The services and the test share one recorder, which is why link_ shows what the
  // portable workspaces asked.
  PortableHistory() { services_.provide<PortableHistoryLink>(link_); }
  static std::filesystem::path ids_copy(const std::filesystem::path& folder) {
    return folder / ".kelvo/cloud_history_file_ids.json";
  }
  std::shared_ptr<RecordingHistoryLink> link_ = std::make_shared<RecordingHistoryLink>();
};

TEST_F(PortableHistory, AWorkspaceOffTheSystemVolumeTakesTheHistory) {
  std::filesystem::create_directories(volume_ / "Work");
  NewDrive d = local_at(volume_ / "Work");
  d.local_bookmark = "  bm  ";
  Drive drive = portable_workspace_adopt(root_, services_, d).value();
  portable_workspace_after_add(root_, services_, drive);
  using Use = std::pair<std::filesystem::path, std::optional<std::string>>;
  EXPECT_EQ(link_->used, (std::vector<Use>{{volume_ / "Work/.kelvo/History", "bm"}}));
  EXPECT_TRUE(std::filesystem::is_directory(volume_ / "Work/.kelvo/History"));
  EXPECT_EQ(link_->exported, std::vector<std::filesystem::path>{ids_copy(volume_ / "Work")});

  // A history folder in force stays where it is.
  std::filesystem::create_directories(volume_ / "Other");
  Drive other = portable_workspace_adopt(root_, services_, local_at(volume_ / "Other")).value();
  portable_workspace_after_add(root_, services_, other);
  // used stays at one because the recorder became active with the first workspace. The ids are
  // exported for both workspaces, since that does not depend on where the history lives.
  EXPECT_EQ(link_->used.size(), 1u);
  EXPECT_EQ(link_->exported.size(), 2u);
}

TEST_F(PortableHistory, AFolderOnTheSystemVolumeLeavesTheHistoryAlone) {
  std::filesystem::create_directories(tmp_.path() / "home-work");
  // With / as the single mount, the temporary folder counts as part of the system volume. The
  // services are built anew for this table and need the recorder provided again.
  FakeVolumeProbe system_only("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n", {{"sda", false}});
  Services services = services_over(system_only);
  services.provide<PortableHistoryLink>(link_);
  Drive drive = portable_workspace_adopt(root_, services, local_at(tmp_.path() / "home-work")).value();
  portable_workspace_after_add(root_, services, drive);
  EXPECT_TRUE(link_->used.empty());
  EXPECT_EQ(link_->exported, std::vector<std::filesystem::path>{ids_copy(tmp_.path() / "home-work")});
}

TEST_F(PortableHistory, StableFileIdsAreImportedFromAFolderThatHasACopy) {
  // The content does not matter, as the recorder notes the path and reads nothing. The presence of
  // the copy is what sets Work apart from Bare.
  put(ids_copy(volume_ / "Work"), "{}");
  put_sidecar(volume_ / "Work", "drive_local_1");
  std::filesystem::create_directories(volume_ / "Bare");

  ASSERT_TRUE(portable_workspace_adopt(root_, services_, local_at(volume_ / "Work")).ok());
  ASSERT_TRUE(portable_workspace_adopt(root_, services_, local_at(volume_ / "Bare")).ok());
  EXPECT_EQ(link_->imported, std::vector<std::filesystem::path>{ids_copy(volume_ / "Work")});
}

TEST_F(PortableHistory, WithoutALinkNothingIsMovedOrCopied) {
  std::filesystem::create_directories(volume_ / "Work");
  // No link is provided to plain. Adoption still works, and the steps that need a link are left
  // out.
  Services plain = services_over(probe_);
  Drive drive = portable_workspace_adopt(root_, plain, local_at(volume_ / "Work")).value();
  portable_workspace_after_add(root_, plain, drive);
  EXPECT_FALSE(std::filesystem::exists(ids_copy(volume_ / "Work")));
  EXPECT_TRUE(link_->used.empty() && link_->exported.empty() && link_->imported.empty());
}

// A volume can carry a ".kelvo" that leads elsewhere: nothing is written through it.
TEST_F(PortableHistory, ALinkedWorkspaceFolderIsNeverWrittenThrough) {
  std::filesystem::create_directories(volume_ / "Work");
  std::filesystem::create_directories(tmp_.path() / "elsewhere");
  // .kelvo is a symbolic link to a folder outside the volume. Creating folders or files below it
  // would follow the link and land in elsewhere, which is why that folder must stay empty.
  std::filesystem::create_directory_symlink(tmp_.path() / "elsewhere", volume_ / "Work" / ".kelvo");
  auto drive = portable_workspace_adopt(root_, services_, local_at(volume_ / "Work"));
  // Adoption succeeds even though no sidecar is written there: the drive is registered, as the
  // last check confirms, and only the writes into .kelvo are given up.
  ASSERT_TRUE(drive.ok());
  portable_workspace_after_add(root_, services_, *drive);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path() / "elsewhere"));
  // Not even the request reaches the link, since a real one would write to the path it is given.
  EXPECT_TRUE(link_->used.empty());
  EXPECT_TRUE(link_->exported.empty());
  EXPECT_EQ(drives().size(), 1u);
}

}  // namespace
}  // namespace kelvo
