#include "support/page_scenario.h"

#include <gtk/gtk.h>

#include "shell/desktop/tray.h"
#include "shell/desktop/window_process.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "app/desktop_run.h"
#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/file_lock.h"
#include "core/data_locks.h"
#include "previews/png_codec.h"
#include "shell/desktop/dialogs.h"
#include "shell/desktop/tray.h"
#include "support/desktop_test_support.h"
#include "support/hosted_window_side.h"
#include "support/image_test_files.h"
#include "support/psd_test_document.h"
#include "support/test_files.h"

#ifndef KELVO_ARTIFACT_DIR
#define KELVO_ARTIFACT_DIR "test-artifacts"
#endif

namespace kelvo::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void answer_json(desktop::PageInvocation& call, const json& value) { call.respond(true, value.dump()); }

// The watcher's captures held back before each file is read, until the driver lets
// them go (PageRun::hold_captures); at most two minutes, so a driver that never does
// cannot keep the program from ending.
class CaptureHold {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    released_cv_.wait_for(lock, std::chrono::minutes(2), [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// The tray menu's entries as the driver reads them, separators left out.
json tray_menu_json(const std::vector<desktop::MenuItem>& items) {
  json out = json::array();
  for (const desktop::MenuItem& item : items) {
    if (item.kind == desktop::MenuItemKind::separator) continue;
    out.push_back({{"id", item.id}, {"label", item.label}, {"enabled", item.enabled},
                   {"children", tray_menu_json(item.children)}});
  }
  return out;
}
void refuse(desktop::PageInvocation& call, const char* code) { call.respond(false, json(code).dump()); }

// `given` (absolute, or relative to the scenario's folder) when it lies inside that
// folder; none otherwise.
std::optional<fs::path> path_inside_scenario(const ScenarioContext& context, const std::string& given) {
  if (given.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(context.dir, ec);
  if (ec) return std::nullopt;
  const fs::path path = fs::weakly_canonical(fs::path(given).is_absolute() ? fs::path(given) : root / given, ec);
  if (ec) return std::nullopt;
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return path;
}

// "#rrggbb" as a colour; none for anything else.
std::optional<std::array<uint8_t, 3>> parse_page_colour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::array<uint8_t, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    const std::string pair = text.substr(1 + 2 * i, 2);
    char* end = nullptr;
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return std::nullopt;
    rgb[i] = static_cast<uint8_t>(v);
  }
  return rgb;
}

// The bytes e2e_write_file is asked to save, or none for arguments it cannot use.
std::optional<std::string> written_file_bytes(const json& args) {
  if (args.contains("base64")) {
    if (!args["base64"].is_string()) return std::nullopt;
    return page_base64_decode(args["base64"].get<std::string>());
  }
  const std::string kind = args.value("kind", std::string());
  const json width_arg = args.value("width", json(64u)), height_arg = args.value("height", json(48u));
  if (!width_arg.is_number_unsigned() || !height_arg.is_number_unsigned()) return std::nullopt;
  const uint32_t width = width_arg.get<uint32_t>(), height = height_arg.get<uint32_t>();
  if (width == 0 || height == 0 || width > 4096 || height > 4096) return std::nullopt;
  std::optional<std::array<uint8_t, 3>> colour;
  if (args.contains("colour")) {
    colour = args["colour"].is_string() ? parse_page_colour(args["colour"].get<std::string>()) : std::nullopt;
    if (!colour) return std::nullopt;
  }
  const PaintRgb paint = colour ? PaintRgb([c = *colour](uint32_t, uint32_t) { return c; }) : PaintRgb(image_test_gradient);
  if (kind == "png") return make_test_png(width, height, paint);
  if (kind == "psd") {
    PsdCompositeSpec spec;
    spec.width = width;
    spec.height = height;
    if (colour) {
      spec.sample = [c = *colour](uint16_t channel, uint32_t, uint32_t) { return channel < 3 ? c[channel] : uint8_t(255); };
    }
    // The embedded thumbnail shows the same picture, as Photoshop's does.
    spec.thumbnail_resource = 1036;
    spec.thumbnail_jpeg = make_test_jpeg_painted(std::min<uint32_t>(width, 160), std::min<uint32_t>(height, 160), paint);
    return make_test_psd_composite(spec);
  }
  return std::nullopt;
}

void write_page_file(const ScenarioContext& context, desktop::PageInvocation& call) {
  const json args = args_of(call);
  if (!args.is_object()) return refuse(call, "invalid_input");
  const auto path = path_inside_scenario(context, args.value("path", std::string()));
  if (!path) return refuse(call, "outside_scenario");
  const auto bytes = written_file_bytes(args);
  if (!bytes) return refuse(call, "invalid_input");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  // One write of the whole file, as an application saving in place does.
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out) return refuse(call, "write_failed");
  answer_json(call, {{"path", path->string()}, {"size", bytes->size()}});
}

void read_page_file(const ScenarioContext& context, desktop::PageInvocation& call) {
  const json args = args_of(call);
  if (!args.is_object()) return refuse(call, "invalid_input");
  const auto path = path_inside_scenario(context, args.value("path", std::string()));
  if (!path) return refuse(call, "outside_scenario");
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return refuse(call, "not_found");
  const std::string bytes = slurp(*path);
  answer_json(call, {{"base64", base64_encode(bytes)}, {"size", bytes.size()}});
}

// A file name made of `name`'s letters, digits, '.', '-' and '_' (others become '_').
std::string artefact_file_name(const std::string& name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  return out.empty() || out == "." || out == ".." ? "screenshot" : out;
}

// The window side of this process (PageRun::window_process false), for what only the
// window's own toolkit objects can do.
HostedWindowSide* g_hosted = nullptr;

void take_page_screenshot(desktop::DesktopApp& app, desktop::PageInvocation& call) {
  const json args = args_of(call);
  const std::string name = args.is_object() ? args.value("name", std::string()) : std::string();
  app.snapshot_png("main", [call, name](Result<std::string> png) mutable {
    if (!png.ok()) return refuse(call, png.error().c_str());
    const fs::path path = page_artefact_dir() / (artefact_file_name(name) + ".png");
    put(path, *png);
    std::fprintf(stderr, "screenshot: %s\n", path.c_str());
    const auto image = previews::decode_png_rgba(*png);
    answer_json(call, {{"path", path.string()},
                       {"bytes", png->size()},
                       {"width", image ? image->width : 0},
                       {"height", image ? image->height : 0},
                       {"colours", png_distinct_colours(*png)}});
  });
}

// The window's webview: the widget packed last in its content box.
GtkWidget* page_webview(desktop::DesktopApp&) {
  desktop::DesktopApp* window = g_hosted != nullptr ? g_hosted->current() : nullptr;
  if (window == nullptr) return nullptr;
  auto* box = static_cast<GtkWidget*>(window->native_content_box("main"));
  if (box == nullptr) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  GList* last = g_list_last(children);
  GtkWidget* view = last != nullptr ? GTK_WIDGET(last->data) : nullptr;
  g_list_free(children);
  return view;
}

// Warps the seat's pointer over the page's point (x, y): the X server sends the motion,
// enter and leave events a real move sends, and the webview turns them into the page's.
void move_page_pointer(desktop::DesktopApp& app, desktop::PageInvocation& call) {
  const json args = args_of(call);
  if (!args.is_object() || !args.value("x", json()).is_number() || !args.value("y", json()).is_number()) {
    return refuse(call, "invalid_input");
  }
  GtkWidget* view = page_webview(app);
  if (view == nullptr || !gtk_widget_get_realized(view)) return refuse(call, "window_not_found");
  GtkWidget* top = gtk_widget_get_toplevel(view);
  int tx = 0, ty = 0, ox = 0, oy = 0;
  if (!gtk_widget_translate_coordinates(view, top, int(args["x"].get<double>()), int(args["y"].get<double>()), &tx,
                                        &ty)) {
    return refuse(call, "window_not_found");
  }
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(top));
  gdk_device_warp(gdk_seat_get_pointer(seat), gtk_widget_get_screen(top), ox + tx, oy + ty);
  gdk_display_flush(gtk_widget_get_display(top));
  answer_json(call, {{"x", ox + tx}, {"y", oy + ty}});
}

// The files under `folder`, by relative path, with their sizes.
json files_under(const fs::path& folder) {
  json files = json::object();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = it->file_size();
  }
  return files;
}

// The stored preferences with the first-run steps done and `locale` (when not empty).
void prepare_page_preferences(const ScenarioContext& context, const std::string& locale) {
  const fs::path file = context.dir / kPageDataDir / "Metadata/app_preferences.json";
  json prefs = json::parse(slurp(file), nullptr, false);
  if (!prefs.is_object()) prefs = json::object();
  prefs["setupCompleted"] = true;
  if (!locale.empty()) prefs["uiLocale"] = locale;
  put(file, prefs.dump());
}

// The user closes the main window; once its page and the page's web process have
// ended, the window is opened again (as the tray or the launcher opens it).
void close_and_reopen(desktop::DesktopApp& app) {
  app.close("main");
  // Nothing announces the web process's exit: its state is looked at until then.
  g_timeout_add(10, [](gpointer data) -> gboolean {
    auto* a = static_cast<desktop::DesktopApp*>(data);
    if (!a->page_released("main") || web_process_count() != 0) return G_SOURCE_CONTINUE;
    a->show("main");
    a->focus("main");
    return G_SOURCE_REMOVE;
  }, &app);
}

}  // namespace

fs::path interface_with_driver(const fs::path& dir, const std::string& driver) {
  return interface_with_driver(dir, driver, slurp(source_dir() / "tests/ui" / driver));
}

fs::path page_artefact_dir() {
  const char* test = std::getenv("KELVO_TEST_NAME");
  const fs::path dir = fs::path(KELVO_ARTIFACT_DIR) / artefact_file_name(test != nullptr ? test : "");
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

int run_page(const ScenarioContext& context, json& seen, const PageRun& page) {
  prepare_page_preferences(context, page.locale);
  auto dialogs = std::make_shared<desktop::ScriptedDialogBackend>();
  for (const auto& pick : page.picks) dialogs->answer_open(std::vector<fs::path>{pick});
  for (const auto& save : page.saves) dialogs->answer_save(save);

  DesktopTestHooks hooks;
  hooks.services.dialogs = dialogs;
  if (page.opener) hooks.services.opener = page.opener;
  std::shared_ptr<desktop::RecordingTrayBackend> tray;
  if (page.tray) {
    tray = std::make_shared<desktop::RecordingTrayBackend>();
    hooks.tray_backend = tray;
  }
  hooks.asset_override_dir = interface_with_driver(context.dir, page.driver);
  auto hosted = std::make_shared<HostedWindowSide>(hooks.services);
  if (page.window_program.empty()) {
    g_hosted = hosted.get();
    hooks.window_launcher = [hosted] { return hosted->launch(); };
  } else {
    hooks.window_launcher = [program = page.window_program.string()] {
      return desktop::spawn_window_process("kelvon", program);
    };
  }
  std::shared_ptr<CaptureHold> hold;
  if (page.hold_captures) {
    hold = std::make_shared<CaptureHold>();
    hooks.before_capture_read = [hold](std::string_view) { hold->wait(); };
  }
  auto reopened = std::make_shared<int>(0);
  hooks.intercept = [&seen, &context, dialogs, &page, tray, hold, reopened](desktop::DesktopApp& app,
                                                                             desktop::PageInvocation& call) {
    if (page.hook && page.hook(app, call)) return true;
    if (!call.name.starts_with("e2e_")) return false;
    if (call.name == "e2e_close_and_reopen") {
      call.respond(true, "null");
      close_and_reopen(app);
      ++*reopened;
      return true;
    }
    if (call.name == "e2e_reopened") {
      call.respond(true, std::to_string(*reopened));
      return true;
    }
    if (hold && call.name == "e2e_release_captures") {
      hold->release();
      call.respond(true, "null");
      return true;
    }
    if (tray && call.name == "e2e_tray_menu") {
      answer_json(call, tray_menu_json(tray->menu));
      return true;
    }
    if (tray && call.name == "e2e_tray_choose") {
      answer_json(call, tray->choose(args_of(call).value("id", std::string())));
      return true;
    }
    // What the scenario hands the driver (folders it made, names to use).
    if (call.name == "e2e_given") {
      answer_json(call, page.given);
      return true;
    }
    // The scenario's folder goes away, as when a disk is disconnected.
    if (call.name == "e2e_remove_folder") {
      std::error_code ec;
      fs::remove_all(page.given.value("folder", std::string()), ec);
      call.respond(true, "null");
      return true;
    }
    // A drive's server address changed behind the page's back, as an older version or
    // a hand edit of drives.json may leave it.
    if (call.name == "e2e_set_server_url") {
      const json args = args_of(call);
      const fs::path root = context.dir / kPageDataDir;
      const fs::path file = root / "drives.json";
      // The registry's own lock file: the program's read-change-write cycles of the
      // registry (a drive's status after a test, its mount state) never overlap this
      // edit, so neither loses the other's change.
      auto held = FileLock::acquire(data_lock_file(root, "drives.json"));
      if (!held.ok()) {
        call.respond(false, json(io_error_code(held.error())).dump());
        return true;
      }
      json drives = json::parse(slurp(file), nullptr, false);
      for (json& d : drives["drives"]) {
        if (d["id"] == args["id"]) d["serverUrl"] = args["url"];
      }
      // Replaced whole, as the program writes it: the program may read it at any moment,
      // and a half-written file is one it moves aside as damaged.
      if (auto written = write_file_atomic_at(file, drives.dump(2)); !written.ok()) {
        call.respond(false, json(io_error_code(written.error())).dump());
        return true;
      }
      call.respond(true, "null");
      return true;
    }
    if (call.name == "e2e_files") {
      answer_json(call, files_under(args_of(call).value("folder", std::string())));
      return true;
    }
    if (call.name == "e2e_write_file") {
      write_page_file(context, call);
      return true;
    }
    if (call.name == "e2e_read_file") {
      read_page_file(context, call);
      return true;
    }
    if (call.name == "e2e_screenshot") {
      take_page_screenshot(app, call);
      return true;
    }
    if (call.name == "e2e_pointer") {
      move_page_pointer(app, call);
      return true;
    }
    if (call.name != "e2e_report") return false;
    if (hold) hold->release();
    seen = args_of(call)["seen"];
    json requests = json::array();
    for (const auto& r : dialogs->requests()) requests.push_back({r.kind, r.open.directory});
    seen["dialogRequests"] = requests;
    call.respond(true, "null");
    app.exit(0);
    return true;
  };

  std::vector<std::string> args = {context.argv[0]};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int code = run(static_cast<int>(args.size()), argv.data(), &hooks);
  g_hosted = nullptr;
  return code;
}

int run_page(const ScenarioContext& context, json& seen, const std::string& driver, const std::string& locale,
             const std::vector<fs::path>& picks, json given) {
  return run_page(context, seen, PageRun{driver, locale, picks, std::move(given), {}});
}

json seen_of(const ScenarioRun& result) {
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_TRUE(result.seen.is_object()) << result.output;
  EXPECT_FALSE(result.seen.contains("error")) << result.seen.dump(2) << result.output;
  return result.seen.is_object() ? result.seen : json{{"error", "no report"}};
}

std::optional<std::string> page_base64_decode(std::string_view base64) {
  // Pages may leave the padding off; the decoder wants it.
  std::string padded(base64);
  padded.append((4 - padded.size() % 4) % 4, '=');
  return base64_decode(padded);
}

size_t png_distinct_colours(std::string_view png) {
  const auto image = previews::decode_png_rgba(png);
  if (!image) return 0;
  std::unordered_set<uint32_t> colours;
  const auto& p = image->pixels;
  for (size_t i = 0; i + 3 < p.size(); i += 4) {
    colours.insert(uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3]);
  }
  return colours.size();
}

void PageWindow::close() { app_->close("main"); }

void PageWindow::show_again() {
  app_->show("main");
  app_->focus("main");
}

bool PageWindow::page_ended() const { return app_->page_released("main"); }

void open_display_as_the_program() { desktop::open_display_without_gl(); }

}  // namespace kelvo::testing
