/*
 * Checks the menu model on its own first, then the GTK menu bar built from it. The model tests
 * cover parsing accelerator text and validating a tree before any widget exists. The bar tests put
 * a MenuBar in a window above a text entry, read the widgets back as lines of text, and trigger
 * items by activating them or through the window's accelerators. Ids of ordinary items are
 * collected in `chosen_`, while standard items act on the window or go to a given handler. The
 * last test destroys the window and the bar in either order.
 */
#include "shell/desktop/menu_bar.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/desktop/menu_model.h"
#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

using namespace kelvo::testing;
using M = MenuItem;
using S = StandardAction;

// Modifiers come out in a fixed order whatever the input order: "Shift+CmdOrCtrl+K" gives
// "<Control><Shift>k". Names are read in any letter case, and letter keys come out in lower case.
TEST(MenuModelTest, AcceleratorsBecomeToolkitAccelerators) {
  const std::pair<std::string, std::string> parsed[] = {
      {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+Q", "<Control>q"},
      {"CommandOrControl+1", "<Control>1"},
      {"Shift+CmdOrCtrl+K", "<Control><Shift>k"},
      {"ctrl+alt+delete", "<Control><Alt>Delete"},
      {"Super+Space", "<Super>space"},
      {"Option+F12", "<Alt>F12"},
      {"F5", "F5"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+PageDown", "<Control>Page_Down"},
      {"Cmd+Esc", "<Super>Escape"},
  };
  for (const auto& [text, expected] : parsed) {
    auto got = parse_accelerator(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, expected) << text;
  }
  // "Ctrl+" has nothing after its separator and is refused, whereas "Ctrl++" above names the plus
  // key. A repeated modifier, a second key, a lone modifier and function keys F0 and F25 are
  // refused as well.
  for (const char* bad : {"", "Ctrl+", "Ctrl", "Ctrl+Ctrl+Q", "Hyper+Q", "Ctrl+Q+W", "F25", "F0", "Ctrl+é"}) {
    auto got = parse_accelerator(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error(), "invalid_input");
  }
}

// Every printable character key is named as GTK names it, so the menu bar's shortcuts
// work although the model names them without the toolkit.
TEST(MenuModelTest, EveryPrintableKeyIsNamedAsTheToolkitNamesIt) {
  // Covers ASCII from '!' to '~'. The space lies outside this range and is covered by
  // "Super+Space" above.
  for (char c = '!'; c <= '~'; ++c) {
    if (c == '+') continue;  // the separator: "Ctrl++" and "Ctrl+Plus", above
    const std::string written = std::string("Ctrl+") + c;
    auto got = parse_accelerator(written);
    ASSERT_TRUE(got.ok()) << written;
    // Lower-cased first, as the parser is expected to do, so 'Q' and 'q' both give "<Control>q".
    // The name belongs to GDK and is not freed.
    const gchar* name = gdk_keyval_name(gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(c))));
    ASSERT_NE(name, nullptr) << written;
    EXPECT_EQ(*got, std::string("<Control>") + name) << written;
  }
}

TEST(MenuModelTest, TreesAreCheckedBeforeTheyAreBuilt) {
  // `levels` counts the leaf's own level: deep(1) is the leaf alone, and deep(3) wraps it in two
  // submenus.
  auto deep = [](size_t levels) {
    std::vector<MenuItem> items = {M::action("leaf", "Leaf")};
    for (size_t i = 1; i < levels; ++i) items = {M::submenu("Level", items)};
    return items;
  };
  // The last two trees sit exactly on the limits for depth and item count, which shows that both
  // limits are inclusive.
  const std::vector<MenuItem> fine[] = {
      {},
      {M::action("a", "A"), M::separator(), M::submenu("Sub", {M::action("b", "B", false, "Ctrl+B")}),
       M::standard_item(S::copy)},
      deep(kMenuMaxDepth),
      std::vector<MenuItem>(kMenuMaxItems, M::separator()),
  };
  for (const auto& items : fine) EXPECT_TRUE(validate_menu(items).ok());
  // Each tree breaks one rule. The second repeats an id inside a submenu, so ids must be unique
  // across the whole tree and not just among siblings. The fourth has a label that is not valid
  // UTF-8, and the last three are one over a limit.
  const std::vector<MenuItem> refused[] = {
      {M::action("", "No id")},
      {M::action("a", "A"), M::submenu("Sub", {M::action("a", "Again")})},
      {M::action("a", "A", true, "Ctrl+Nope")},
      {M::action("a", "bad\xFF")},
      {M::submenu(std::string(kMenuMaxLabelBytes + 1, 'x'), {})},
      deep(kMenuMaxDepth + 1),
      std::vector<MenuItem>(kMenuMaxItems + 1, M::separator()),
  };
  for (const auto& items : refused) {
    auto checked = validate_menu(items);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "invalid_input");
  }
}

// The application's menu bar in both languages.
std::vector<MenuItem> app_menus(bool english) {
  // Picks the language per label; ids and accelerators stay the same in both. Items given no
  // label, such as hide, show the stock text. Tests address the top menus by position: 0
  // application, 1 File, 2 Edit, 3 View, 4 Window.
  auto t = [english](const char* en, const char* ko) { return std::string(english ? en : ko); };
  return {
      M::submenu("KELVO", {M::standard_item(S::about, t("About KELVO", "KELVO에 관하여")), M::separator(),
                           M::action("preferences", t("Settings…", "환경설정…"), true, "CmdOrCtrl+,"),
                           M::separator(), M::standard_item(S::hide), M::standard_item(S::hide_others),
                           M::standard_item(S::show_all), M::separator(),
                           M::action("app_quit", t("Quit KELVO", "종료"), true, "CmdOrCtrl+Q")}),
      M::submenu(t("File", "파일"), {M::standard_item(S::close_window, t("Close Window", "창 닫기"))}),
      M::submenu(t("Edit", "편집"),
                 {M::standard_item(S::undo, t("Undo", "실행 취소")), M::standard_item(S::redo, t("Redo", "다시 실행")),
                  M::separator(), M::standard_item(S::cut, t("Cut", "잘라내기")),
                  M::standard_item(S::copy, t("Copy", "복사")), M::standard_item(S::paste, t("Paste", "붙여넣기")),
                  M::standard_item(S::select_all, t("Select All", "전체 선택"))}),
      M::submenu(t("View", "보기"), {M::action("nav_drives", t("Protect", "보호"), true, "CmdOrCtrl+1"),
                                     M::action("nav_safety", t("History", "되돌리기"), true, "CmdOrCtrl+2"),
                                     M::separator(), M::standard_item(S::fullscreen, t("Enter Full Screen", "전체 화면"))}),
      M::submenu(t("Window", "윈도우"), {M::action("show_main", "KELVO"), M::separator(),
                                         M::standard_item(S::minimize, t("Minimize", "최소화")),
                                         M::standard_item(S::maximize, t("Zoom", "확대/축소"))}),
  };
}

// Copies the borrowed child pointers in display order and frees the list. The pointers hold only
// until the shell is rebuilt or destroyed, so callers fetch them afresh.
std::vector<GtkWidget*> children(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = list; c != nullptr; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(list);
  return out;
}

// One line per item: its label, "-" for a separator, the accelerator's text after a tab.
std::vector<std::string> describe(GtkWidget* shell) {
  std::vector<std::string> lines;
  for (GtkWidget* item : children(shell)) {
    // Tested first, because a separator is also a menu item and would otherwise be read for a
    // label.
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      lines.push_back("-");
      continue;
    }
    std::string line = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    // The visible accelerator the item's label shows, as the toolkit writes it.
    GList* closures = gtk_widget_list_accel_closures(item);
    // A widget lists closures, not keys, so each closure is traced to its accelerator group and
    // then searched for there by pointer. A match with a visible key adds its text, giving for
    // example "Protect", a tab and "Ctrl+1".
    for (GList* c = closures; c != nullptr; c = c->next) {
      auto* closure = static_cast<GClosure*>(c->data);
      GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
      GtkAccelKey* key = group ? gtk_accel_group_find(
                                     group, [](GtkAccelKey*, GClosure* cl, gpointer data) -> gboolean {
                                       return cl == data;
                                     },
                                     closure)
                               : nullptr;
      if (key != nullptr && (key->accel_flags & GTK_ACCEL_VISIBLE)) {
        gchar* text = gtk_accelerator_get_label(key->accel_key, key->accel_mods);
        line += std::string("\t") + text;
        g_free(text);
      }
    }
    // Frees the list only; the closures remain with their accelerator groups.
    g_list_free(closures);
    lines.push_back(line);
  }
  return lines;
}

// `at` throws on an index past the end, so a menu lost from the bar fails the test instead of
// reading beyond the vector.
GtkWidget* submenu_of(GtkWidget* bar, size_t index) {
  return gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(bar).at(index)));
}

// Needs the exact label in the language currently built, and returns null when nothing matches.
GtkWidget* item_labelled(GtkWidget* shell, const std::string& label) {
  for (GtkWidget* item : children(shell)) {
    if (!GTK_IS_SEPARATOR_MENU_ITEM(item) && label == gtk_menu_item_get_label(GTK_MENU_ITEM(item))) return item;
  }
  return nullptr;
}

// Holds a window whose box receives the bar and then an entry, which gives the edit commands
// something to act on. The widgets are made in SetUp, but the bar only in build(), so a test can
// choose its options.
class MenuBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto gtk = ensure_gtk(); !gtk.ok()) GTEST_SKIP() << gtk.error();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    entry_ = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window_), box_);
    // Returning TRUE stops GTK from destroying the window, so a close request is counted and the
    // window survives for the rest of the test. The unary plus turns the lambda into a plain
    // function pointer for the C callback.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       ++*static_cast<int*>(data);
                       return TRUE;  // kept open
                     }),
                     &close_requests_);
  }
  void TearDown() override {
    // The bar goes before the window here. The window pointer is null after a skip or when a test
    // has destroyed the window itself.
    bar_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  // Packs the current `entry_` along with the bar, so it needs a fresh set of widgets each time it
  // is called. Its assertion returns from build() only.
  void build(MenuBarOptions options = {}) {
    auto bar = MenuBar::create(app_menus(true), [this](std::string_view id) { chosen_.emplace_back(id); },
                               std::move(options));
    ASSERT_TRUE(bar.ok()) << bar.error();
    bar_ = std::move(bar).value();
    gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(bar_->widget()), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box_), entry_, FALSE, FALSE, 0);
    gtk_widget_show_all(window_);
  }
  GtkWidget* bar() const { return GTK_WIDGET(bar_->widget()); }
  // Looks the key up in the accelerator groups attached to the window, and is false when none
  // handles it. build() attaches no group itself, so a true result shows that the bar did.
  bool press(guint key, GdkModifierType mods) { return gtk_accel_groups_activate(G_OBJECT(window_), key, mods); }

  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* entry_ = nullptr;
  std::unique_ptr<MenuBar> bar_;
  std::vector<std::string> chosen_;
  int close_requests_ = 0;
};

TEST_F(MenuBarTest, ShowsTheTreeWithItsAcceleratorsAndReportsChosenItems) {
  build();
  EXPECT_EQ(describe(bar()), (std::vector<std::string>{"KELVO", "File", "Edit", "View", "Window"}));
  // Hide others and show all have no meaning here; the separator after them stays single.
  EXPECT_EQ(describe(submenu_of(bar(), 0)),
            (std::vector<std::string>{"About KELVO", "-", "Settings…\tCtrl+,", "-", "Hide", "-", "Quit KELVO\tCtrl+Q"}));
  EXPECT_EQ(describe(submenu_of(bar(), 2)),
            (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"}));
  EXPECT_EQ(describe(submenu_of(bar(), 3)),
            (std::vector<std::string>{"Protect\tCtrl+1", "History\tCtrl+2", "-", "Enter Full Screen"}));

  // This item shares its label with the first top menu, yet it must report "show_main": the id is
  // reported, not the text.
  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(submenu_of(bar(), 4), "KELVO")));
  EXPECT_TRUE(press(GDK_KEY_q, GDK_CONTROL_MASK));
  EXPECT_TRUE(press(GDK_KEY_comma, GDK_CONTROL_MASK));
  EXPECT_TRUE(press(GDK_KEY_2, GDK_CONTROL_MASK));
  // "Close Window" was given no accelerator, so Ctrl+W must not be handled.
  EXPECT_FALSE(press(GDK_KEY_w, GDK_CONTROL_MASK));
  EXPECT_EQ(chosen_, (std::vector<std::string>{"show_main", "app_quit", "preferences", "nav_safety"}));
}

TEST_F(MenuBarTest, ARebuildReplacesEveryEntry) {
  build();
  // Replaces the tree inside the widget already packed in the window, so nothing is packed again
  // and the checks below read the same bar.
  ASSERT_TRUE(bar_->set_menus(app_menus(false)).ok());
  EXPECT_EQ(describe(bar()), (std::vector<std::string>{"KELVO", "파일", "편집", "보기", "윈도우"}));
  EXPECT_EQ(describe(submenu_of(bar(), 0)),
            (std::vector<std::string>{"KELVO에 관하여", "-", "환경설정…\tCtrl+,", "-", "Hide", "-", "종료\tCtrl+Q"}));
  // The accelerators belong to the new items only: one press, one event.
  EXPECT_TRUE(press(GDK_KEY_q, GDK_CONTROL_MASK));
  EXPECT_EQ(chosen_, (std::vector<std::string>{"app_quit"}));

  // A duplicate id makes the new tree invalid. The previous menus must stay in place, so
  // validation has to finish before any old item is removed.
  auto refused = bar_->set_menus({M::action("x", "X"), M::action("x", "Again")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid_input");
  EXPECT_EQ(describe(bar()), (std::vector<std::string>{"KELVO", "파일", "편집", "보기", "윈도우"}));
}

TEST_F(MenuBarTest, StandardItemsActOnTheBarsWindow) {
  build();
  gtk_entry_set_text(GTK_ENTRY(entry_), "poster.psd");
  gtk_widget_grab_focus(entry_);
  // Focusing an entry normally selects its text. Clearing the selection first makes sure that
  // "Select All" is what produces the range below.
  gtk_editable_select_region(GTK_EDITABLE(entry_), 0, 0);
  GtkWidget* edit = submenu_of(bar(), 2);

  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(edit, "Select All")));
  int start = -1, end = -1;
  ASSERT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(entry_), &start, &end));
  // "poster.psd" has ten characters, so the full selection runs from 0 to 10.
  EXPECT_EQ(std::pair(start, end), std::pair(0, 10));
  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(edit, "Copy")));
  // Runs the main loop until the clipboard replies and returns an allocated copy, which is freed
  // below.
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_STREQ(copied, "poster.psd");
  g_free(copied);

  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(submenu_of(bar(), 1), "Close Window")));
  EXPECT_TRUE(pump_until([&] { return close_requests_ == 1; }));

  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(submenu_of(bar(), 0), "About KELVO")));
  GtkWidget* about = nullptr;
  // The about dialog is picked out of GTK's toplevels by type and visibility, and the search
  // repeats while the loop is pumped, so the dialog may appear later than the activation.
  ASSERT_TRUE(pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
      if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) about = GTK_WIDGET(w->data);
    }
    g_list_free(all);
    return about != nullptr;
  }));
  EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(about)), "KELVO");
  EXPECT_STREQ(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(about)), "0.1.0");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), GTK_WINDOW(window_));
  gtk_widget_destroy(about);

  // Comes last because it takes the window off the screen, while the steps before it work with a
  // visible one.
  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(submenu_of(bar(), 0), "Hide")));
  EXPECT_FALSE(gtk_widget_get_visible(window_));
  EXPECT_TRUE(chosen_.empty());  // none of them is an item event
}

// With a handler set, edit items are passed on with their action and window. The window is the
// toplevel, not the focused entry, so the handler has to find the target inside it.
TEST_F(MenuBarTest, EditCommandsGoToTheGivenHandlerWhenThereIsOne) {
  std::vector<std::pair<StandardAction, void*>> commands;
  MenuBarOptions options;
  options.edit_command = [&](StandardAction action, void* window) { commands.emplace_back(action, window); };
  build(std::move(options));
  GtkWidget* edit = submenu_of(bar(), 2);
  for (const char* label : {"Undo", "Paste", "Select All"}) {
    gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(edit, label)));
  }
  const std::vector<std::pair<StandardAction, void*>> expected = {
      {S::undo, window_}, {S::paste, window_}, {S::select_all, window_}};
  EXPECT_EQ(commands, expected);
}

TEST_F(MenuBarTest, TheBarOutlivesOrPrecedesItsWindowSafely) {
  build();
  // The window goes first: the bar's accelerators leave with it.
  gtk_widget_destroy(window_);
  // Destroying the window destroyed its box, entry and bar widget too. The pointer is cleared for
  // TearDown, and the next steps must work on the bar object without a window.
  window_ = nullptr;
  EXPECT_TRUE(bar_->set_menus(app_menus(false)).ok());
  bar_.reset();

  // The bar goes first: its widget leaves the window, and so do its accelerators.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  entry_ = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window_), box_);
  // The earlier bar object is gone, so this makes a new one in the new window. The successful
  // press after it proves the accelerator worked before the bar is removed.
  build();
  ASSERT_TRUE(press(GDK_KEY_q, GDK_CONTROL_MASK));
  bar_.reset();
  EXPECT_EQ(children(box_).size(), 1u);  // the entry
  EXPECT_FALSE(press(GDK_KEY_q, GDK_CONTROL_MASK));
  // One id from the first press; the press after the reset must add nothing.
  EXPECT_EQ(chosen_, (std::vector<std::string>{"app_quit"}));
}

}  // namespace
}  // namespace kelvo::desktop
