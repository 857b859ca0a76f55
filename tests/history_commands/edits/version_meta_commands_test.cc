// The version metadata and annotation commands through the real dispatcher, on
// versions made by real captures, with the real timeline archive.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_database.h"
#include "archive/archive_writers.h"
#include "history_commands/history_edits_fixture.h"

namespace kelvo {
namespace {

using testing::HistoryEditsTest;

// Sends update, append and delete calls for one version and then checks where the result lands:
// the returned JSON, the stored history document, the archive row and the activity entries. Most
// tests begin with a capture and pass its id on in the arguments; one writes an archive row
// directly, for a file that has no history. Activity metas come back newest first, so index 0
// belongs to the last call that wrote one. The fixture's state is shared by the commands and the
// checks, so the order of calls inside a test matters.
class VersionMetaCommandsTest : public HistoryEditsTest {
 protected:
  // The archive's row of a version, none when it has none.
  std::optional<archive::ArchiveMetaRow> archive_row(const std::string& id, const std::string& file) {
    // A failed open or read also gives none, but EXPECT has then already failed the test. None
    // without a failure therefore means that the row is absent.
    auto session = archive::open_archive_session(state());
    EXPECT_TRUE(session.ok());
    if (!session.ok()) return std::nullopt;
    auto row = archive::timeline_archive_read_meta_row(session->conn, id, testing::kEditsDrive, file);
    EXPECT_TRUE(row.ok());
    return row.ok() ? *row : std::nullopt;
  }
};

TEST_F(VersionMetaCommandsTest, APinAloneSetsTheMilestoneAndTakingItAwayClearsMilestoneAndTitle) {
  const std::string id = capture("cover.psd", "layer one");
  auto pinned = ok("history_update_version_meta", args({{"fileName", "cover.psd"}, {"versionId", id}, {"pinned", true}}));
  EXPECT_EQ(pinned["pinned"], true);
  EXPECT_EQ(pinned["isMilestone"], true);
  // The padded title goes in after the pin, so that unpinning has a stored title to clear as well
  // as the flag.
  ok("history_update_version_meta",
     args({{"fileName", "cover.psd"}, {"versionId", id}, {"milestoneTitle", "  Final art  "}}));

  auto unpinned =
      ok("history_update_version_meta", args({{"fileName", "cover.psd"}, {"versionId", id}, {"pinned", false}}));
  EXPECT_EQ(unpinned["pinned"], false);
  EXPECT_EQ(unpinned["isMilestone"], false);
  EXPECT_FALSE(unpinned.contains("milestoneTitle")) << unpinned.dump();
  // Loads the document again from disk, which shows that the cleared fields were persisted and not
  // just left out of the answer.
  const auto stored = version_in(history_of("cover.psd"), id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->is_milestone);
  EXPECT_FALSE(stored->milestone_title.has_value());

  // Three successful updates leave three entries, one per call, including the one that only set a
  // title.
  auto metas = activity_of("history.version_meta");
  ASSERT_EQ(metas.size(), 3u);
  // Comparing the whole object also proves that no other key gets into the meta. This is the unpin
  // call, and metas[2] below is the first pin.
  EXPECT_EQ(metas[0], nlohmann::json({{"driveId", testing::kEditsDrive},
                                      {"fileName", "cover.psd"},
                                      {"versionId", id},
                                      {"pinned", false},
                                      {"hasNote", false}}));
  EXPECT_EQ(metas[2]["pinned"], true);
}

TEST_F(VersionMetaCommandsTest, ANoteAndTagsReachTheHistoryTheArchiveAndTheActivityMeta) {
  const std::string id = capture("poster.png", "blue sky");
  // The spaces test three kinds of trimming at once: the padded id still finds the version, the
  // note loses its outer blanks, and the blank second tag is dropped, so two tags become one.
  auto changed = ok("history_update_version_meta",
                    args({{"fileName", "poster.png"}, {"versionId", " " + id + " "}, {"note", " client draft "},
                          {"tags", {"review", " "}}}));
  EXPECT_EQ(changed["note"], "client draft");
  EXPECT_EQ(changed["tags"], nlohmann::json({"review"}));
  // This version's summary follows its note, although the call never names a summary.
  EXPECT_EQ(changed["summary"], "client draft");
  auto row = archive_row(id, "poster.png");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->note, "client draft");
  // The archive keeps tags as JSON text, so they are parsed before comparing and spacing cannot
  // matter.
  EXPECT_EQ(nlohmann::json::parse(row->tags_json), nlohmann::json({"review"}));
  auto metas = activity_of("history.version_meta");
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0]["fileName"], "poster.png") << "the trimmed arguments";
  EXPECT_EQ(metas[0]["versionId"], id);
  EXPECT_EQ(metas[0]["hasNote"], true);
}

TEST_F(VersionMetaCommandsTest, NoOptionalFieldStillRecordsTheActivityAndReindexesTheVersion) {
  const std::string id = capture("logo.svg", "<svg/>");
  {
    // Removing the row first means that a row found later can only come from the update. The inner
    // block ends this session before the command runs.
    auto session = archive::open_archive_session(state());
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(archive::timeline_archive_delete_version(session->conn, id).ok());
  }
  ASSERT_FALSE(archive_row(id, "logo.svg").has_value());
  auto same = ok("history_update_version_meta", args({{"fileName", "logo.svg"}, {"versionId", id}}));
  EXPECT_EQ(same["id"], id);
  EXPECT_TRUE(archive_row(id, "logo.svg").has_value()) << "written into the archive again";
  EXPECT_EQ(activity_of("history.version_meta").size(), 1u);
}

TEST_F(VersionMetaCommandsTest, AVersionOnlyTheArchiveKnowsTakesItsMilestoneFromTheTitleAlone) {
  // Nothing is captured for gone.psd, so the update finds no history document and has to fall back
  // to this archive row.
  history::LocalHistory keys;
  keys.drive_id = testing::kEditsDrive;
  keys.file_name = "gone.psd";
  history::LocalHistoryVersion archived;
  archived.id = "ev_archived";
  archived.timestamp_ms = 1'700'000'000'000;
  archived.reason = "saved";
  archived.is_milestone = true;
  archived.milestone_title = std::string("Old");
  ASSERT_TRUE(archive::timeline_archive_upsert_version(state(), keys, archived).ok());

  // The row starts as a milestone titled "Old". With no milestoneTitle in the call, both flags end
  // at 0 even though the call sends true for each.
  auto cleared = ok("history_update_version_meta", args({{"fileName", "gone.psd"},
                                                        {"versionId", "ev_archived"},
                                                        {"isMilestone", true},
                                                        {"pinned", true}}));
  EXPECT_EQ(cleared["id"], "ev_archived");
  EXPECT_EQ(cleared["isMilestone"], false) << "no title clears it, whatever isMilestone says";
  EXPECT_EQ(cleared["pinned"], false) << "a pin in the same call is not applied";
  EXPECT_EQ(archive_row("ev_archived", "gone.psd")->is_milestone, 0);
  EXPECT_EQ(archive_row("ev_archived", "gone.psd")->pinned, 0);

  auto titled = ok("history_update_version_meta",
                   args({{"fileName", "gone.psd"}, {"versionId", "ev_archived"}, {"milestoneTitle", " Print "}}));
  EXPECT_EQ(titled["isMilestone"], true);
  EXPECT_EQ(titled["milestoneTitle"], "Print");
  // The row still holds the reason "saved", as the note call below shows. An empty reason here is
  // a property of this answer, not lost data.
  EXPECT_EQ(titled["reason"], "") << "only the id, the flag and the title: " << titled.dump();
  EXPECT_EQ(archive_row("ev_archived", "gone.psd")->milestone_title, std::optional<std::string>("Print"));

  auto noted = ok("history_update_version_meta",
                  args({{"fileName", "gone.psd"}, {"versionId", "ev_archived"}, {"note", "kept offline"}}));
  EXPECT_EQ(noted["note"], "kept offline");
  EXPECT_EQ(noted["reason"], "saved") << "rebuilt from the archive row";
  EXPECT_TRUE(activity_of("history.version_meta").empty()) << "the archive fallback writes no activity";
}

TEST_F(VersionMetaCommandsTest, AVersionKnownNowhereAnswersTheHistoryCodeAfterTryingTheArchive) {
  // Gives known.txt a history, so that its cases miss on the version alone. never.txt has no
  // history at all, which is why its code differs.
  const std::string id = capture("known.txt", "text");
  (void)id;
  struct Case {
    const char* file;
    nlohmann::json fields;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{{"known.txt", {{"note", "x"}}, "version_not_found"},
                                         {"known.txt", {{"isMilestone", true}}, "version_not_found"},
                                         {"known.txt", nlohmann::json::object(), "version_not_found"},
                                         {"never.txt", {{"pinned", true}}, "path_not_found"}}) {
    // The base arguments name the missing version, and update then merges in the fields of the
    // case. The code stays the same whichever fields are sent.
    nlohmann::json call = args({{"fileName", c.file}, {"versionId", "ev_missing"}});
    call.update(c.fields);
    EXPECT_EQ(rejected("history_update_version_meta", call), c.code) << call.dump();
  }
}

TEST_F(VersionMetaCommandsTest, OverLongInputIsRefusedBeforeAnythingChanges) {
  const std::string id = capture("limits.txt", "text");
  // One tag above the limit of 128. The other oversized values below also exceed their limits by
  // exactly one: 65537, 257 and 2049.
  const std::vector<std::string> many_tags(129, "t");
  for (const nlohmann::json& fields : std::vector<nlohmann::json>{
           {{"note", std::string(65537, 'n')}},
           {{"tags", many_tags}},
           {{"tags", {std::string(257, 't')}}},
           {{"milestoneTitle", std::string(2049, 'm')}},
           {{"versionId", "path:" + id}},
           {{"versionId", "   "}},
           {{"fileName", ""}}}) {
    // Each call also carries a valid pin. If a check ran only after the pin was applied, the
    // version would be left pinned and the check after the loop would fail. Merging the case's
    // fields replaces the good file name or id where the case supplies its own.
    nlohmann::json call = args({{"fileName", "limits.txt"}, {"versionId", id}, {"pinned", true}});
    call.update(fields);
    EXPECT_EQ(rejected("history_update_version_meta", call), "invalid_input") << fields.dump().substr(0, 80);
  }
  EXPECT_FALSE(version_in(history_of("limits.txt"), id)->pinned);
  EXPECT_TRUE(activity_of("history.version_meta").empty());
  // The limits themselves pass.
  const std::vector<std::string> full_tags(128, std::string(256, 't'));
  // Every limit is reached in a single call, so the bounds are inclusive and do not add up against
  // each other.
  ok("history_update_version_meta",
     args({{"fileName", "limits.txt"}, {"versionId", id}, {"note", std::string(65536, 'n')}, {"tags", full_tags},
           {"milestoneTitle", std::string(2048, 'm')}}));
}

TEST_F(VersionMetaCommandsTest, AnnotationsNeedANoteOrATagAndAreRemovedByTheirId) {
  const std::string id = capture("story.md", "# one");
  // A note of blanks counts as no note, and without tags nothing is left to annotate with.
  EXPECT_EQ(rejected("history_append_version_annotation",
                     args({{"fileName", "story.md"}, {"versionId", id}, {"note", "  "}})),
            "invalid_data");
  // A single tag is enough, even beside an empty note.
  auto tagged = ok("history_append_version_annotation",
                   args({{"fileName", "story.md"}, {"versionId", id}, {"note", ""}, {"tags", {"approved"}}}));
  EXPECT_EQ(tagged["tags"], nlohmann::json({"approved"}));
  auto noted = ok("history_append_version_annotation",
                  args({{"fileName", "story.md"}, {"versionId", id}, {"note", "second pass"}}));
  ASSERT_EQ(noted["annotations"].size(), 2u);
  // Annotation ids are not chosen by the caller, so the id to delete is taken from the answer.
  const std::string first_id = noted["annotations"][0]["id"];

  // An unknown annotation answers with the same code as an unknown version.
  EXPECT_EQ(rejected("history_delete_version_annotation",
                     args({{"fileName", "story.md"}, {"versionId", id}, {"annotationId", "ann_unknown"}})),
            "version_not_found");
  auto left = ok("history_delete_version_annotation",
                 args({{"fileName", "story.md"}, {"versionId", id}, {"annotationId", first_id}}));
  ASSERT_EQ(left["annotations"].size(), 1u);
  EXPECT_NE(left["annotations"][0]["id"], first_id);
  const auto stored = version_in(history_of("story.md"), id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->annotations.size(), 1u);
  // Compares the two stores with each other, so it holds whatever note the remaining annotation
  // leaves on the version.
  EXPECT_EQ(archive_row(id, "story.md")->note, stored->note) << "the archive follows";
  EXPECT_TRUE(activity_of("history.version_meta").empty()) << "annotations write no activity";
}

TEST_F(VersionMetaCommandsTest, OnlyAVersionWithACloudIdIsSentToTheCloudAndAFailedSendStillSucceeds) {
  // The test keeps its own pointer to the client it registers, so it can set errors and read the
  // recorded calls later.
  auto cloud = std::make_shared<testing::RecordingCloudEdits>();
  state().services->provide<history::CloudVersionEdits>(cloud);
  const std::string local_only = capture("a.txt", "one");
  const std::string blank_cloud = capture("a.txt", "two");
  const std::string in_cloud = capture("a.txt", "three");
  // Sets up three states: local_only keeps no cloud id, blank_cloud gets only spaces, and in_cloud
  // gets a padded id.
  edit_history("a.txt", [&](history::LocalHistory& doc) {
    for (auto& v : doc.versions) {
      if (v.id == blank_cloud) v.cloud_version_id = std::string("   ");
      if (v.id == in_cloud) v.cloud_version_id = std::string(" cv-42 ");
    }
  });
  for (const auto& id : {local_only, blank_cloud}) {
    ok("history_append_version_annotation", args({{"fileName", "a.txt"}, {"versionId", id}, {"note", "n"}}));
  }
  // A cloud id of spaces counts as none, so neither append reached the client.
  EXPECT_TRUE(cloud->patched.empty());

  // The recording client stores a call before it returns this error, so failed sends are still
  // counted in patched.
  cloud->patch_error = "connection_failed";
  ::testing::internal::CaptureStderr();
  // The call must succeed although the send fails; the failure shows up only in the captured
  // stderr.
  auto sent = ok("history_append_version_annotation",
                 args({{"fileName", "a.txt"}, {"versionId", in_cloud}, {"note", "for the client"}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent["note"], "for the client");
  ASSERT_EQ(cloud->patched.size(), 1u);
  EXPECT_EQ(cloud->patched[0].first, "cv-42") << "the trimmed id";
  EXPECT_EQ(cloud->patched[0].second.note, "for the client");
  EXPECT_NE(err.find("cloud annotation push failed: connection_failed\n"), std::string::npos) << err;

  ::testing::internal::CaptureStderr();
  // Removes the version's only annotation. Reading the captured text above ended that capture, so
  // a second one was started for this call.
  ok("history_delete_version_annotation",
     args({{"fileName", "a.txt"}, {"versionId", in_cloud}, {"annotationId", sent["annotations"][0]["id"]}}));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("cloud annotation delete push failed: connection_failed"),
            std::string::npos);
  // Deleting an annotation patches the cloud version again, so the count grows from one to two.
  ASSERT_EQ(cloud->patched.size(), 2u);
  EXPECT_EQ(cloud->patched[1].second.note, "") << "the deletion reaches the cloud as the new note";
}

TEST_F(VersionMetaCommandsTest, ABrokenIoLockAnswersIoErrorAndWritesNothing) {
  const std::string id = capture("locked.txt", "x");
  // The lock is broken after the capture, so the version exists and an applied pin would be
  // visible in the check below.
  state().io_lock->mark_broken();
  EXPECT_EQ(rejected("history_update_version_meta", args({{"fileName", "locked.txt"}, {"versionId", id}, {"pinned", true}})),
            "io_error");
  EXPECT_FALSE(version_in(history_of("locked.txt"), id)->pinned);
}

}  // namespace
}  // namespace kelvo
