// Cloud version rows read through the record kit and mapped onto history rows, with
// the stable id table on disk; and the checks an upload of a delta version makes on
// real manifests and chunks in the staging area and the history root.
#include "history/location/cloud_version_mapping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/delta_writer.h"
#include "history/chunks/file_pair_id.h"
#include "history/documents/document_paths.h"
#include "history/location/cloud_upload_content.h"
#include "history/location/stable_file_ids.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_paths.h"
#include "support/chunk_content.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CloudVersionMapping : public ::testing::Test {
 protected:
  // Lays the case's keys over a valid default row, so a case names only what it changes. The row
  // passes through JSON text and the record reader, which puts the reader's handling of fields
  // under test too. The default stable id is not in the table, so such a row belongs to no local
  // file.
  IoResult<RecentFileItem> map(json row) {
    json full = {{"versionId", "cv-1"}, {"stableFileId", "sid-unknown"}, {"createdAt", "2024-05-01T10:00:00Z"},
                 {"reason", "manual_backup"}};
    full.update(row);
    auto dto = kit::read_json_text<CloudTimelineVersionDto>(full.dump());
    EXPECT_TRUE(dto.ok()) << full.dump();
    return map_cloud_versions_to_virtual_drive(data_.path(), std::move(*dto));
  }
  testing::TempFolder data_;
};

TEST_F(CloudVersionMapping, RowsMapOntoTheirLocalFileOrTheVirtualDrive) {
  ASSERT_TRUE(set_stable_file_id(data_.path(), "d1", "art/one.psd", "sid-one").ok());
  // The same id is given to files on two drives, which leaves no single local file to choose.
  ASSERT_TRUE(set_stable_file_id(data_.path(), "d1", "a.psd", "sid-two").ok());
  ASSERT_TRUE(set_stable_file_id(data_.path(), "d2", "b.psd", "sid-two").ok());
  // Each case gives the keys that differ from the default row and a check on the mapped result.
  struct Case {
    std::string name;
    json row;
    std::function<void(const RecentFileItem&)> check;
  };
  // Times with an offset are turned into UTC: 19:00:00.250 at +09:00 is 10:00:00.250Z, so the
  // result is the plain 10:00 value 1714557600000 plus 250. A space in place of the T is accepted.
  const std::vector<Case> cases = {
      {"one local file", {{"stableFileId", "sid-one"}},
       [](const RecentFileItem& i) {
         EXPECT_EQ(i.drive_id, "d1");
         EXPECT_EQ(i.file_name, "art/one.psd");
         EXPECT_FALSE(i.drive_name);
       }},
      {"two local files share the id", {{"stableFileId", "sid-two"}, {"displayName", "a.psd"}},
       [](const RecentFileItem& i) {
         // Neither d1 nor d2 is picked; the row goes to the virtual drive and takes its display
         // name as file name.
         EXPECT_EQ(i.drive_id, "__cloud_history_server__");
         EXPECT_EQ(i.drive_name, std::optional<std::string>("클라우드 히스토리"));
         EXPECT_EQ(i.file_name, "a.psd");
       }},
      {"a blank relative path gives the display name", {{"relativePath", "   "}, {"displayName", "a.psd"}},
       [](const RecentFileItem& i) { EXPECT_EQ(i.file_name, "a.psd"); }},
      {"both blank give the stable id", {{"relativePath", " "}, {"displayName", ""}},
       [](const RecentFileItem& i) { EXPECT_EQ(i.file_name, "sid-unknown"); }},
      {"a blank reason is saved", {{"reason", "  "}},
       [](const RecentFileItem& i) { EXPECT_EQ(i.reason, "saved"); }},
      {"a label equal to the reason is the reason's label", {{"reasonLabel", " manual_backup "}},
       [](const RecentFileItem& i) { EXPECT_EQ(i.reason_label, reason_label_or_default("manual_backup", "")); }},
      {"a label that is another code is the reason's label", {{"reasonLabel", "auto_saved"}},
       [](const RecentFileItem& i) { EXPECT_EQ(i.reason_label, reason_label_or_default("manual_backup", "")); }},
      {"an own label is kept trimmed", {{"reasonLabel", "  Final cut "}},
       [](const RecentFileItem& i) { EXPECT_EQ(i.reason_label, "Final cut"); }},
      {"createdAt as milliseconds", {{"createdAt", "2024-05-01T10:00:00Z"}},
       [](const RecentFileItem& i) { EXPECT_EQ(i.timestamp_ms, 1714557600000u); }},
      {"an offset and a fraction", {{"createdAt", "2024-05-01 19:00:00.250+09:00"}},
       [](const RecentFileItem& i) { EXPECT_EQ(i.timestamp_ms, 1714557600250u); }},
      {"an unreadable time is 0", {{"createdAt", "yesterday"}},
       [](const RecentFileItem& i) { EXPECT_EQ(i.timestamp_ms, 0u); }},
      {"a time before 1970 is 0", {{"createdAt", "1969-12-31T23:59:59Z"}},
       [](const RecentFileItem& i) { EXPECT_EQ(i.timestamp_ms, 0u); }},
      {"ids, source and storage", {{"storage", {{"type", " "}, {"tier", "archive"}}}, {"deviceId", "mac-1"}},
       [](const RecentFileItem& i) {
         EXPECT_EQ(i.id, "cv-1");
         EXPECT_EQ(i.cloud_version_id, std::optional<std::string>("cv-1"));
         EXPECT_EQ(i.source, std::optional<std::string>("cloud"));
         // The blank type falls back to "cloud", the tier is kept, and the device id comes from
         // the row itself, not from its storage object.
         EXPECT_EQ(i.storage, std::optional<RecentItemStorage>(RecentItemStorage{"cloud", "mac-1", "archive"}));
         EXPECT_FALSE(i.storage_pool_id);
       }},
      {"texts trimmed, blanks absent, a code summary dropped",
       {{"summary", "manual_backup"}, {"milestoneTitle", " Draft "}, {"status", " "}, {"kind", " Delta "},
        {"manifestId", std::string(64, 'a')}},
       [](const RecentFileItem& i) {
         // A summary that is only a reason code tells the reader nothing, so it is dropped. The
         // manifest id in this row is needed, since a delta without one is refused.
         EXPECT_FALSE(i.summary);
         EXPECT_EQ(i.milestone_title, std::optional<std::string>("Draft"));
         EXPECT_FALSE(i.status);
         EXPECT_EQ(i.kind, std::optional<std::string>("Delta")) << "kind keeps its case";
         EXPECT_EQ(i.manifest_id, std::optional<std::string>(std::string(64, 'a')));
       }},
      {"parents and branch type", {{"parentIds", {" p1 ", "", "p2"}}, {"branchId", " take/3 "}},
       [](const RecentFileItem& i) {
         // Each id is trimmed, the blank one is left out and the order stays.
         EXPECT_EQ(i.parent_ids, (std::vector<std::string>{"p1", "p2"}));
         // Only the part before the slash counts: " take/3 " gives "take".
         EXPECT_EQ(i.branch_type, std::optional<std::string>("take"));
       }},
      {"no branch is main", json::object(), [](const RecentFileItem& i) {
         EXPECT_EQ(i.branch_type, std::optional<std::string>("main"));
       }},
      {"a note cut, tags bounded",
       {{"note", " " + std::string(70000, 'n') + " "}, {"tags", [] {
          json tags = json::array();
          // Even numbers give blank tags and odd ones give padded names. The first 128 entries
          // hold the odd numbers 1 to 127, which are 64 tags; filtering before the cut would let
          // later ones in.
          for (int k = 0; k < 200; ++k) tags.push_back(k % 2 ? " tag" + std::to_string(k) + " " : "   ");
          return tags;
        }()}},
       [](const RecentFileItem& i) {
         // The note has 70000 letters between two spaces and is cut to 65536 bytes instead of
         // being refused.
         EXPECT_EQ(i.note.size(), 65536u);
         EXPECT_EQ(i.tags.size(), 64u) << "the non-blank ones of the first 128";
         EXPECT_EQ(i.tags.front(), "tag1");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = map(c.row);
    ASSERT_TRUE(item.ok()) << item.error().message;
    c.check(*item);
  }
}

TEST_F(CloudVersionMapping, InconsistentManifestRowsAreInvalidData) {
  // The accepted form of a manifest id here: 64 lower-case characters.
  const std::string good = std::string(64, 'b');
  struct Case {
    json row;
    bool ok;
  };
  // Manifest ids are taken literally: an upper-case letter, a trailing space or 63 characters make
  // the row invalid. Kinds are compared trimmed and without regard to case, so " Delta " needs a
  // manifest just as "delta" does. A full snapshot must not have one, while "chunked" may. When
  // `kind` is "other", a commitKind of "delta" no longer demands a manifest.
  const std::vector<Case> cases = {
      {{{"manifestId", std::string(64, 'B')}}, false},
      {{{"manifestId", good + " "}}, false},
      {{{"manifestId", good.substr(1)}}, false},
      {{{"kind", " Delta "}}, false},
      {{{"kind", "delta"}, {"manifestId", good}}, true},
      {{{"kind", "full_snapshot"}, {"manifestId", good}}, false},
      {{{"kind", "FULL_SNAPSHOT"}}, true},
      {{{"commitKind", " DELTA "}}, false},
      {{{"commitKind", "delta"}, {"manifestId", good}}, true},
      {{{"kind", "other"}, {"commitKind", "delta"}}, true},
      {{{"kind", "chunked"}, {"manifestId", good}}, true},
  };
  for (const Case& c : cases) {
    auto item = map(c.row);
    EXPECT_EQ(item.ok(), c.ok) << c.row.dump();
    if (!item.ok()) {
      EXPECT_EQ(item.error().message, "invalid_data") << c.row.dump();
    }
  }
}

// Writes real delta versions with the production writer, so the checks before an upload meet
// manifests and chunks that truly belong together until a test damages them.
class CloudUploadContent : public ::testing::Test {
 protected:
  // A delta version of `file` written into the staging area or the history root; its
  // manifest's stored path.
  std::string write_delta(bool staged, const std::string& file, const std::string& content) {
    const std::string staging_chunks = cloud_upload_staging_dir(drive_, file);
    // Cuts the last six characters off the chunk folder's path so that the staged manifest lies
    // beside that folder. This holds only while the folder's name keeps that length.
    const std::string rel = staged ? staging_chunks.substr(0, staging_chunks.size() - 6) + "v1.manifest.json"
                                   : version_manifest_rel_path(drive_, file, "v1");
    // Staged paths are relative to the data folder and local ones to the history root, so root,
    // chunk folder and manifest path must be switched together.
    const fs::path root = staged ? data_.path() : history_root(data_.path());
    const std::string chunks = staged ? cloud_upload_staging_dir(drive_, file) : local_chunk_dir_rel_for_file(drive_, file);
    // The manifest carries an id made from drive and file name, which is what later ties it to one
    // file.
    DeltaWriteTarget target{root, chunks, *history_rel_to_abs(root, rel), delta_manifest_file_id(drive_, file), 1, file};
    auto written = write_local_delta_version(target, content, ChunkingMode::fixed_4m);
    EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().message);
    return rel;
  }
  // Turns the outcome into one word, "ok" or the error's message, so a table can compare it
  // directly.
  std::string prepare(const std::string& rel, const std::string& file = "cover.psd") {
    auto prepared = prepare_cloud_upload_content(data_.path(), rel, std::nullopt, drive_, file);
    return prepared.ok() ? "ok" : prepared.error().message;
  }
  testing::TempFolder data_;
  const std::string drive_ = "d1";
};

TEST_F(CloudUploadContent, AManifestAndItsChunksAreCheckedBeforeTheUpload) {
  // 5 << 20 is 5 MiB; with fixed chunks of 4 MiB that gives one full chunk and one of 1 MiB, hence
  // the two chunks expected below.
  const std::string content = testing::chunk_test_seeded_bytes(5, 5 << 20);
  const std::string staged = write_delta(true, "cover.psd", content);
  const std::string local = write_delta(false, "cover.psd", content);
  // Same bytes under another name: only the file the manifest was written for differs, so a
  // refusal cannot come from the content.
  const std::string other = write_delta(true, "other.psd", content);
  // White space in front of the path is tolerated here, whereas the table below shows that it is
  // refused after the name.
  auto prepared = prepare_cloud_upload_content(data_.path(), "  " + staged, std::nullopt, drive_, "cover.psd");
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(prepared->content_root, data_.path());
  EXPECT_EQ(prepared->chunk_dir_rel, cloud_upload_staging_dir(drive_, "cover.psd"));
  EXPECT_EQ(prepared->manifest.chunks.size(), 2u);
  EXPECT_EQ(prepared->manifest_bytes, fs::file_size(prepared->manifest_path));

  // The whole staging tree is copied, so the manifest and its chunks do exist under the similar
  // name. The refusal in the table is then about the folder and not about a missing file.
  const fs::path x_folder = data_.path() / "Metadata/cloud_upload_stagingX";
  fs::create_directories(x_folder);
  fs::copy(data_.path() / "Metadata/cloud_upload_staging", x_folder, fs::copy_options::recursive);
  std::string x_rel = staged;
  x_rel.replace(0, std::string("Metadata/cloud_upload_staging").size(), "Metadata/cloud_upload_stagingX");
  // The prefix test alone says yes to this folder, so the preparation has to refuse it by a
  // stricter check of its own.
  EXPECT_TRUE(is_cloud_upload_staging_path("   " + x_rel));

  struct Case {
    std::string name;
    std::string rel;
    std::string expected;
  };
  // Both roots are accepted for the file's own manifest. The one of other.psd is complete and
  // readable but is refused for cover.psd.
  const std::vector<Case> cases = {
      {"staged", staged, "ok"},
      {"in the history root", local, "ok"},
      {"not a manifest", staged + ".bak", "invalid_data"},
      {"trailing white space after the name", staged + " ", "invalid_data"},
      {"a folder that only begins like the staging area", x_rel, "invalid_data"},
      {"another file's manifest", other, "invalid_data"},
      {"a path with ..", "Metadata/cloud_upload_staging/../x.manifest.json", "invalid_data"},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare(c.rel), c.expected) << c.name;

  // A chunk gone or changed fails the whole preparation.
  const ChunkEntry& first = prepared->manifest.chunks.front();
  // Chunks are found by their hash, so the path can be worked out from the manifest's entry.
  const fs::path chunk = *resolve_chunk_path(data_.path(), prepared->chunk_dir_rel, first.hash);
  const std::string bytes = testing::slurp(chunk);
  // The replacement has the same length, so comparing sizes would not notice it; the content
  // itself must be checked.
  testing::put(chunk, std::string(bytes.size(), 'x'));
  EXPECT_NE(prepare(staged), "ok");
  fs::remove(chunk);
  // A missing chunk has its own code, and one is enough to refuse the manifest although the second
  // chunk is still there.
  EXPECT_EQ(prepare(staged), "path_not_found");
}

TEST_F(CloudUploadContent, AManifestOfExactly16MiBPassesAndOneByteMoreIsTooLarge) {
  const std::string staged = write_delta(true, "cover.psd", "small content");
  const fs::path manifest = data_.path() / staged;
  const std::string text = testing::slurp(manifest);
  for (uint64_t size : {kCloudUploadManifestMaxBytes, kCloudUploadManifestMaxBytes + 1}) {
    // Spaces after the JSON text keep it readable, so the two rounds differ only in size: 16777216
    // bytes pass and 16777217 do not.
    testing::put(manifest, text + std::string(size - text.size(), ' '));
    EXPECT_EQ(prepare(staged), size == kCloudUploadManifestMaxBytes ? "ok" : "manifest_too_large") << size;
  }
}

// An empty result means refused, which is different from 0, the valid value of the first moment of
// 1970. The row mapping above shows such refused times as 0.
TEST(Rfc3339ToUnixMs, ReadsDateTimesAndRefusesDatesThatDoNotExist) {
  struct Case {
    const char* text;
    std::optional<uint64_t> ms;
  };
  // 21:00 at +09:00 is 12:00Z, so that row equals the one before it without its 250 ms. Second 60
  // is accepted and runs over into the first second of 2026, and a lower-case t and z are read as
  // well. A time without an offset is refused, since its moment is not known.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:00:00.250Z", 1709208000250},
      {"2024-02-29 21:00:00+09:00", 1709208000000},
      {"2025-12-31t23:59:60z", 1767225600000},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2025-01-01T00:00:00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_to_unix_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace kelvo::history
