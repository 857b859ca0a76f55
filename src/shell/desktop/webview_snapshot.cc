// A picture of a window shown here: WebKit draws the visible part of the webview into a cairo
// surface, which is written out as PNG bytes.
#include <cairo.h>

#include "shell/desktop/desktop_app_impl.h"

namespace kelvo::desktop {

namespace {

using SnapshotDone = std::function<void(Result<std::string>)>;

// Cairo calls this repeatedly with consecutive pieces of the PNG; `closure` is the string that
// collects them.
cairo_status_t append_snapshot_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void snapshot_finished(GObject* source, GAsyncResult* result, gpointer user_data) {
  // Takes back the heap copy made in snapshot_local_window(), so it is freed on every return path.
  std::unique_ptr<SnapshotDone> done(static_cast<SnapshotDone*>(user_data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) g_error_free(error);
  if (surface == nullptr) {
    (*done)(failure("snapshot_failed"));
    return;
  }
  // The surface belongs to us once the finish call returns it, and is released right after
  // encoding, before the outcome is looked at.
  std::string png;
  const cairo_status_t written = cairo_surface_write_to_png_stream(surface, append_snapshot_bytes, &png);
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS || png.empty()) {
    (*done)(failure("snapshot_failed"));
    return;
  }
  (*done)(std::move(png));
}

}  // namespace

// Without a webview `done` runs before this returns; otherwise it runs later from the main loop,
// which is why it is moved to the heap to outlive this call.
void DesktopApp::Impl::snapshot_local_window(WindowRecord* record, std::function<void(Result<std::string>)> done) {
  if (record->webview == nullptr) {
    done(failure("window_not_found"));
    return;
  }
  webkit_web_view_get_snapshot(record->webview, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, snapshot_finished, new SnapshotDone(std::move(done)));
}

}  // namespace kelvo::desktop
