/*
 * Keeps a GtkMenuBar, its accelerator group and the handlers together, and carries out standard
 * items on the window the bar currently sits in. create() connects the signals and builds the
 * items; from then on GTK's "hierarchy-changed" signal moves the accelerator group along with the
 * bar. A chosen item comes back through the MenuActivation made in build(), either to the item
 * handler or to run_standard. The bar may die with its window before the MenuBar does, so the
 * destroyed flag guards later use of the widget.
 */
#include "shell/desktop/menu_bar.h"

#include <gtk/gtk.h>

#include "shell/desktop/gtk_menu_builder.h"

namespace kelvo::desktop {

struct MenuBar::Impl {
  GtkWidget* bar = nullptr;  // our reference
  GtkAccelGroup* accel = nullptr;
  GtkWindow* attached = nullptr;  // the window holding `accel`
  bool destroyed = false;  // went with its window
  ItemHandler on_item;
  MenuBarOptions options;

  // gtk_widget_get_toplevel returns the topmost ancestor even when that is no window, or the bar
  // itself when unpacked, hence the two checks. Null means the bar is in no window.
  GtkWindow* window() const {
    GtkWidget* top = gtk_widget_get_toplevel(bar);
    return GTK_IS_WINDOW(top) && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  }

  // Keeps the invariant that accel is added to exactly the window in attached. The early return
  // matters because the signal can fire without a change of window, and the group must not be
  // added twice.
  void follow_toplevel() {
    GtkWindow* now = window();
    if (now == attached) return;
    if (attached != nullptr) gtk_window_remove_accel_group(attached, accel);
    attached = now;
    if (attached != nullptr) gtk_window_add_accel_group(attached, accel);
  }

  void run_standard(StandardAction action) {
    GtkWindow* win = window();
    if (win == nullptr) return;
    switch (action) {
      case StandardAction::about:
        gtk_show_about_dialog(win, "program-name", options.about_name.c_str(), "version",
                              options.about_version.c_str(), nullptr);
        return;
      case StandardAction::hide: gtk_widget_hide(GTK_WIDGET(win)); return;
      // Acts like the window's close button, so a "delete-event" handler can still refuse.
      case StandardAction::close_window: gtk_window_close(win); return;
      case StandardAction::minimize: gtk_window_iconify(win); return;
      case StandardAction::maximize:
        if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
        else gtk_window_maximize(win);
        return;
      case StandardAction::fullscreen: {
        // The GdkWindow exists only once the window is realized; before that the window counts as
        // not full screen.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
        const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
        if (full) gtk_window_unfullscreen(win);
        else gtk_window_fullscreen(win);
        return;
      }
      case StandardAction::hide_others:
      case StandardAction::show_all:
        return;
      case StandardAction::undo:
      case StandardAction::redo:
      case StandardAction::cut:
      case StandardAction::copy:
      case StandardAction::paste:
      case StandardAction::select_all:
        if (options.edit_command) options.edit_command(action, win);
        else edit_focused(win, action);
        return;
    }
  }

  static void edit_focused(GtkWindow* win, StandardAction action) {
    GtkWidget* focus = gtk_window_get_focus(win);
    if (focus == nullptr) return;
    const bool text_widget = GTK_IS_ENTRY(focus) || GTK_IS_TEXT_VIEW(focus);
    if (!text_widget) return;
    switch (action) {
      case StandardAction::cut: g_signal_emit_by_name(focus, "cut-clipboard"); return;
      case StandardAction::copy: g_signal_emit_by_name(focus, "copy-clipboard"); return;
      case StandardAction::paste: g_signal_emit_by_name(focus, "paste-clipboard"); return;
      case StandardAction::select_all:
        // An end of -1 means up to the end of the text. A GtkTextView is not a GtkEditable, so it
        // gets its own signal instead.
        if (GTK_IS_EDITABLE(focus)) gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
        else g_signal_emit_by_name(focus, "select-all", TRUE);
        return;
      default: return;
    }
  }

  void build(const std::vector<MenuItem>& menus) {
    auto activation = std::make_shared<MenuActivation>();
    activation->on_action = on_item;
    // The items hold this raw pointer, so the Impl must keep its address and outlive them. It sits
    // behind a unique_ptr, and the destructor destroys the bar before the Impl is freed.
    activation->on_standard = [this](StandardAction action, void*) { run_standard(action); };
    activation->accel_group = accel;
    append_gtk_menu_items(bar, menus, activation);
  }
};

namespace {

void on_hierarchy_changed(GtkWidget*, GtkWidget*, gpointer data) {
  static_cast<MenuBar::Impl*>(data)->follow_toplevel();
}

void on_menu_bar_destroy(GtkWidget*, gpointer data) { static_cast<MenuBar::Impl*>(data)->destroyed = true; }

}  // namespace

Result<std::unique_ptr<MenuBar>> MenuBar::create(const std::vector<MenuItem>& menus,
                                                 ItemHandler on_item, MenuBarOptions options) {
  if (!validate_menu(menus).ok()) return failure("invalid_input");
  std::unique_ptr<MenuBar> bar(new MenuBar());
  bar->impl_ = std::make_unique<Impl>();
  Impl& impl = *bar->impl_;
  impl.on_item = std::move(on_item);
  impl.options = std::move(options);
  impl.bar = gtk_menu_bar_new();
  // Turns the new widget's floating reference into ours, so the pointer stays valid even after the
  // window has destroyed the bar.
  g_object_ref_sink(impl.bar);
  impl.accel = gtk_accel_group_new();
  g_signal_connect(impl.bar, "hierarchy-changed", G_CALLBACK(on_hierarchy_changed), &impl);
  g_signal_connect(impl.bar, "destroy", G_CALLBACK(on_menu_bar_destroy), &impl);
  impl.build(menus);
  gtk_widget_show(impl.bar);
  return bar;
}

MenuBar::~MenuBar() {
  Impl& impl = *impl_;
  // Disconnected first, so that destroying the bar no longer calls into the Impl. follow_toplevel
  // will not run again either, which is why the accelerator group is taken off by hand next.
  g_signal_handlers_disconnect_by_data(impl.bar, &impl);
  if (impl.attached != nullptr) gtk_window_remove_accel_group(impl.attached, impl.accel);
  if (!impl.destroyed) gtk_widget_destroy(impl.bar);
  g_object_unref(impl.bar);
  g_object_unref(impl.accel);
}

void* MenuBar::widget() const { return impl_->bar; }

Status MenuBar::set_menus(const std::vector<MenuItem>& menus) {
  if (!validate_menu(menus).ok()) return failure("invalid_input");
  if (impl_->destroyed) return {};
  // Clearing comes after the check, and the old items release their bindings here before the new
  // ones are built.
  clear_gtk_menu(impl_->bar);
  impl_->build(menus);
  return {};
}

}  // namespace kelvo::desktop
