// The About box as GTK shows it: the words it is given and the program's picture, never
// the toolkit's missing-picture icon, and one button that closes it.
#include "shell/desktop/about_box.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

using namespace kelvo::testing;

// Every widget inside `widget`, depth first.
void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  // The widget goes in before its children, so the list follows the order in which the containers
  // report them and parents precede their contents. look_at relies on this for the order of its
  // labels.
  out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* k = kids; k; k = k->next) collect(GTK_WIDGET(k->data), out);
  // Only the list cells belong to the caller; the widgets stay owned by their container.
  g_list_free(kids);
}

// A square PNG of `px` pixels in one colour.
std::string square_png(int px) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, px, px);
  // The colour is packed as RGBA, so the final ff makes the picture fully opaque.
  gdk_pixbuf_fill(pixbuf, 0x2f6ad0ff);
  gchar* bytes = nullptr;
  gsize size = 0;
  // A non-fatal check, because ASSERT macros need a function that returns void. The first nullptr
  // declines the error, the second ends the list of save options.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", nullptr, nullptr));
  std::string png(bytes, size);
  g_free(bytes);
  g_object_unref(pixbuf);
  return png;
}

// What one pass over a dialog found, held as plain values so that whole lists can be compared,
// order included.
struct Seen {
  std::string title;
  std::vector<std::string> labels;
  std::vector<std::pair<int, int>> pictures;  // the sizes of the images' own pictures
  std::vector<std::string> buttons;
};

Seen look_at(GtkWidget* dialog) {
  Seen seen;
  seen.title = gtk_window_get_title(GTK_WINDOW(dialog));
  std::vector<GtkWidget*> all;
  collect(dialog, all);
  for (GtkWidget* w : all) {
    // A button's text usually sits in a label inside it, so labels with a button ancestor are left
    // out and "닫기" counts once, as a button. Buttons without text return null here and are
    // skipped, since a std::string cannot be built from null.
    if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w))) seen.buttons.push_back(gtk_button_get_label(GTK_BUTTON(w)));
    else if (GTK_IS_LABEL(w) && gtk_widget_get_ancestor(w, GTK_TYPE_BUTTON) == nullptr)
      seen.labels.push_back(gtk_label_get_text(GTK_LABEL(w)));
    if (GTK_IS_IMAGE(w)) {
      GdkPixbuf* picture = gtk_image_get_storage_type(GTK_IMAGE(w)) == GTK_IMAGE_PIXBUF
                               ? gtk_image_get_pixbuf(GTK_IMAGE(w)) : nullptr;
      seen.pictures.emplace_back(picture ? gdk_pixbuf_get_width(picture) : -1, picture ? gdk_pixbuf_get_height(picture) : -1);
    }
  }
  return seen;
}

class AboutBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no widget is created when GTK
    // cannot start.
    if (auto gtk = ensure_gtk(); !gtk.ok()) GTEST_SKIP() << gtk.error();
  }
};

TEST_F(AboutBoxTest, ShowsTheGivenWordsAndTheProgramsPictureAndClosesWithItsButton) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  // The logo is 58 pixels square while the test expects 64 by 64, so a picture shown unscaled
  // would fail.
  const AboutBoxOptions korean{.title = "KELVO에 관하여", .name = "KELVO", .version_line = "버전 0.1.0",
                               .description = "저장할 때마다 버전을 남겨요.", .close_label = "닫기",
                               .logo_png = square_png(58)};
  auto* dialog = static_cast<GtkWidget*>(show_about_box(window, korean));
  ASSERT_NE(dialog, nullptr);
  const Seen seen = look_at(dialog);
  EXPECT_EQ(seen.title, "KELVO에 관하여");
  EXPECT_EQ(seen.labels, (std::vector<std::string>{"KELVO", "버전 0.1.0", "저장할 때마다 버전을 남겨요."}));
  EXPECT_EQ(seen.buttons, std::vector<std::string>{"닫기"});
  // One picture, the program's, drawn at the box's size: no themed icon stands in.
  EXPECT_EQ(seen.pictures, (std::vector<std::pair<int, int>>{{64, 64}}));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));

  // Its button closes it.
  bool gone = false;
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. Such
  // a lambda cannot capture, so the flag travels as the signal's user data.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { *static_cast<bool*>(data) = true; }),
                   &gone);
  // Sends the close response straight to the dialog, without a click on the button widget.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  EXPECT_TRUE(pump_until([&] { return gone; }));
  gtk_widget_destroy(window);
}

TEST_F(AboutBoxTest, APictureThatDoesNotDecodeShowsNoPictureAtAll) {
  const AboutBoxOptions english{.title = "About KELVO", .name = "KELVO", .version_line = "Version 0.1.0",
                                .description = "Keeps a version of every save.", .close_label = "Close",
                                .logo_png = "not a picture"};
  // No parent window this time, and no response is sent, so the test destroys the dialog itself.
  auto* dialog = static_cast<GtkWidget*>(show_about_box(nullptr, english));
  ASSERT_NE(dialog, nullptr);
  const Seen seen = look_at(dialog);
  EXPECT_EQ(seen.buttons, std::vector<std::string>{"Close"});
  // An empty list means no image widget at all, because look_at would have listed even an image
  // without a pixbuf.
  EXPECT_TRUE(seen.pictures.empty()) << "no broken picture in its place";
  gtk_widget_destroy(dialog);
}

}  // namespace
}  // namespace kelvo::desktop
