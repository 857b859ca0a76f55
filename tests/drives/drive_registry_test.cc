// The drive registry on a real drives.json: the size guard, loading with its
// normalisation, ids, inserts from several threads, the cloud-history rule and the
// setters.
#include "drives/drive_registry.h"
#include "drives/drive_registry_rebuild.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "drives/drive_ids.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// The unnamed stream closes at the end of the statement, so the bytes are written out before the
// next load. Binary mode keeps the length exact, which the size guard test counts on.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> siblings_with(const fs::path& root, const std::string& part) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().find(part) != std::string::npos) found.push_back(e.path());
  }
  return found;
}

// members is pasted straight in front of the closing brace, so it has to be empty or start with a
// comma. The small timestamps matter too: the status test takes 6 as the old updatedAtMs that a
// real clock must exceed.
std::string drive_obj(const std::string& members) {
  return R"({"id":"drive_local_1","name":"N","type":"local","status":"online","createdAtMs":5,"updatedAtMs":6)" +
         members + "}";
}

NewDrive new_drive(std::string type, std::string name = "My drive") {
  NewDrive nd;
  nd.name = std::move(name);
  nd.type = std::move(type);
  return nd;
}

// The registering operations take validated records; these tests hand them raw ones,
// validated as a command would.
IoResult<Drive> create_drive_from_new(const fs::path& root, const NewDrive& new_drive) {
  // A refusal by the validator comes back through the same IoResult as one by the registry, so the
  // tests compare error().message without caring which step refused. The kelvo:: prefix on the
  // last line picks the registry's function rather than this wrapper.
  auto valid = validate_new_drive(new_drive);
  if (!valid.ok()) return std::move(valid).take_failure();
  return kelvo::create_drive_from_new(root, *valid);
}
IoResult<Drive> apply_drive_patch(const fs::path& root, std::string_view id, const NewDrive& patch) {
  auto valid = validate_new_drive(patch);
  if (!valid.ok()) return std::move(valid).take_failure();
  return kelvo::apply_drive_patch(root, id, *valid);
}
IoResult<Drive> upsert_drive_with_id(const fs::path& root, std::string_view id, const NewDrive& new_drive) {
  auto valid = validate_new_drive(new_drive);
  if (!valid.ok()) return std::move(valid).take_failure();
  return kelvo::upsert_drive_with_id(root, id, *valid);
}

NewDrive cloud_history_drive() {
  NewDrive nd = new_drive("webdav", "Cloud");
  nd.server_url = "https://dav.example.com";
  nd.webdav_usage = "cloud_history";
  return nd;
}

// googletest builds a new fixture object for each test, so a test begins without a drives.json and
// either writes one with put or lets a registry call create it.
class DriveRegistry : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path(); }
  fs::path file() const { return tmp_.path() / "drives.json"; }
  testing::TempFolder tmp_;
};

TEST_F(DriveRegistry, EnsureCreatesAnEmptyRegistryAndLeavesAnExistingOne) {
  ASSERT_TRUE(ensure_drives_file(root()).ok());
  EXPECT_EQ(slurp(file()), "{\n  \"v\": 1,\n  \"drives\": []\n}");
  // Both v 3 and the compact layout differ from what ensure_drives_file writes, so a rewrite would
  // show in the comparison below.
  put(file(), R"({"v":3,"drives":[]})");
  ASSERT_TRUE(ensure_drives_file(root()).ok());
  EXPECT_EQ(slurp(file()), R"({"v":3,"drives":[]})");
}

TEST_F(DriveRegistry, SizeGuardReadsTheLimitAndMovesLargerFilesAside) {
  std::string body = R"({"v":1,"drives":[)" + drive_obj("") + "]}";
  // Spaces after the closing brace are legal JSON whitespace, so the padding changes the size and
  // leaves the content as it was.
  std::string at_limit = body + std::string(kDrivesFileMaxBytes - body.size(), ' ');
  // The literal is 8 * 1024 * 1024. It pins kDrivesFileMaxBytes, since the padding alone would
  // follow a changed constant without failing.
  ASSERT_EQ(at_limit.size(), 8388608u);
  put(file(), at_limit);
  auto read = load_drives(root());
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->size(), 1u);
  EXPECT_TRUE(siblings_with(root(), ".oversized.").empty());

  // The limit is inclusive: 8388608 bytes were read above, and one more space gives 8388609, which
  // is too many. The load still succeeds, with an empty list, and reports on stderr.
  put(file(), at_limit + " ");
  ::testing::internal::CaptureStderr();
  auto over = load_drives(root());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(over.ok());
  EXPECT_TRUE(over->empty());
  EXPECT_NE(err.find("drives.json too large (8388609 bytes)"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(file()));
  auto aside = siblings_with(root(), "drives.json.oversized.");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::file_size(aside[0]), 8388609u);

  // The next change starts a fresh registry.
  ASSERT_TRUE(create_drive_from_new(root(), new_drive("local")).ok());
  EXPECT_EQ(load_drives(root())->size(), 1u);
}

// An unparsable registry is kept aside and rebuilt from what still reads: here nothing
// (no whole record, no folder records), so an empty registry the next change builds on.
TEST_F(DriveRegistry, UnparsableFileIsMovedAsideAndRebuilt) {
  put(file(), "{\"v\":1,\"drives\":[");
  ::testing::internal::CaptureStderr();
  auto read = load_drives(root());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_TRUE(read->empty());
  EXPECT_NE(err.find("drives.json rebuilt"), std::string::npos) << err;
  auto aside = siblings_with(root(), "drives.json.corrupt.");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "{\"v\":1,\"drives\":[");
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_TRUE(drives_rebuilt_notice_load(root()).has_value());
  ASSERT_TRUE(create_drive_from_new(root(), new_drive("local")).ok());
  EXPECT_EQ(load_drives(root())->size(), 1u);
}

// The records of a damaged file that still read on their own come back; a garbled one
// and whatever follows a cut do not.
TEST(DriveRecordSalvage, EveryRecordThatStillReadsIsKept) {
  const std::string a = R"({"id":"drive_local_1","name":"A","type":"local","status":"online","createdAtMs":1,"updatedAtMs":2})";
  // The nested deltaOverride object matters: a salvage that took the first closing brace as the
  // end of a record would cut this one short.
  const std::string b = R"({"id":"drive_local_2","name":"B","type":"local","status":"online","createdAtMs":1,"updatedAtMs":2,"deltaOverride":{"minFileBytes":3}})";
  const std::string c = R"({"id":"drive_local_3","name":"C","type":"local","status":"online","createdAtMs":1,"updatedAtMs":2})";
  // The cut keeps 20 characters of c, which end just after the digit of its id. Replacing position
  // 8 turns the r of drive_local_2 into a control character, which JSON forbids inside a string.
  // Erasing position 1 drops the quote before id, so the quotes of b pair up wrongly, yet c must
  // still be found. The doubled record sits in a file made unparsable by a trailing comma, and its
  // id comes back once.
  struct Case {
    std::string label;
    std::string bytes;
    std::vector<std::string> ids;
  } cases[] = {
      {"cut in the last record", "{\"v\":1,\"drives\":[" + a + "," + b + "," + c.substr(0, 20), {"drive_local_1", "drive_local_2"}},
      {"garbled middle record", "{\"v\":1,\"drives\":[" + a + "," + std::string(b).replace(8, 1, "\x01") + "," + c + "]}",
       {"drive_local_1", "drive_local_3"}},
      {"a quote lost", "{\"v\":1,\"drives\":[" + a + "," + std::string(b).erase(1, 1) + "," + c + "]}",
       {"drive_local_1", "drive_local_3"}},
      {"a record twice", "{\"v\":1,\"drives\":[" + a + "," + a + "],}", {"drive_local_1"}},
      {"no drives key", "{\"v\":1,\"drivez\":[" + a + "]}", {}},
      {"nothing", "", {}},
  };
  for (const Case& t : cases) {
    std::vector<std::string> ids;
    for (const Drive& d : salvage_drive_records(t.bytes)) ids.push_back(d.id);
    EXPECT_EQ(ids, t.ids) << t.label;
  }
}

TEST_F(DriveRegistry, LoadNormalises) {
  // 5 MiB is below the 8 MiB guard, so the file itself is read and the bookmark alone is dropped.
  const std::string bookmark(5 * 1024 * 1024, 'b');
  // The loop stops at 200 characters, 600 bytes. The most that fits in 512 bytes is 170 characters
  // or 510 bytes, hence the checks for at most 512 and for a multiple of 3.
  std::string name;
  while (name.size() < 600) name += "가";  // 3 bytes each: a cut at 512 must not split one
  struct Case {
    const char* label;
    std::string members;  // replaces the defaults of drive_obj
    std::function<void(const Drive&)> check;
  };
  // A wrong value here does not cost the record: an unknown type is kept in lower case with status
  // error, an unknown status becomes offline, and a blank address or oversized bookmark is
  // dropped. For webdav the usage has an order of precedence: a stored webdavUsage, then a mount
  // point naming the history folder in whatever case, then protection. A local drive has no usage
  // at all.
  const std::vector<Case> cases = {
      {"type in capitals with spaces", R"(,"type":"  WebDAV ")",
       [](const Drive& d) { EXPECT_EQ(d.type, "webdav"); EXPECT_EQ(d.webdav_usage, "protection"); }},
      {"unknown type", R"(,"type":"FTP")",
       [](const Drive& d) { EXPECT_EQ(d.type, "ftp"); EXPECT_EQ(d.status, "error"); }},
      {"unknown status", R"(,"status":"sleeping")", [](const Drive& d) { EXPECT_EQ(d.status, "offline"); }},
      {"status in capitals", R"(,"status":" SYNCING")", [](const Drive& d) { EXPECT_EQ(d.status, "syncing"); }},
      {"history folder", R"(,"type":"webdav","mountPoint":"team/Kelvo_History")",
       [](const Drive& d) { EXPECT_EQ(d.webdav_usage, "cloud_history"); }},
      {"history folder alone", R"(,"type":"webdav","mountPoint":" KELVO_HISTORY ")",
       [](const Drive& d) { EXPECT_EQ(d.webdav_usage, "cloud_history"); }},
      {"stored usage wins", R"(,"type":"webdav","mountPoint":"kelvo_history","webdavUsage":"protection")",
       [](const Drive& d) { EXPECT_EQ(d.webdav_usage, "protection"); }},
      {"cloudhistory spelling", R"(,"type":"webdav","webdavUsage":"CloudHistory")",
       [](const Drive& d) { EXPECT_EQ(d.webdav_usage, "cloud_history"); }},
      {"local loses usage", R"(,"webdavUsage":"cloud_history")",
       [](const Drive& d) { EXPECT_FALSE(d.webdav_usage.has_value()); }},
      {"blank server url", R"(,"serverUrl":"   ")", [](const Drive& d) { EXPECT_FALSE(d.server_url.has_value()); }},
      {"huge bookmark", R"(,"localBookmark":")" + bookmark + "\"",
       [](const Drive& d) { EXPECT_FALSE(d.local_bookmark.has_value()); }},
      {"long name", R"(,"name":")" + name + "\"", [](const Drive& d) {
         EXPECT_LE(d.name.size(), 512u);
         EXPECT_EQ(d.name.size() % 3, 0u);
       }},
  };
  for (const auto& c : cases) {
    // Later duplicates of a key are not allowed: build the object from the case's members.
    std::string obj = drive_obj("");
    auto members = c.members;
    for (const char* key : {"type", "status", "name"}) {
      std::string k = std::string("\"") + key + "\":";
      if (members.find(k) != std::string::npos) {
        // For type this erases the 15 characters from the opening quote of the key through the
        // comma after its value. It relies on the default values holding no comma and on none of
        // the three keys being last in the object.
        size_t at = obj.find(k);
        size_t end = obj.find(',', at);
        obj.erase(at, end - at + 1);
      }
    }
    obj.insert(obj.size() - 1, members);
    // v is 2 so that the check below can tell a kept v from a freshly written 1.
    std::string original = R"({"v":2,"drives":[)" + obj + "]}";
    put(file(), original);
    auto loaded = load_drives(root());
    ASSERT_TRUE(loaded.ok()) << c.label << ": " << loaded.error().message;
    ASSERT_EQ(loaded->size(), 1u) << c.label;
    SCOPED_TRACE(c.label);
    c.check((*loaded)[0]);
    // The normalised list was written back, keeping the loaded v.
    auto stored = read_drives_file(root());
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->v, 2u);
    EXPECT_EQ(stored->drives, *loaded);
  }
}

TEST_F(DriveRegistry, ListIsCappedAndANormalFileIsNotRewritten) {
  std::string many;
  // Ids run from 0 to 299. The first 256 stay, 0 to 255, and the last 44 are dropped, which is why
  // the back of the list is drive_local_255.
  for (int i = 0; i < 300; ++i) {
    many += (i ? "," : "") + std::string(R"({"id":"drive_local_)") + std::to_string(i) +
            R"(","name":"N","type":"local","status":"online","createdAtMs":5,"updatedAtMs":6})";
  }
  put(file(), R"({"v":1,"drives":[)" + many + "]}");
  auto loaded = load_drives(root());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 256u);
  EXPECT_EQ(loaded->back().id, "drive_local_255");
  EXPECT_EQ(read_drives_file(root())->drives.size(), 256u);

  std::string normal = slurp(file());
  // Equal bytes would not reveal a rewrite with the same content; the modification time can.
  auto before = fs::last_write_time(file());
  ASSERT_TRUE(load_drives(root()).ok());
  EXPECT_EQ(slurp(file()), normal);
  EXPECT_EQ(fs::last_write_time(file()), before);
}

TEST(DriveIds, GeneratedForm) {
  struct Case {
    const char* id;
    bool generated;
  };
  // Accepted are drive_, one of five types, an underscore and digits, plus demo for local and
  // webdav. The match is case-sensitive and covers the whole string, so a valid start followed by
  // /../x fails. The long number has 21 digits, which is too many.
  for (auto [id, generated] : std::vector<Case>{
           {"drive_local_1700000000000", true}, {"drive_webdav_1", true}, {"drive_s3_0", true},
           {"drive_sftp_12", true}, {"drive_smb_99", true}, {"drive_local_demo", true},
           {"drive_webdav_demo", true}, {"drive_s3_demo", false}, {"drive_local_", false},
           {"drive_local_12a", false}, {"drive_ftp_1", false}, {"drive_local_1/../x", false},
           {"../drive_local_1", false}, {"Drive_local_1", false}, {"drive_local_123456789012345678901", false},
           {"", false}, {"drive_local_-1", false}}) {
    EXPECT_EQ(is_generated_drive_id(id), generated) << id;
  }
}

// For local, 100 and 101 are taken, so the number moves on to 102; drive_webdav_102 does not block
// it because whole ids are compared, not numbers. For webdav, 100 is free for the same reason.
TEST(DriveIds, NewIdsAreBumpedUntilUnused) {
  std::vector<Drive> existing(3);
  existing[0].id = "drive_local_100";
  existing[1].id = "drive_local_101";
  existing[2].id = "drive_webdav_102";
  EXPECT_EQ(next_drive_id("local", 100, existing), "drive_local_102");
  EXPECT_EQ(next_drive_id("webdav", 100, existing), "drive_webdav_100");
  EXPECT_EQ(next_drive_id("local", 99, existing), "drive_local_99");
}

TEST_F(DriveRegistry, ConcurrentAddsAreAllKeptWithDistinctIds) {
  constexpr int kPerThread = 25;
  // An add has to read the stored list, extend it and write it back as one step. If the two
  // threads could interleave there, one would overwrite the other's drive and the final count
  // would fall short of 50.
  auto adder = [&] {
    // ASSERT_TRUE inside the lambda returns from the lambda alone, ending that thread's adds; the
    // size check after the joins then catches the shortfall.
    for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(create_drive_from_new(root(), new_drive("local")).ok());
  };
  std::thread a(adder), b(adder);
  a.join();
  b.join();
  auto loaded = load_drives(root());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 2u * kPerThread);
  std::set<std::string> ids;
  for (const Drive& d : *loaded) {
    ids.insert(d.id);
    EXPECT_TRUE(is_generated_drive_id(d.id)) << d.id;
  }
  EXPECT_EQ(ids.size(), loaded->size());
}

TEST_F(DriveRegistry, NewDriveIsWrittenAsReturned) {
  NewDrive nd = new_drive(" Local ", "  Work  ");
  nd.local_mount_path = " /home/me/Work ";
  nd.server_url = "HTTPS://example.com";
  nd.username = "   ";
  nd.password = "secret";
  auto added = create_drive_from_new(root(), nd);
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_EQ(added->name, "Work");
  EXPECT_EQ(added->type, "local");
  EXPECT_EQ(added->status, "offline");
  EXPECT_EQ(added->local_mount_path, "/home/me/Work");
  EXPECT_FALSE(added->username.has_value());
  EXPECT_FALSE(added->webdav_usage.has_value());
  EXPECT_EQ(added->mounted, false);
  EXPECT_EQ(added->backend_read_only, false);
  EXPECT_EQ(added->created_at_ms, added->updated_at_ms);
  EXPECT_EQ(read_drives_file(root())->drives, std::vector<Drive>{*added});
  EXPECT_EQ(slurp(file()).find("secret"), std::string::npos);

  struct Refused {
    NewDrive drive;
    const char* code;
  };
  // Each refused drive has one thing wrong, so the code can have one cause only.
  NewDrive ftp = new_drive("local");
  ftp.server_url = "ftp://example.com";
  // 513 bytes is one over the limit. A new name that long is refused, whereas loading a stored one
  // cuts it.
  NewDrive long_name = new_drive("local", std::string(513, 'n'));
  for (const auto& [drive, code] : std::vector<Refused>{{ftp, "invalid_server_url"},
                                                        {new_drive("ftp"), "invalid_drive_type"},
                                                        {new_drive("local", "  "), "invalid_input"},
                                                        {long_name, "invalid_input"}}) {
    auto r = create_drive_from_new(root(), drive);
    ASSERT_FALSE(r.ok()) << code;
    EXPECT_EQ(r.error().message, code);
  }
  EXPECT_EQ(load_drives(root())->size(), 1u);
}

TEST_F(DriveRegistry, OnlyOneCloudHistoryDrive) {
  // A missing drives.json is an error here, not the answer false, hence ok() rather than the value
  // is compared.
  EXPECT_EQ(has_cloud_history_drive(root()).ok(), false);  // no file yet
  auto first = create_drive_from_new(root(), cloud_history_drive());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->webdav_usage, "cloud_history");
  EXPECT_TRUE(*has_cloud_history_drive(root()));
  EXPECT_EQ((*find_cloud_history_drive(root()))->id, first->id);

  auto second = create_drive_from_new(root(), cloud_history_drive());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "cloud_history_drive_exists");

  // Patching the cloud-history drive itself with the same usage is fine.
  NewDrive renamed = cloud_history_drive();
  renamed.name = "Renamed";
  auto patched = apply_drive_patch(root(), first->id, renamed);
  ASSERT_TRUE(patched.ok()) << patched.error().message;
  EXPECT_EQ(patched->name, "Renamed");

  NewDrive protection = cloud_history_drive();
  // An unset usage on a webdav drive is filled in as protection, so this one does not break the
  // rule. Its address repeats that of the first drive, which is allowed.
  protection.webdav_usage = std::nullopt;
  auto other = create_drive_from_new(root(), protection);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->webdav_usage, "protection");
  // The rule holds for patches as well as for new drives, or a drive could take the role by being
  // edited.
  auto promoted = apply_drive_patch(root(), other->id, cloud_history_drive());
  ASSERT_FALSE(promoted.ok());
  EXPECT_EQ(promoted.error().message, "cloud_history_drive_exists");

  // Once the first is a protection drive, the other may become the cloud-history one.
  ASSERT_TRUE(apply_drive_patch(root(), first->id, protection).ok());
  EXPECT_FALSE(*has_cloud_history_drive(root()));
  ASSERT_TRUE(apply_drive_patch(root(), other->id, cloud_history_drive()).ok());
  EXPECT_EQ((*find_cloud_history_drive(root()))->id, other->id);
}

TEST_F(DriveRegistry, StatusTransitions) {
  auto added = create_drive_from_new(root(), new_drive("local"));
  ASSERT_TRUE(added.ok());
  for (const char* given : {"online", " SYNCING ", "error", "Offline", "offline"}) {
    auto changed = set_drive_status(root(), added->id, given);
    ASSERT_TRUE(changed.ok()) << given;
    EXPECT_EQ(changed->status, *normalize_drive_status(given));
    EXPECT_EQ((*find_drive(root(), added->id))->status, changed->status);
  }
  // The setter is stricter than loading: an unknown stored status turns into offline, an unknown
  // given one is refused.
  for (const char* bad : {"sleeping", "", "on line"}) {
    auto r = set_drive_status(root(), added->id, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid_input");
  }
  auto missing = set_drive_status(root(), "drive_local_1", "online");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "drive_not_found");

  // The same status again still moves updatedAtMs and rewrites the file.
  put(file(), R"({"v":1,"drives":[)" + drive_obj("") + "]}");
  auto same = set_drive_status(root(), "drive_local_1", "online");
  ASSERT_TRUE(same.ok());
  EXPECT_GT(same->updated_at_ms, 6u);
  EXPECT_EQ(read_drives_file(root())->drives[0].updated_at_ms, same->updated_at_ms);
}

TEST_F(DriveRegistry, DuplicateIdsSetFirstRemoveAll) {
  std::string a = drive_obj("");
  std::string b = R"({"id":"drive_local_1","name":"Second","type":"local","status":"online","createdAtMs":5,"updatedAtMs":6})";
  std::string c = R"({"id":"drive_smb_2","name":"Other","type":"smb","status":"online","createdAtMs":5,"updatedAtMs":6})";
  put(file(), R"({"v":1,"drives":[)" + a + "," + b + "," + c + "]}");
  // An update stops at the first record with the id and leaves the second alone, while removal
  // below takes out both, so that no copy of a removed drive remains.
  ASSERT_TRUE(set_drive_status(root(), "drive_local_1", "error").ok());
  auto drives = read_drives_file(root())->drives;
  EXPECT_EQ(drives[0].status, "error");
  EXPECT_EQ(drives[1].status, "online");
  ASSERT_TRUE(remove_drive_record(root(), "drive_local_1").ok());
  drives = read_drives_file(root())->drives;
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].id, "drive_smb_2");
  auto again = remove_drive_record(root(), "drive_local_1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "drive_not_found");
}

TEST_F(DriveRegistry, MountedFlagAndOverride) {
  auto added = create_drive_from_new(root(), new_drive("local"));
  ASSERT_TRUE(added.ok());
  auto mounted = set_drive_mounted(root(), added->id, true, std::string("/media/w"));
  ASSERT_TRUE(mounted.ok());
  EXPECT_EQ(mounted->mounted, true);
  EXPECT_EQ(mounted->system_mount_path, "/media/w");
  // Mounting without a path keeps the recorded one; unmounting without a path, just below, clears
  // it.
  EXPECT_EQ(set_drive_mounted(root(), added->id, true, std::nullopt)->system_mount_path, "/media/w");
  auto unmounted = set_drive_mounted(root(), added->id, false, std::nullopt);
  EXPECT_EQ(unmounted->mounted, false);
  EXPECT_FALSE(unmounted->system_mount_path.has_value());

  DeltaDriveOverride o;
  // The values lie outside the accepted ranges: 5 is raised to 1048576 and 500 lowered to 64. Both
  // extensions reduce to psd once space, dot and capitals are gone, so one entry remains.
  o.min_file_bytes = 5;
  o.full_snapshot_every_n_versions = 500;
  o.extension_allowlist = std::vector<std::string>{" .PSD", "psd"};
  auto with = set_drive_delta_override_record(root(), added->id, o);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->delta_override->min_file_bytes, 1048576u);
  EXPECT_EQ(with->delta_override->full_snapshot_every_n_versions, 64u);
  EXPECT_EQ(with->delta_override->extension_allowlist, std::vector<std::string>{"psd"});
  EXPECT_EQ((*find_drive(root(), added->id))->delta_override, with->delta_override);
  EXPECT_FALSE(set_drive_delta_override_record(root(), added->id, std::nullopt)->delta_override.has_value());
}

TEST_F(DriveRegistry, UpsertTakesOnlyGeneratedIds) {
  // The spaces are trimmed before the id is checked and stored, so the next call with the bare id
  // finds this record.
  auto inserted = upsert_drive_with_id(root(), " drive_local_42 ", new_drive("local", "A"));
  ASSERT_TRUE(inserted.ok()) << inserted.error().message;
  EXPECT_EQ(inserted->id, "drive_local_42");
  auto patched = upsert_drive_with_id(root(), "drive_local_42", new_drive("local", "B"));
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ(patched->name, "B");
  EXPECT_EQ(patched->created_at_ms, inserted->created_at_ms);
  EXPECT_EQ(load_drives(root())->size(), 1u);
  for (const char* bad : {"", "  ", "../../etc", "drive_local_42/x", "someone_else"}) {
    auto r = upsert_drive_with_id(root(), bad, new_drive("local"));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "invalid_drive_id") << bad;
  }
}

}  // namespace
}  // namespace kelvo
