/*
 * Drives real GTK message and file dialogs from code and checks both what they show and what they
 * answer. A test starts a dialog with a callback, waits for its window among GTK's toplevels,
 * inspects it, presses a button by response id, then pumps the main loop until the callback has
 * stored its answer. Nothing arrives without pumping, so each wait has to come before the check
 * that relies on it. The fixtures own the parent window and a scratch folder; a dialog left open
 * would be found by the next search, so teardown waits for them to go. The last test needs no GTK:
 * it uses a backend that replies from a prepared script.
 */
#include "shell/desktop/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/temp_folder.h"
#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace kelvo::testing;

// The visible toplevel of type `type` (other than `except`), or null.
GtkWindow* find_toplevel(GType type, GtkWindow* except = nullptr) {
  // The loop does not stop at the first hit, so with several matches the last one in GTK's list is
  // returned. Tests therefore keep one matching dialog open at a time or pass `except`.
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    auto* win = GTK_WINDOW(w->data);
    if (win != except && G_TYPE_CHECK_INSTANCE_TYPE(win, type) && gtk_widget_get_visible(GTK_WIDGET(win))) {
      found = win;
    }
  }
  // Frees the list nodes only; the windows in it still belong to GTK.
  g_list_free(all);
  return found;
}

// The result of the wait is dropped because `found` already carries it: null means the wait ended
// without a match. Callers assert on it before using the window.
GtkWindow* wait_for_toplevel(GType type, GtkWindow* except = nullptr) {
  GtkWindow* found = nullptr;
  pump_until([&] { return (found = find_toplevel(type, except)) != nullptr; });
  return found;
}

// The label comes back raw, with its mnemonic underscores, so a stock button reads "_OK" and not
// "OK". The placeholder text turns an absent button into a readable mismatch instead of building a
// string from null.
std::string button_label(GtkWindow* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "(no button)";
}

// The assertion returns from this helper only, and the calling test carries on. The wait that
// follows a click is what then stops or fails the test.
void click(GtkWindow* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  ASSERT_NE(button, nullptr) << "no button for response " << response;
  gtk_button_clicked(GTK_BUTTON(button));
}

// g_object_get hands out a newly allocated copy of a string property, so it is freed here. A null
// property reads as an empty string.
std::string property_text(gpointer object, const char* name) {
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once, with `parent_` still null. TearDown runs even so, which is
    // why it checks the pointer.
    if (auto gtk = ensure_gtk(); !gtk.ok()) GTEST_SKIP() << gtk.error();
    parent_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(parent_);
  }
  void TearDown() override {
    if (parent_ != nullptr) gtk_widget_destroy(parent_);
    // Message dialogs and file choosers both derive from GtkDialog, so this one type covers either
    // kind. The wait keeps a closing dialog from being picked up by the next test's search.
    pump_until([] { return find_toplevel(GTK_TYPE_DIALOG) == nullptr; }, 5s);
  }
  GtkWindow* parent() const { return GTK_WINDOW(parent_); }

  // Built with the fixture object, so before SetUp has called ensure_gtk. Creating the backend
  // must therefore not depend on an initialised toolkit.
  std::shared_ptr<DialogBackend> gtk_ = make_gtk_dialog_backend();
  GtkWidget* parent_ = nullptr;
  kelvo::testing::TempFolder tmp_;
};

// Runs each question from call to answer, checking labels, texts, modality and parent on the way.
// The clicked response, not the level or the labels, decides the expected answer.
TEST_F(DialogsTest, QuestionsAnswerWithTheButtonThatWasClicked) {
  struct Case {
    std::string kind;
    MessageDialogOptions options;
    int clicked;
    // Expected raw labels. An empty option gives the stock label, such as "_Yes". A custom one has
    // its underscores doubled, so "Keep_it" becomes "Keep__it" and shows as written instead of
    // making "i" a mnemonic.
    std::string ok_text, cancel_text;
    bool answer;
  } cases[] = {
      {"ask", {"KELVO", "Quit KELVO?", MessageLevel::warning, "Quit", "Stay"}, GTK_RESPONSE_YES, "Quit", "Stay", true},
      {"ask", {"KELVO", "Quit KELVO?", MessageLevel::info, "", ""}, GTK_RESPONSE_NO, "_Yes", "_No", false},
      {"confirm", {"", "Delete 3 versions?", MessageLevel::error, "", ""}, GTK_RESPONSE_OK, "_OK", "_Cancel", true},
      {"confirm", {"Title", "A_B", MessageLevel::info, "Keep_it", ""}, GTK_RESPONSE_CANCEL, "Keep__it", "_Cancel",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.options.message);
    // The optional tells "not answered yet" from an answer of no, and the counter catches a
    // callback that runs twice.
    std::optional<bool> answer;
    int calls = 0;
    auto done = [&](bool accepted) {
      answer = accepted;
      ++calls;
    };
    if (c.kind == "ask") ask_dialog(*gtk_, parent(), c.options, done);
    else confirm_dialog(*gtk_, parent(), c.options, done);
    EXPECT_FALSE(answer.has_value());  // shown, not answered yet

    GtkWindow* dialog = wait_for_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(dialog), parent());
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    // The two kinds use different response ids for the same roles, so a button looked up under the
    // other kind's id would not be found.
    const int ok = c.kind == "ask" ? GTK_RESPONSE_YES : GTK_RESPONSE_OK;
    const int cancel = c.kind == "ask" ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL;
    EXPECT_EQ(button_label(dialog, ok), c.ok_text);
    EXPECT_EQ(button_label(dialog, cancel), c.cancel_text);
    // A title becomes the main text and pushes the message down to the secondary text. Without one
    // the message is the main text: the third case expects "Delete 3 versions?" there.
    const bool titled = !c.options.title.empty();
    EXPECT_EQ(property_text(dialog, "text"), titled ? c.options.title : c.options.message);
    if (titled) {
      EXPECT_EQ(property_text(dialog, "secondary-text"), c.options.message);
    }

    click(dialog, c.clicked);
    // Waiting for the window to vanish as well as for the answer matters: otherwise the next case
    // could find this dialog and inspect the wrong one.
    EXPECT_TRUE(pump_until([&] { return answer.has_value() && find_toplevel(GTK_TYPE_MESSAGE_DIALOG) == nullptr; }));
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(DialogsTest, AMessageIsDoneWhenDismissedAndClosingCountsAsNo) {
  bool dismissed = false;
  message_dialog(*gtk_, parent(), {"KELVO", "Saved.", MessageLevel::info, "", ""}, [&] { dismissed = true; });
  GtkWindow* dialog = wait_for_toplevel(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), "_OK");
  EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL), nullptr);
  click(dialog, GTK_RESPONSE_OK);
  EXPECT_TRUE(pump_until([&] { return dismissed; }));

  // Closed with the window's close button.
  std::vector<bool> answers;
  // A vector rather than a flag, so a repeated answer would show up. It is shared with the next
  // question, which is why that one waits for a size of two.
  ask_dialog(*gtk_, parent(), {"KELVO", "Quit?", MessageLevel::info, "", ""}, [&](bool a) { answers.push_back(a); });
  dialog = wait_for_toplevel(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(dialog, nullptr);
  // Goes through the window's close request instead of a button, so no yes or no response is
  // clicked; the answer must still arrive, as false.
  gtk_window_close(dialog);
  EXPECT_TRUE(pump_until([&] { return !answers.empty(); }));

  // Its parent goes away while it is open: answered once, as no.
  confirm_dialog(*gtk_, parent(), {"KELVO", "Go on?", MessageLevel::info, "", ""},
                 [&](bool a) { answers.push_back(a); });
  ASSERT_NE(wait_for_toplevel(GTK_TYPE_MESSAGE_DIALOG), nullptr);
  gtk_widget_destroy(parent_);
  // The window is already destroyed; clearing the pointer stops TearDown from destroying it a
  // second time.
  parent_ = nullptr;
  EXPECT_TRUE(pump_until([&] { return answers.size() == 2; }));
  // The predicate is never true, so the loop runs for the full 200 ms. A late second answer would
  // make the vector longer than two and fail the comparison.
  pump_until([] { return false; }, 200ms);  // nothing more arrives
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
}

// Adds a folder with known contents to the dialog fixture: one subfolder, two psd files whose
// extensions differ in case, and a text file that the psd filter must hide.
class FileDialogsTest : public DialogsTest {
 protected:
  void SetUp() override {
    DialogsTest::SetUp();
    // A skip in the base SetUp returns from that function only, so this one has to check for it
    // and stop too.
    if (IsSkipped()) return;
    // Selections are compared as exact paths, so symbolic links in the temporary path are resolved
    // first; otherwise one file could appear under two spellings.
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "sub folder");
    for (const char* name : {"a.psd", "b.PSD", "c.txt"}) write_text(root_ / name, name);
  }

  // The chooser the native dialog shows here (no portal on this desktop).
  GtkWindow* chooser() { return wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG); }

  // Waits until the chooser's selection is `expected` (the folder loads in the background).
  bool selection_is(GtkWindow* dialog, std::set<fs::path> expected) {
    std::set<fs::path> got;
    const bool same = pump_until([&] {
      // Cleared on each poll, so after a timeout `got` holds the latest selection and not a mix of
      // several. Being a set, it ignores the order in which the chooser lists names.
      got.clear();
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* n = names; n; n = n->next) got.insert(static_cast<char*>(n->data));
      g_slist_free_full(names, g_free);
      return got == expected;
    }, 10s);
    // Reports what was selected instead. An empty selection adds no failure here, so callers must
    // assert on the returned value.
    if (!same) {
      for (const auto& p : got) ADD_FAILURE() << "selected: " << p;
    }
    return same;
  }

  fs::path root_;
};

TEST_F(FileDialogsTest, OpenGivesTheChosenFilesWithTheDefaultSelected) {
  // Two layers: an empty outer optional means no answer yet, an empty inner one means cancelled,
  // and a vector holds the chosen files.
  std::optional<std::optional<std::vector<fs::path>>> result;
  OpenDialogOptions options;
  options.title = "Choose documents";
  options.multiple = true;
  options.filters = {{"Photoshop", {"psd"}}, {"All files", {"*"}}};
  options.default_path = root_ / "a.psd";
  open_dialog(*gtk_, parent(), options, [&](auto chosen) { result = std::move(chosen); });

  GtkWindow* dialog = chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(std::string(gtk_window_get_title(dialog)), "Choose documents");
  EXPECT_EQ(gtk_window_get_transient_for(dialog), parent());
  EXPECT_TRUE(gtk_window_get_modal(dialog));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_OPEN);

  // The filters match extensions in any letter case.
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
  ASSERT_EQ(g_slist_length(filters), 2u);
  auto* psd = GTK_FILE_FILTER(filters->data);
  EXPECT_STREQ(gtk_file_filter_get_name(psd), "Photoshop");
  // Only the display name is filled in, so the filter has to decide by it. A bare "psd" is a name
  // without an extension and must not match.
  for (auto [name, matches] : {std::pair{"x.psd", true}, {"X.PsD", true}, {"x.txt", false}, {"psd", false}}) {
    GtkFileFilterInfo info{GTK_FILE_FILTER_DISPLAY_NAME, nullptr, nullptr, name, nullptr};
    EXPECT_EQ(gtk_file_filter_filter(psd, &info), matches) << name;
  }
  // The chooser keeps ownership of the filters; only the list is freed.
  g_slist_free(filters);

  // Waiting for the default selection also shows that the folder has loaded. Selecting all before
  // that could miss rows that are not there yet.
  ASSERT_TRUE(selection_is(dialog, {root_ / "a.psd"}));
  // Everything the Photoshop filter shows: the two documents, not the text file.
  gtk_file_chooser_select_all(GTK_FILE_CHOOSER(dialog));
  ASSERT_TRUE(selection_is(dialog, {root_ / "a.psd", root_ / "b.PSD"}));
  click(dialog, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  ASSERT_TRUE(result->has_value());
  const std::set<fs::path> chosen((*result)->begin(), (*result)->end());
  EXPECT_EQ(chosen, (std::set<fs::path>{root_ / "a.psd", root_ / "b.PSD"}));
}

TEST_F(FileDialogsTest, FolderChoiceAndCancel) {
  std::optional<std::optional<std::vector<fs::path>>> result;
  OpenDialogOptions options;
  options.directory = true;
  // Here the default path is just the folder to start in. Picking the subfolder inside it shows
  // that the answer follows the selection and not the default.
  options.default_path = root_;
  open_dialog(*gtk_, parent(), options, [&](auto chosen) { result = std::move(chosen); });
  GtkWindow* dialog = chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), (root_ / "sub folder").c_str());
  ASSERT_TRUE(selection_is(dialog, {root_ / "sub folder"}));
  click(dialog, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  EXPECT_EQ(*result, (std::vector<fs::path>{root_ / "sub folder"}));

  // Without the reset, the wait below would be satisfied at once by the previous answer.
  result.reset();
  open_dialog(*gtk_, parent(), {}, [&](auto chosen) { result = std::move(chosen); });
  dialog = chooser();
  ASSERT_NE(dialog, nullptr);
  click(dialog, GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  EXPECT_FALSE(result->has_value());
}

TEST_F(FileDialogsTest, SaveProposesTheDefaultNameAndConfirmsReplacing) {
  std::optional<std::optional<fs::path>> result;
  SaveDialogOptions options;
  options.title = "Export";
  options.default_path = root_ / "sub folder" / "report 1.zip";
  save_dialog(*gtk_, parent(), options, [&](auto chosen) { result = std::move(chosen); });
  GtkWindow* dialog = chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SAVE);
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
  EXPECT_STREQ(name, "report 1.zip");
  g_free(name);
  // This file does not exist on disk, so accepting it must answer directly, without a question
  // about replacing.
  ASSERT_TRUE(selection_is(dialog, {root_ / "sub folder" / "report 1.zip"}));
  click(dialog, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  EXPECT_EQ(*result, root_ / "sub folder" / "report 1.zip");

  // An existing file: the chooser asks before answering.
  result.reset();
  options.default_path = root_ / "c.txt";
  save_dialog(*gtk_, parent(), options, [&](auto chosen) { result = std::move(chosen); });
  dialog = chooser();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(selection_is(dialog, {root_ / "c.txt"}));
  // The chooser asks in a main loop of its own; the question is answered from there.
  struct Question {
    std::string text;
    bool answered_before_result = false;
    const std::optional<std::optional<fs::path>>* result;
  } question{"", false, &result};
  // Installed before the click, because the click may not return until the nested loop has ended.
  // The timer also fires inside that loop and looks for the question every 10 ms.
  const guint answerer = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* q = static_cast<Question*>(data);
        GtkWindow* box = find_toplevel(GTK_TYPE_MESSAGE_DIALOG);
        if (box == nullptr) return G_SOURCE_CONTINUE;
        // The text and the state of the result are recorded before responding, since the response
        // ends the question and lets the result arrive.
        q->text = property_text(box, "text");
        q->answered_before_result = !q->result->has_value();
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_REMOVE;
      },
      &question);
  click(dialog, GTK_RESPONSE_ACCEPT);
  const bool answered = pump_until([&] { return result.has_value(); });
  // After answering, the timer removes itself. If it never saw the question it is still active and
  // points at `question` on this stack frame, so it must be removed before the assertion below can
  // leave the test.
  if (!question.answered_before_result) g_source_remove(answerer);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(question.answered_before_result);
  EXPECT_NE(question.text.find("c.txt"), std::string::npos) << question.text;
  EXPECT_EQ(*result, root_ / "c.txt");
}

TEST(ScriptedDialogsTest, AnswersInOrderAndRecordsWhatWasAsked) {
  auto script = std::make_shared<ScriptedDialogBackend>();
  // Two answers are queued for five requests: the confirmation takes the true and the open dialog
  // takes the path. The others fall back to no, or to no file.
  script->answer_message(true);
  script->answer_open(std::vector<fs::path>{"/work/a.psd"});

  std::vector<std::string> got;
  // Its address stands in for a parent window, so the recorded request can be checked for passing
  // the pointer through unchanged.
  int marker = 0;
  confirm_dialog(*script, &marker, {"KELVO", "Quit?", MessageLevel::warning, "Quit", ""},
                 [&](bool ok) { got.push_back(ok ? "confirm yes" : "confirm no"); });
  ask_dialog(*script, nullptr, {"", "Again?", MessageLevel::info, "", ""},
             [&](bool yes) { got.push_back(yes ? "ask yes" : "ask no"); });  // nothing scripted: no
  message_dialog(*script, nullptr, {"", "Done.", MessageLevel::info, "", ""}, [&] { got.push_back("message"); });
  open_dialog(*script, nullptr, {}, [&](auto chosen) { got.push_back(chosen ? chosen->at(0).string() : "none"); });
  save_dialog(*script, nullptr, {}, [&](auto chosen) { got.push_back(chosen ? chosen->string() : "no save"); });

  // Compared right after the calls with no pumping, so the scripted backend has to run each
  // callback before its call returns.
  EXPECT_EQ(got, (std::vector<std::string>{"confirm yes", "ask no", "message", "/work/a.psd", "no save"}));
  const auto& asked = script->requests();
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0].buttons, MessageButtons::ok_cancel);
  EXPECT_EQ(asked[0].message.ok_label, "Quit");
  EXPECT_EQ(asked[0].parent, &marker);
  EXPECT_EQ(asked[1].buttons, MessageButtons::yes_no);
  EXPECT_EQ(asked[2].buttons, MessageButtons::ok);
  EXPECT_EQ(asked[3].kind, "open");
  EXPECT_EQ(asked[4].kind, "save");
}

}  // namespace
}  // namespace kelvo::desktop
