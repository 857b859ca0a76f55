// Sequences of appended annotations and notes set on the version itself, on a real
// history document: a note never takes the place of an appended annotation, and a
// second note edits the same note annotation by its id.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "history/versions/version_annotation_edits.h"
#include "history/versions/version_annotations.h"
#include "history/versions/version_edits_fixture.h"
#include "history/versions/version_meta_update.h"

namespace kelvo::history {
namespace {

constexpr int64_t kFirstEditMs = 1'765'000'000'000;

struct EditStep {
  enum Kind { append, set_note } kind;
  std::string text;
};

// One run of edits on a single version and the state expected after the last of them.
struct SequenceCase {
  const char* name;
  std::vector<EditStep> steps;
  std::vector<std::string> notes;  // the stored annotations' notes, oldest first
  std::string version_note;
  size_t note_annotation_at = 0;  // where the note annotation stands in `notes`; npos: none
};

class NoteAnnotationSequences : public testing::VersionEditsTest {};

TEST_F(NoteAnnotationSequences, EveryAppendedAnnotationOutlivesTheNotes) {
  constexpr size_t kNone = std::string::npos;
  // Appending also sets the version's own note, so A2 replaces M1 there while the M1 annotation
  // stays. Setting a note again leaves its annotation last: M1, A1, M2 ends as A1, M2. An empty or
  // blank note removes just the note annotation, if there is one, and the version's note falls
  // back to the newest appended text, A2.
  const std::vector<SequenceCase> cases = {
      {"append, append, set the note", {{EditStep::append, "A1"}, {EditStep::append, "A2"}, {EditStep::set_note, "M1"}},
       {"A1", "A2", "M1"}, "M1", 2},
      {"append, set the note", {{EditStep::append, "A1"}, {EditStep::set_note, "M1"}}, {"A1", "M1"}, "M1", 1},
      {"set the note, append, set the note again",
       {{EditStep::set_note, "M1"}, {EditStep::append, "A1"}, {EditStep::set_note, "M2"}},
       {"A1", "M2"}, "M2", 1},
      {"append, set the note, append",
       {{EditStep::append, "A1"}, {EditStep::set_note, "M1"}, {EditStep::append, "A2"}},
       {"A1", "M1", "A2"}, "A2", 1},
      {"append, append, set the note, clear it",
       {{EditStep::append, "A1"}, {EditStep::append, "A2"}, {EditStep::set_note, "M1"}, {EditStep::set_note, ""}},
       {"A1", "A2"}, "A2", kNone},
      {"append, append, clear the note", {{EditStep::append, "A1"}, {EditStep::append, "A2"}, {EditStep::set_note, " "}},
       {"A1", "A2"}, "A2", kNone},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected lists hold only the case's own notes, so every case has to start from a newly
    // stored v1.
    store_raw({edit_version("v1", 1'700'000'000'000)});
    int64_t now = kFirstEditMs;
    for (const EditStep& step : c.steps) {
      // The clock moves on one second before each edit, the first included, so no two edits of a
      // case share a time.
      clock_->set_wall_ms(now += 1000);
      if (step.kind == EditStep::append) {
        auto appended = history_annotation_append_core(*state_, drive_, file_, "v1", step.text, {}, std::nullopt);
        ASSERT_TRUE(appended.ok()) << appended.error().message;
      } else {
        VersionMetaUpdate update;
        update.note = step.text;
        auto set = history_apply_version_meta(*state_, drive_, file_, "v1", update, std::nullopt);
        ASSERT_TRUE(set.ok()) << set.error().message;
      }
    }
    // Read back from the stored document, so the checks cover what was saved and not what the
    // calls returned.
    const LocalHistoryVersion stored = stored_version("v1");
    std::vector<std::string> notes;
    size_t note_annotation_at = kNone;
    for (const VersionAnnotationEntry& a : stored.annotations) {
      // Found by id, since the text alone cannot tell a set note from an appended one. The size is
      // taken before the push, which makes it this annotation's own index; with no match it stays
      // npos.
      if (a.id == version_note_annotation_id(stored)) note_annotation_at = notes.size();
      notes.push_back(a.note);
    }
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(stored.note, c.version_note);
    EXPECT_EQ(note_annotation_at, c.note_annotation_at);
  }
}

}  // namespace
}  // namespace kelvo::history
