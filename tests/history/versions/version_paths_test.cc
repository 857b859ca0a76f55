// A version's stored paths in the history tree, reading stored paths back into their
// segments, editor temporary names and the pair id of delta manifests.
#include "history/versions/version_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/unicode_forms.h"
#include "history/chunks/file_pair_id.h"

namespace kelvo::history {
namespace {

// Pins down the names that stored versions depend on: the relative paths of a version's files, the
// parsing of such paths, the recognition of editor temporary names and the hashed ids of file
// pairs. Most tests are tables of literal inputs and results. The literals matter because files
// already on disk are found by these exact names, so a changed expectation means that stored data
// is no longer reached.
TEST(VersionPaths, EachStoredFileOfAVersionHasItsSuffixBesideTheDocument) {
  struct Case {
    std::string file, version, snapshot, manifest, thumb, thumb_hq;
  };
  // A slash in the file name becomes two underscores, so docs/poster.png is one folder,
  // docs__poster.png. The version id "../x/y" likewise ends as the single segment __x_y. The last
  // extension alone picks the thumbnail kind: a.psd.bak gets the plain ones.
  const Case cases[] = {
      {"docs/poster.png", "v1", "History/local/drive_1/docs__poster.png/v1.bin",
       "History/local/drive_1/docs__poster.png/v1.manifest.json",
       "History/local/drive_1/docs__poster.png/v1.thumb.png",
       "History/local/drive_1/docs__poster.png/v1.thumb.hq.png"},
      // psd and psb in any case get the composite thumbnails
      {"art.PSD", "v2", "History/local/drive_1/art.PSD/v2.bin", "History/local/drive_1/art.PSD/v2.manifest.json",
       "History/local/drive_1/art.PSD/v2.thumb.comp.png", "History/local/drive_1/art.PSD/v2.thumb.comp.hq.png"},
      {"big.psb", "v3", "History/local/drive_1/big.psb/v3.bin", "History/local/drive_1/big.psb/v3.manifest.json",
       "History/local/drive_1/big.psb/v3.thumb.comp.png", "History/local/drive_1/big.psb/v3.thumb.comp.hq.png"},
      // the version segment is the ASCII segment of the id: "/" and ".." never escape
      {"a.psd.bak", "../x/y", "History/local/drive_1/a.psd.bak/__x_y.bin",
       "History/local/drive_1/a.psd.bak/__x_y.manifest.json", "History/local/drive_1/a.psd.bak/__x_y.thumb.png",
       "History/local/drive_1/a.psd.bak/__x_y.thumb.hq.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(version_snapshot_rel_path("drive_1", c.file, c.version), c.snapshot);
    EXPECT_EQ(version_manifest_rel_path("drive_1", c.file, c.version), c.manifest);
    EXPECT_EQ(version_thumb_rel_path("drive_1", c.file, c.version), c.thumb);
    EXPECT_EQ(version_thumb_hq_rel_path("drive_1", c.file, c.version), c.thumb_hq);
  }
}

TEST(VersionPaths, NfdAndNfcNamesHaveTheirOwnPaths) {
  const std::string nfc = to_nfc("보고서.psd");
  const std::string nfd = to_nfd(nfc);
  // If the two forms were equal, the checks below would prove nothing.
  ASSERT_NE(nfc, nfd);
  // The path keeps the name's form byte for byte; normalising it here would make two distinct
  // files share one folder.
  EXPECT_EQ(version_snapshot_rel_path("d", nfd, "v"), "History/local/d/" + nfd + "/v.bin");
  EXPECT_EQ(version_snapshot_rel_path("d", nfc, "v"), "History/local/d/" + nfc + "/v.bin");
}

TEST(VersionPaths, ParsesStoredPathsBackIntoTheirSegments) {
  struct Case {
    std::string rel;
    std::optional<HistoryPathSegments> want;
  };
  // A path needs something below the file's folder, so history.json directly under the drive gives
  // nothing. Deeper levels are ignored: d/f/sub/x still gives d and f. The prefix is matched with
  // its case, and an empty drive segment is returned as empty, not refused.
  const Case cases[] = {
      {"History/local/d/f/x.manifest.json", HistoryPathSegments{"d", "f"}},
      {"History/local/d/f/sub/x", HistoryPathSegments{"d", "f"}},
      {"History/local/d/history.json", std::nullopt},
      {"history/local/d/f/x", std::nullopt},
      {" History/local/d/f/x", std::nullopt},  // only the staging form is trimmed
      {"History/local//f/x", HistoryPathSegments{"", "f"}},
      {"Metadata/cloud_upload_staging/d/f/v.bin", HistoryPathSegments{"d", "f"}},
      {"  Metadata/cloud_upload_staging/d/f/v.bin \n", HistoryPathSegments{"d", "f"}},
      {"Metadata/cloud_upload_staging/d/f", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(parse_history_local_rel_path(c.rel), c.want);
  }
}

TEST(VersionPaths, EditorTemporaryNamesAreRecognisedByTheirLastComponent) {
  struct Case {
    std::string name;
    bool want;
  };
  // A backslash separates components too. The marker .sb- must be in lower case and in the last
  // component, and nothing has to follow it; in a folder name it does not count.
  const Case cases[] = {
      {"dir\\pic.psd.sb-1a2b", true}, {"pic.psd.sb-", true},     {" /pic.sb-x ", true},
      {"pic.SB-1", false},            {".sb-dir/pic.psd", false}, {"   ", false},
      {"///", false},                 {"pic.psd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_editor_temp_file_name(c.name), c.want);
  }
}

TEST(FilePairId, IsTheShaOfBothTextsJoinedByAZeroByte) {
  // The id is 32 hex digits, half the length of a full SHA-256 in hex.
  EXPECT_EQ(sha256_pair_id32("a", "b"), "59b271ae1bbcb1d31d41929817f4b16f");
  EXPECT_EQ(sha256_pair_id32("", ""), "6e340b9cffb37a989ca544e6bb780a2c");
  // the zero byte keeps the boundary: ("ab", "") and ("a", "b") differ
  EXPECT_NE(sha256_pair_id32("ab", ""), sha256_pair_id32("a", "b"));
}

TEST(FilePairId, ManifestFileIdUsesTheFileKeysOfDriveAndName) {
  // Written in decomposed form so that both forms can be derived from one name.
  const std::string nfd = to_nfd("보고서.psd");
  // The composed name's id as earlier builds made it; the decomposed name one of its own.
  EXPECT_EQ(delta_manifest_file_id("drive_1", "/" + to_nfc(nfd) + "/"), "43b853d81baf9e37cb9ea63d8e675439");
  // As with the paths, the two forms of a name are two files and must not share an id.
  EXPECT_NE(delta_manifest_file_id("drive_1", nfd), delta_manifest_file_id("drive_1", to_nfc(nfd)));
  // A backslash is not folded into a slash here, although the temporary name check treats both as
  // separators.
  EXPECT_NE(delta_manifest_file_id("drive_1", "a\\b.psd"), delta_manifest_file_id("drive_1", "a/b.psd"));
}

}  // namespace
}  // namespace kelvo::history
