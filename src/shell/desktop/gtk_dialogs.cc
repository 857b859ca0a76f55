// The desktop's own dialogs: GtkMessageDialog and GtkFileChooserNative, where windows
// are shown in the process (the window process, the tests).
#include "shell/desktop/dialogs.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;

// The toolkit's own translated button text.
const char* toolkit_label(const char* text) { return g_dgettext("gtk30", text); }

// A label of ours on a button, where an underscore would mark a mnemonic.
std::string literal_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    // "save_as" becomes "save__as", which GTK shows as "save_as".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Carries the callback through both signals and lets just the first answer out. Destroying the
// dialog after a response emits "destroy", whose false must not follow the real answer.
struct MessageContext {
  MessageDone done;
  bool fired = false;
  void fire(bool accepted) {
    if (fired) return;
    fired = true;
    if (done) done(accepted);
  }
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // Every other response counts as refused, including the one GTK sends when the window is closed.
  static_cast<MessageContext*>(data)->fire(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Gives the answer when the dialog goes away without a response, such as together with its parent.
void on_message_destroy(GtkWidget*, gpointer data) { static_cast<MessageContext*>(data)->fire(false); }

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Anything that exists and is not a folder passes; like is_dir, it follows symbolic links.
bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// "psd" -> "*.[pP][sS][dD]"; none for an extension holding pattern characters.
std::optional<std::string> extension_pattern(const std::string& ext) {
  // Has to come before the next test, which would reject the star.
  if (ext == "*") return "*";
  if (ext.empty() || ext.find_first_of("*?[]/\\") != std::string::npos) return std::nullopt;
  std::string pattern = "*.";
  for (char c : ext) {
    const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    // Filter patterns match case exactly, so each letter becomes a pair. Digits and non-ASCII
    // bytes have no ASCII case and go in as they are: "mp3" gives "*.[mM][pP]3".
    if (lower != upper) {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // An extension that yields no pattern is skipped, while the filter itself is still added.
      if (auto pattern = extension_pattern(ext)) gtk_file_filter_add_pattern(filter, pattern->c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

std::vector<fs::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<fs::path> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n != nullptr; n = n->next) out.emplace_back(static_cast<char*>(n->data));
  // The list and its strings belong to the caller; the paths above hold their own copies.
  g_slist_free_full(names, g_free);
  return out;
}

template <class Done>
struct ChooserContext {
  Done done;
};

// Builds a modal chooser that owns `ctx` and frees it when finalized. `Done` has to be the type
// the response handler casts to, as the pointer passes through untyped. The returned reference is
// released by that handler.
template <class Done>
GtkFileChooserNative* new_chooser(void* parent, const std::string& title, GtkFileChooserAction action,
                                  ChooserContext<Done>* ctx, GCallback on_response) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                  parent ? GTK_WINDOW(parent) : nullptr, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  g_object_set_data_full(G_OBJECT(native), "kelvo-dialog-context", ctx,
                         [](gpointer p) { delete static_cast<ChooserContext<Done>*>(p); });
  g_signal_connect(native, "response", on_response, ctx);
  return native;
}

void on_open_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* ctx = static_cast<ChooserContext<OpenDone>*>(data);
  std::optional<std::vector<fs::path>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen = chosen_paths(GTK_FILE_CHOOSER(native));
    // An accepted dialog can still yield no local file name; that is reported as cancelled, so
    // callers never get an empty list.
    if (chosen->empty()) chosen.reset();
  }
  // Moved out first, because the unref may free the context holding it. The callback then runs
  // with the chooser already released.
  OpenDone done = std::move(ctx->done);
  g_object_unref(native);  // frees ctx
  if (done) done(std::move(chosen));
}

void on_save_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* ctx = static_cast<ChooserContext<SaveDone>*>(data);
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The name may be null even after acceptance, and `chosen` then stays empty.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  SaveDone done = std::move(ctx->done);
  g_object_unref(native);
  if (done) done(std::move(chosen));
}

class GtkDialogBackend : public DialogBackend {
 public:
  void show_message(void* parent, const MessageDialogOptions& options, MessageButtons buttons,
                    MessageDone done) override {
    // Error and warning decide the icon whatever the buttons are; at info level a lone OK gives
    // the information icon and a choice gives the question icon.
    GtkMessageType type = options.level == MessageLevel::error     ? GTK_MESSAGE_ERROR
                          : options.level == MessageLevel::warning ? GTK_MESSAGE_WARNING
                          : buttons == MessageButtons::ok          ? GTK_MESSAGE_INFO
                                                                   : GTK_MESSAGE_QUESTION;
    const bool titled = !options.title.empty();
    // The text goes through "%s" so that a percent sign in it is not read as a format. Without a
    // title the message itself becomes the main text; with one, the title takes that place and the
    // message goes below it.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent ? GTK_WINDOW(parent) : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, GTK_BUTTONS_NONE, "%s",
        titled ? options.title.c_str() : options.message.c_str());
    if (titled) {
      gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.message.c_str());
    }
    // The toolkit's texts keep their underscore as a mnemonic, while custom ones are escaped. The
    // string is returned by value and lives until the add_button call using it is over.
    auto label = [](const std::string& custom, const char* fallback) {
      return custom.empty() ? std::string(toolkit_label(fallback)) : literal_label(custom);
    };
    switch (buttons) {
      case MessageButtons::ok:
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
        break;
      case MessageButtons::yes_no:
        // The refusing button is added first, so the accepting one comes last in the row.
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.cancel_label, "_No").c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "_Yes").c_str(), GTK_RESPONSE_YES);
        break;
      case MessageButtons::ok_cancel:
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.cancel_label, "_Cancel").c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
        break;
    }
    if (options.ok_is_default) {
      gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                      buttons == MessageButtons::yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    }
    auto* ctx = new MessageContext{std::move(done)};
    // Tied to the dialog object, the context outlives both handlers: "destroy" is emitted before
    // the object's data is freed.
    g_object_set_data_full(G_OBJECT(dialog), "kelvo-dialog-context", ctx,
                           [](gpointer p) { delete static_cast<MessageContext*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), ctx);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_message_destroy), ctx);
    gtk_widget_show(dialog);
  }

  void show_open(void* parent, const OpenDialogOptions& options, OpenDone done) override {
    auto* ctx = new ChooserContext<OpenDone>{std::move(done)};
    GtkFileChooserNative* native = new_chooser(
        parent, options.title,
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, ctx,
        G_CALLBACK(on_open_response));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    // The patterns describe file names, so they are left out when choosing folders.
    if (!options.directory) add_filters(chooser, options.filters);
    const fs::path& start = options.default_path;
    if (!start.empty()) {
      if (is_dir(start)) gtk_file_chooser_set_current_folder(chooser, start.c_str());
      else if (is_file(start)) gtk_file_chooser_set_filename(chooser, start.c_str());
      else if (is_dir(start.parent_path())) gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
    }
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  void show_save(void* parent, const SaveDialogOptions& options, SaveDone done) override {
    auto* ctx = new ChooserContext<SaveDone>{std::move(done)};
    GtkFileChooserNative* native =
        new_chooser(parent, options.title, GTK_FILE_CHOOSER_ACTION_SAVE, ctx, G_CALLBACK(on_save_response));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // GTK then asks before an existing file is accepted, so the callback gets a path already
    // confirmed.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    const fs::path& start = options.default_path;
    if (!start.empty()) {
      if (is_dir(start)) {
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
      } else {
        // A bare "new.psd" has an empty parent, which is_dir rejects, so only the name is
        // proposed.
        if (is_dir(start.parent_path())) gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
        // Sets the name as text, so the file need not exist yet, as set_filename would expect.
        if (!start.filename().empty()) gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
      }
    }
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }
};

}  // namespace

// The back end holds no state and its construction makes no GTK call; GTK is first used when a
// dialog is shown.
std::shared_ptr<DialogBackend> make_gtk_dialog_backend() { return std::make_shared<GtkDialogBackend>(); }

std::shared_ptr<DialogBackend> make_desktop_dialog_backend() { return make_gtk_dialog_backend(); }

}  // namespace kelvo::desktop
