// What the tray and menu-bar entries do, on a real application state (drives added
// and versions recorded through the real commands): the events and scripts each entry
// sends, in order, and what a malformed or stale entry leaves alone.
#include "desktop_shell/menu_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/commands_fixture.h"
#include "support/test_files.h"
#include "watch/save_conflicts.h"

namespace kelvo::desktop_shell {
namespace {

// The desktop as the actions see it, recording each request in order.
class RecordingMenuHost : public MenuActionHost {
 public:
  // Read again at each call, so a test can take the window away between two clicks.
  bool has_main_window() const override { return main_window; }
  void show_main_window() override { calls.push_back("show"); }
  void emit(std::string_view event, std::string_view payload) override {
    calls.push_back("emit " + std::string(event) + " " + std::string(payload));
  }
  void evaluate_in_main_window(std::string script) override { calls.push_back("eval " + script); }
  void reveal_in_file_manager(const std::filesystem::path& path) override { calls.push_back("reveal " + path.string()); }
  // The log gets only the title; the full texts go to `asked`, where a test can compare them with
  // the expected set. show_about does the same with `abouts`.
  void ask_to_quit(const QuitConfirmation& texts) override {
    calls.push_back("ask " + texts.title);
    asked.push_back(texts);
  }
  void show_about(const AboutTexts& texts) override {
    calls.push_back("about " + texts.title);
    abouts.push_back(texts);
  }

  bool main_window = true;
  std::vector<std::string> calls;
  std::vector<QuitConfirmation> asked;
  std::vector<AboutTexts> abouts;
};

// Runs menu entries against the state of the commands fixture. What an entry does can depend on
// that state, on the snapshot last remembered in memory_, and on whether the host has a main
// window.
class MenuActionsTest : public testing::CommandsTest {
 protected:
  // The slot has to be there before a test notes a conflict or looks for one.
  MenuActionsTest() { watch::install_pending_save_conflict_slot(*env_.state->services); }

  // Handles `id` and returns what it asked of the desktop.
  std::vector<std::string> click(std::string_view id) {
    // Each result covers one click only. `asked` and `abouts` are not cleared, so tests look at
    // their last element.
    host_.calls.clear();
    handle_menu_event(host_, MenuActionContext{env_.state, &memory_, "1.2.3"}, id);
    return host_.calls;
  }

  // The folder must exist before the drive is added on it. Returns the new drive's id.
  std::string add_local_drive() {
    std::filesystem::create_directories(work_.path());
    return ok("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"}, {"localMountPath", work_.path().string()}}}})["id"];
  }

  // The new snapshot takes the place of the old one as a whole, so a pending conflict remembered
  // earlier is gone as well.
  void remember_targets(std::vector<TrayFileTarget> targets) {
    TrayMenuSnapshot snapshot;
    snapshot.recent_targets = std::move(targets);
    memory_.remember(snapshot);
  }

  testing::TempFolder work_;
  RecordingMenuHost host_;
  TrayMenuMemory memory_;
};

// The fields are drive, file name, event id and stable file id. The first two targets each lack
// one of the ids, and the third has both.
const TrayFileTarget kFirst{"d", "a.psd", "v1", std::nullopt};
const TrayFileTarget kSecond{"d", "b.psd", std::nullopt, "sf2"};
const TrayFileTarget kThird{"d2", "c.psd", "v3", "sf3"};

TEST_F(MenuActionsTest, ARecentEntrySendsTheTargetTheMenuShowed) {
  // The number in the entry's id is an index from 0 into these targets, so tray_recent_2 is
  // kThird.
  remember_targets({kFirst, kSecond, kThird});
  const std::vector<std::string> sent = {
      "show", R"(emit tray:action {"kind":"open_recent","driveId":"d2","fileName":"c.psd","eventId":"v3","stableFileId":"sf3"})"};
  EXPECT_EQ(click("tray_recent_2"), sent);
  // A leading plus sign is accepted and means the same number.
  EXPECT_EQ(click("tray_recent_+2"), sent);
  // kSecond has no event id, and its key is left out of the payload instead of being sent as null.
  EXPECT_EQ(click("tray_recent_1"),
            (std::vector<std::string>{"show", R"(emit tray:action {"kind":"open_recent","driveId":"d","fileName":"b.psd","stableFileId":"sf2"})"}));
  // Handled, but nothing to do.
  for (const char* id : {"tray_recent_3", "tray_recent_", "tray_recent_+", "tray_recent_-1", "tray_recent_x",
                         "tray_recent_1 ", "tray_recent_18446744073709551616"}) {
    // Such an id still counts as the tray's own and returns true, although nothing is asked of the
    // desktop. The last id in the list is 2^64, one more than a 64-bit unsigned number can hold.
    EXPECT_TRUE(tray_handle_action(host_, MenuActionContext{env_.state, &memory_}, id)) << id;
    EXPECT_EQ(click(id), std::vector<std::string>{}) << id;
  }
  // With two targets left, index 2 is past the end; the entry must not send the target it stood
  // for before.
  remember_targets({kFirst, kSecond});
  EXPECT_EQ(click("tray_recent_2"), std::vector<std::string>{});
}

TEST_F(MenuActionsTest, AddingAFolderOpensTheDrivesPanelThenSendsTheAction) {
  // The order is the point: the panel is opened by event and by script before the action that
  // belongs in it is sent. Both steps show the window, so "show" comes twice.
  EXPECT_EQ(click("tray_drive_add"),
            (std::vector<std::string>{
                "show",
                R"(emit menu:open-edge-panel "drives")",
                R"(eval try{if(typeof window.__KELVO_OPEN_EDGE_PANEL__==='function')window.__KELVO_OPEN_EDGE_PANEL__("drives");}catch(e){})",
                "show",
                R"(emit tray:action {"kind":"drive_add"})",
            }));
}

TEST_F(MenuActionsTest, EntriesWithoutATargetSendOnlyTheirKind) {
  EXPECT_EQ(click("tray_weekly_digest"), (std::vector<std::string>{"show", R"(emit tray:action {"kind":"weekly_digest"})"}));
  EXPECT_EQ(click("tray_urgent_autorecover"), (std::vector<std::string>{"show", R"(emit tray:action {"kind":"autorecover"})"}));
  // The update check has an event of its own with a null payload, not a kind under tray:action.
  EXPECT_EQ(click("tray_check_update"), (std::vector<std::string>{"show", "emit tray-check-update null"}));
}

TEST_F(MenuActionsTest, NavigationGoesThroughTheEventAndTheScriptHook) {
  // The start that the navigation scripts share. The hook's type is tested and the call is wrapped
  // in try, so a page that has not set the hook up ignores the script.
  const std::string nav = R"(eval try{if(typeof window.__KELVO_NAV__==='function')window.__KELVO_NAV__(")";
  // A tray entry shows the window before it navigates. The menu bar's nav_drives below sends the
  // same two steps without showing it.
  EXPECT_EQ(click("tray_nav_safety"),
            (std::vector<std::string>{"show", R"(emit menu:navigate "/safety")", nav + R"(/safety");}catch(e){})"}));
  // Shares the prefix of the numbered recent entries but is no index: it leads to the history
  // page.
  EXPECT_EQ(click("tray_recent_more"), click("tray_nav_safety"));
  EXPECT_EQ(click("nav_drives"), (std::vector<std::string>{R"(emit menu:navigate "/drives")", nav + R"(/drives");}catch(e){})"}));
  EXPECT_EQ(click("nav_activity")[0], R"(emit menu:navigate "/activity")");
  // Settings is a panel and not a route, so both entries open it instead of navigating.
  EXPECT_EQ(click("preferences"), click("nav_settings"));
  EXPECT_EQ(click("nav_settings")[0], R"(emit menu:open-edge-panel "settings")");
  EXPECT_EQ(click("show_main"), std::vector<std::string>{"show"});
  EXPECT_EQ(click("weekly_digest"), click("tray_weekly_digest"));
  // An id that has no action here is left alone.
  EXPECT_EQ(click("copy"), std::vector<std::string>{});
  // Without the main window the menu bar's navigation does nothing at all.
  host_.main_window = false;
  EXPECT_EQ(click("nav_drives"), std::vector<std::string>{});
  // Tray entries do not depend on the window being there: they ask for it to be shown and send
  // their event all the same.
  EXPECT_EQ(click("tray_weekly_digest"), (std::vector<std::string>{"show", R"(emit tray:action {"kind":"weekly_digest"})"}));
}

TEST_F(MenuActionsTest, RoutesAndPanelsOutsideTheAllowedCharactersAreNeverScripted) {
  // Leaves two calls, the event and the script, because the filter has nothing to take out of this
  // route.
  emit_menu_navigate(host_, "/safety?x=1&y");
  // Leaves the event only. The filter would change this route, so no script is made from it, while
  // the event carries it whole as an escaped JSON string.
  emit_menu_navigate(host_, "/sa fety\");alert(1);//");
  // Leaves nothing, as the name is not a known panel; that makes three calls in all.
  emit_menu_open_edge_panel(host_, "evil");
  EXPECT_EQ(host_.calls.size(), 3u);
  EXPECT_EQ(host_.calls[1], "eval try{if(typeof window.__KELVO_NAV__==='function')window.__KELVO_NAV__(\"/safety?x=1&y\");}catch(e){}");
  EXPECT_EQ(host_.calls[2], R"(emit menu:navigate "/sa fety\");alert(1);//")");
  // The filter drops single characters and keeps the rest: the space and the quote go, the letters
  // around them stay.
  EXPECT_EQ(route_filter("/a b\"c"), "/abc");
  // Panel names allow less than routes: the hyphen and the digit are dropped, the underscore
  // stays.
  EXPECT_EQ(panel_name_filter("set-tings_1"), "settings_");
}

TEST_F(MenuActionsTest, RestoreAndManualBackupSendTheNewestFileAtClickTime) {
  // With no recorded version there is no target, so not even the window is shown.
  EXPECT_EQ(click("tray_action_restore"), std::vector<std::string>{}) << "no recent file yet";
  const std::string drive = add_local_drive();
  testing::put(work_.path() / "cover.psd", "v1");
  const std::string first = ok("history_create_user_checkpoint", {{"driveId", drive}, {"fileName", "cover.psd"}})["id"];
  // Recorded after cover.psd, which makes logo.ai the newest file. Nothing is remembered in
  // memory_ here, so the entry must find it in the state when it is clicked.
  testing::put(work_.path() / "logo.ai", "v1");
  const std::string newest = ok("history_create_user_checkpoint", {{"driveId", drive}, {"fileName", "logo.ai"}})["id"];
  ASSERT_NE(first, newest);
  const std::vector<std::string> sent = click("tray_action_restore");
  ASSERT_EQ(sent.size(), 2u);
  // Cuts off the words before the JSON. The fields are then checked one by one, which leaves room
  // for others in the payload.
  const nlohmann::json payload = nlohmann::json::parse(sent[1].substr(std::string("emit tray:action ").size()));
  EXPECT_EQ(payload["kind"], "restore");
  EXPECT_EQ(payload["driveId"], drive);
  EXPECT_EQ(payload["fileName"], "logo.ai");
  EXPECT_EQ(payload["eventId"], newest);
  // 17 is the length of "emit tray:action ", the same prefix as above.
  EXPECT_EQ(nlohmann::json::parse(click("tray_action_manual_backup")[1].substr(17))["kind"], "manual_backup");
}

TEST_F(MenuActionsTest, ResolvingTheConflictEmptiesTheSlotAndRepeatsUntilTheNextRefresh) {
  // The conflict lives in two places, the services' slot and the remembered snapshot, and the test
  // fills both with the same target.
  watch::tray_note_save_conflict(*env_.state->services, "d", "a.psd", std::string_view("sf"), std::string_view("v9"));
  TrayMenuSnapshot snapshot;
  snapshot.pending_save_conflict = TrayFileTarget{"d", "a.psd", "v9", "sf"};
  memory_.remember(snapshot);
  const std::vector<std::string> sent = {
      "show", R"(emit tray:action {"kind":"save_conflict","driveId":"d","fileName":"a.psd","eventId":"v9","stableFileId":"sf"})"};
  EXPECT_EQ(click("tray_urgent_save_conflict"), sent);
  // The click empties the slot but not memory_, which is why the second click below sends the same
  // target again.
  EXPECT_EQ(watch::peek_pending_save_conflict(*env_.state->services), std::nullopt);
  EXPECT_EQ(click("tray_urgent_save_conflict"), sent);
  // An empty snapshot stands for the next refresh of the menu; from then on the entry has no
  // target.
  memory_.remember(TrayMenuSnapshot{});
  EXPECT_EQ(click("tray_urgent_save_conflict"), std::vector<std::string>{});
}

TEST_F(MenuActionsTest, RevealOpensTheDrivesFolderOnly) {
  const std::string drive = add_local_drive();
  EXPECT_EQ(click("tray_reveal_drive_" + drive), std::vector<std::string>{"reveal " + work_.path().string()});
  // The rest of the id must match a drive exactly: one character too many finds none, and so does
  // an empty rest.
  EXPECT_EQ(click("tray_reveal_drive_" + drive + "x"), std::vector<std::string>{});
  EXPECT_EQ(click("tray_reveal_drive_"), std::vector<std::string>{});
}

TEST_F(MenuActionsTest, EveryQuitEntryAsksTheSameQuestionInTheInterfaceLanguage) {
  for (const char* entry : {"tray_quit", "app_quit"}) {
    // Set anew for each entry, so the language must be read at the click and not kept from an
    // earlier one.
    ok("set_ui_locale", {{"locale", "ko"}});
    EXPECT_EQ(click(entry), std::vector<std::string>{"ask KELVO를 끝낼까요?"}) << entry;
    EXPECT_EQ(host_.asked.back(), quit_confirmation_texts(false)) << entry;
    // Upper case and a region do not matter: "EN-us" counts as English.
    ok("set_ui_locale", {{"locale", "EN-us"}});
    EXPECT_EQ(click(entry), std::vector<std::string>{"ask Quit KELVO?"}) << entry;
    EXPECT_EQ(host_.asked.back(), quit_confirmation_texts(true)) << entry;
  }
  // The question says what quitting stops, and what closing the window does instead, in
  // the pages' own tone.
  EXPECT_EQ(quit_confirmation_texts(true).confirm_label, "Quit");
  // Only the part that tells what closing the window does is fixed here, so the rest of the
  // message can be reworded.
  EXPECT_NE(quit_confirmation_texts(true).message.find("Closing the window instead keeps KELVO protecting"),
            std::string::npos);
  EXPECT_NE(quit_confirmation_texts(false).message.find("창만 닫으면"), std::string::npos);
  EXPECT_EQ(quit_confirmation_texts(false).confirm_label, "종료");
}

// The About box speaks the interface's language, as the pages do, and names the
// program's version.
TEST_F(MenuActionsTest, TheAboutBoxSpeaksTheInterfaceLanguage) {
  ok("set_ui_locale", {{"locale", "ko"}});
  EXPECT_EQ(click("about"), std::vector<std::string>{"about KELVO에 관하여"});
  EXPECT_EQ(host_.abouts.back(), about_texts(false, "1.2.3"));
  EXPECT_EQ(host_.abouts.back().version_line, "버전 1.2.3");
  EXPECT_EQ(host_.abouts.back().close_label, "닫기");
  ok("set_ui_locale", {{"locale", "en"}});
  EXPECT_EQ(click("about"), std::vector<std::string>{"about About KELVO"});
  EXPECT_EQ(host_.abouts.back().version_line, "Version 1.2.3");
  EXPECT_EQ(host_.abouts.back().close_label, "Close");
  // The menu bar's entry is the program's own, so it reaches these texts.
  for (bool english : {false, true}) {
    const auto menus = app_menu_layout(english);
    ASSERT_FALSE(menus.empty());
    EXPECT_EQ(menus[0].children[0].id, "about") << english;
    // The title does not depend on the version, so an empty one will do for comparing it with the
    // menu's label.
    EXPECT_EQ(menus[0].children[0].label, about_texts(english, "").title) << english;
  }
}

TEST_F(MenuActionsTest, TheCloseNoticeNamesTheTrayOnlyWhereThereIsAnIcon) {
  for (bool english : {false, true}) {
    // The second argument says whether there is a tray icon. Without one the body must point to
    // the app launcher and leave the tray out; with one it must name the tray. The title is the
    // same either way.
    const CloseNotice launcher_only = close_notice_texts(english, false);
    const CloseNotice with_tray = close_notice_texts(english, true);
    EXPECT_EQ(launcher_only.title, with_tray.title);
    EXPECT_NE(launcher_only.body.find(english ? "app launcher" : "앱 목록"), std::string::npos);
    EXPECT_EQ(launcher_only.body.find(english ? "tray" : "알림 영역"), std::string::npos);
    EXPECT_NE(with_tray.body.find(english ? "tray" : "알림 영역"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvo::desktop_shell
