#include <gtest/gtest.h>

#include <memory>

#include "app/program_services.h"
#include "core/app_state.h"
#include "watch/save_conflicts.h"

namespace kelvo {
namespace {

class SilentWindowForSlotTest final : public AppHandle {
 public:
  void emit(std::string_view, std::string_view) override { ++events; }
  int events = 0;
};

// The program's services carry the tray's pending save-conflict slot from the start,
// so a conflict reported by a watcher thread always has a slot to land in.
TEST(ProgramServicesSaveConflictSlot, AConflictReportedWithAWindowWaitsInTheSlot) {
  auto window = std::make_shared<SilentWindowForSlotTest>();
  AppState state;
  state.services = make_program_services(window, true);
  ASSERT_NE(state.services->find<watch::PendingSaveConflictSlot>(), nullptr);
  watch::emit_save_conflict(state, "d1", "art/a.psd", std::nullopt, "ev_1");
  EXPECT_EQ(window->events, 1);
  EXPECT_EQ(watch::take_pending_save_conflict(*state.services),
            (watch::PendingSaveConflict{"d1", "art/a.psd", "ev_1", std::nullopt}));
}

}  // namespace
}  // namespace kelvo
