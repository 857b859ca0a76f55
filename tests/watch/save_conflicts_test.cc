/*
 * Checks how a save conflict is reported: the JSON payload built for it, the event sent to the
 * window, and the single note kept in a slot on a Services object until it is taken.
 * emit_save_conflict reaches both the window and the slot, while tray_note_save_conflict is called
 * on the slot's owner directly. The tests that need application state rely on the shared fixture,
 * whose constructor installs the slot and the recording window; the slot test builds its own
 * Services objects.
 */
#include "watch/save_conflicts.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "opened_copy_fixture.h"

namespace kelvo::watch {
namespace {

using SaveConflictsTest = testing::OpenedCopyTest;

TEST(SaveConflictPayloadTest, KeysAreSortedTrimmedAndOnlyPresentWhenTheyHoldSomething) {
  struct Case {
    std::optional<std::string_view> stable_id;
    std::optional<std::string_view> opened_from;
    const char* expected;
  };
  // Values are trimmed before they are judged: " path:x" loses its blank, is then seen as a path
  // and gives no event key. The prefix is matched by exact case, so "PATH:x" stays an event.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"driveId":"d","fileName":"a/b.psd"})"},
      {" sid ", " ev_1 ", R"({"driveId":"d","event":"ev_1","fileName":"a/b.psd","stableFileId":"sid"})"},
      {"  ", "", R"({"driveId":"d","fileName":"a/b.psd"})"},
      {std::nullopt, "path:/home/u/b.psd", R"({"driveId":"d","fileName":"a/b.psd"})"},
      {std::nullopt, " path:x", R"({"driveId":"d","fileName":"a/b.psd"})"},
      {std::nullopt, "PATH:x", R"({"driveId":"d","event":"PATH:x","fileName":"a/b.psd"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save_conflict_payload(" d ", "\ta/b.psd ", c.stable_id, c.opened_from).dump(), c.expected);
  }
}

TEST_F(SaveConflictsTest, AConflictReachesTheWindowAndTheSlotWhichKeepsOnlyTheLatest) {
  emit_save_conflict(state(), " drive-local ", "art/a.psd", "sid-a", "ev_a");
  emit_save_conflict(state(), "drive-local", " art/b.psd", std::nullopt, "path:/x/b.psd");
  const auto payloads = window_->payloads(kSaveConflictEvent);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], R"({"driveId":"drive-local","event":"ev_a","fileName":"art/a.psd","stableFileId":"sid-a"})");
  EXPECT_EQ(payloads[1], R"({"driveId":"drive-local","fileName":"art/b.psd"})");
  // The second note replaced the first, and its path: origin is left out of the slot just as it is
  // left out of the payload.
  EXPECT_EQ(peek_pending_save_conflict(*state().services),
            (PendingSaveConflict{"drive-local", "art/b.psd", std::nullopt, std::nullopt}));
  // Taking hands the note over and empties the slot, where peeking above left it in place.
  EXPECT_TRUE(take_pending_save_conflict(*state().services).has_value());
  EXPECT_FALSE(peek_pending_save_conflict(*state().services).has_value());
}

TEST_F(SaveConflictsTest, NothingIsReportedWithoutAWindowOrWithABlankName) {
  emit_save_conflict(state(), "  ", "art/a.psd", std::nullopt, "ev_a");
  emit_save_conflict(state(), "drive-local", " ", std::nullopt, "ev_a");
  EXPECT_TRUE(window_->payloads(kSaveConflictEvent).empty());
  state().services->events.reset();
  emit_save_conflict(state(), "drive-local", "art/a.psd", std::nullopt, "ev_a");
  EXPECT_FALSE(peek_pending_save_conflict(*state().services).has_value()) << "no window yet: no tray note either";
}

TEST(PendingSaveConflictSlotTest, EachServicesObjectHasItsOwnSlotAndANoteWithoutOneIsDropped) {
  Services bare;
  tray_note_save_conflict(bare, "d", "f", std::nullopt, std::nullopt);
  EXPECT_FALSE(take_pending_save_conflict(bare).has_value());

  Services first;
  Services second;
  PendingSaveConflictSlot& slot = install_pending_save_conflict_slot(first);
  EXPECT_EQ(&install_pending_save_conflict_slot(first), &slot) << "installing twice keeps the one slot";
  install_pending_save_conflict_slot(second);
  tray_note_save_conflict(first, " d ", " f ", "sid", "ev");
  // The struct holds the event before the stable id, the reverse of the argument order in the call
  // above, so two swapped strings would show here.
  EXPECT_EQ(slot.peek(), (PendingSaveConflict{"d", "f", "ev", "sid"}));
  EXPECT_FALSE(peek_pending_save_conflict(second).has_value());
}

}  // namespace
}  // namespace kelvo::watch
