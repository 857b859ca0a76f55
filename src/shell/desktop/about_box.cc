/*
 * Builds a modal GTK dialog from the caller's texts and returns at once, without waiting for an
 * answer. The logo is decoded and scaled first; when that fails its row is left out and the box
 * opens with text alone. A response destroys the dialog, so the returned pointer must not be used
 * afterwards.
 */
#include "shell/desktop/about_box.h"

#include <gtk/gtk.h>

namespace kelvo::desktop {
namespace {

constexpr int kLogoPx = 64;

// The picture of `png` at kLogoPx, or null when it does not decode.
GdkPixbuf* logo_pixbuf(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* scaled = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // The loader owns `picture`; scaling makes a new pixbuf that outlives it and belongs to the
      // caller.
      scaled = gdk_pixbuf_scale_simple(picture, kLogoPx, kLogoPx, GDK_INTERP_BILINEAR);
    }
  } else {
    // A loader has to be closed before its last reference goes, even after a failed write.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return scaled;
}

GtkWidget* centred_label(const std::string& text, const char* css_class) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // Without this cap the label would ask for its whole text on one line, widening the fixed-size
  // window.
  gtk_label_set_max_width_chars(GTK_LABEL(label), 46);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  if (css_class != nullptr) gtk_style_context_add_class(gtk_widget_get_style_context(label), css_class);
  return label;
}

}  // namespace

void* show_about_box(void* parent, const AboutBoxOptions& options) {
  GtkWindow* owner = parent != nullptr && GTK_IS_WINDOW(parent) ? GTK_WINDOW(parent) : nullptr;
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      options.title.c_str(), owner, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      options.close_label.c_str(), GTK_RESPONSE_CLOSE, nullptr);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 18);
  if (GdkPixbuf* logo = logo_pixbuf(options.logo_png)) {
    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(logo), FALSE, FALSE, 0);
    gtk_window_set_icon(GTK_WINDOW(dialog), logo);
    // The image and the window hold their own references, so ours can go.
    g_object_unref(logo);
  }
  GtkWidget* name = gtk_label_new(nullptr);
  // Escaping keeps a name such as "A & B" from breaking the markup, which would not parse.
  gchar* markup = g_markup_printf_escaped("<span size=\"x-large\" weight=\"bold\">%s</span>", options.name.c_str());
  gtk_label_set_markup(GTK_LABEL(name), markup);
  g_free(markup);
  gtk_box_pack_start(GTK_BOX(box), name, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), centred_label(options.version_line, "dim-label"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), centred_label(options.description, nullptr), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box, TRUE, TRUE, 0);
  // Swapped, so the handler's first argument is the dialog to destroy, whatever the response.
  g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
  gtk_widget_show_all(dialog);
  return dialog;
}

}  // namespace kelvo::desktop
