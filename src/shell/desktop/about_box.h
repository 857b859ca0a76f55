// The program's About box: its picture, name and version, one sentence of what it
// does, and one button that closes it, every word given by the caller (in the
// interface's language). A dialog of the program's own: the toolkit's about dialog
// speaks the system's language and shows a missing-picture icon without a themed one.
//
// Threads: GTK's main thread only.
#pragma once

#include <string>

namespace kelvo::desktop {

struct AboutBoxOptions {
  std::string title;         // the window's title
  std::string name;          // shown large
  std::string version_line;  // "Version 0.1.0"
  std::string description;
  std::string close_label;
  std::string logo_png;      // the program's picture as PNG bytes; none shown when it does not decode
};

// Shows the box, modal to `parent` (a GtkWindow* or null), and returns it (a
// GtkWidget*, GTK's own, destroyed when it is closed by its button, Escape or the
// window manager).
void* show_about_box(void* parent, const AboutBoxOptions& options);

}  // namespace kelvo::desktop
