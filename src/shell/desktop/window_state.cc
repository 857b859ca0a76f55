/*
 * Turns a map of window states into one JSON file and back. Loading looks at the file's size and
 * type before parsing, and parsing stops at the first entry that breaks a limit, so a caller gets
 * the whole store or an empty one, not a part. A file refused for its size, type or content is
 * moved aside rather than deleted. Saving applies the same limits before it touches the disk, so
 * that a store it accepts is one the loader accepts.
 */
#include "shell/desktop/window_state.h"

#include <sys/stat.h>

#include <iostream>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "base/move_aside.h"
#include "base/record_kit/record_io.h"
#include "base/utf8.h"

namespace kelvo::kit {
// Ties each key in the file to the member it fills. Renaming a key makes files already written
// lose that value: the old key is skipped and the member keeps its default.
template <>
struct RecordSpec<desktop::WindowStateEntry> {
  using R = desktop::WindowStateEntry;
  static constexpr std::string_view name = "WindowStateEntry";
  static constexpr auto fields = std::tuple{
      field("width", &R::width),           field("height", &R::height),
      field("x", &R::x),                   field("y", &R::y),
      field("maximized", &R::maximized),   field("fullscreen", &R::fullscreen),
      field("visible", &R::visible),       field("decorated", &R::decorated),
  };
};
}  // namespace kelvo::kit

namespace kelvo::desktop {
namespace {

// Shared by reader and writer so that both refuse the same labels. The limit counts bytes: 256
// ASCII letters fit, 129 two-byte letters (258 bytes) do not.
bool label_fits(std::string_view label) {
  return !label.empty() && label.size() <= kWindowStateMaxLabelBytes && is_valid_utf8(label);
}

// The whole text as a store; the reader's message on failure.
Result<WindowStateStore> parse_store(std::string_view text) {
  try {
    kit::TextSource src(text);
    WindowStateStore store;
    if (src.peek() != kit::Kind::object) src.fail_type("a map of window states");
    src.begin_object();
    bool first = true;
    std::string_view key;
    while (src.next_key(first, key)) {
      std::string label(key);
      if (!label_fits(label)) src.fail("unusable window label");
      if (store.contains(label)) src.fail("duplicate window label " + kit::describe_string(label));
      // Tested before the insertion: with 63 stored the 64th label is taken, with 64 stored the
      // next is refused.
      if (store.size() == kWindowStateMaxWindows) src.fail("too many windows");
      src.enter_value();
      WindowStateEntry entry;
      kit::read_value(src, entry);
      store.emplace(std::move(label), entry);
    }
    src.finish();
    return store;
  } catch (kit::ReadError& e) {
    // A read error drops the half-filled store with the block and leaves only its message.
    return failure(std::move(e.message));
  }
}

// The move is over when this runs: `backup` is its result, and a failed move is still reported.
void report_moved(std::string_view what, const IoResult<std::filesystem::path>& backup) {
  std::cerr << "[window-state] " << kWindowStateFileName << " " << what << ", moved aside (backup="
            << (backup.ok() ? backup->filename().string() : "move failed") << ")" << std::endl;
}

}  // namespace

WindowStateStore load_window_state(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kWindowStateFileName;
  struct stat st;
  // Catches a large regular file before reading it. When stat fails, the read below tells a
  // missing file from other errors.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kWindowStateMaxBytes) {
    report_moved("too large (" + std::to_string(st.st_size) + " bytes)", move_aside(path, "oversized"));
    return {};
  }
  auto bytes = read_file_capped_at(folder / kWindowStateFileName, kWindowStateMaxBytes);
  if (!bytes.ok()) {
    if (is_not_a_regular_file(bytes.error())) {  // a FIFO, device or link in its place
      report_moved("not_a_regular_file", move_aside(path, "corrupt"));
    } else if (bytes.error().kind == IoErrorKind::invalid_data) {  // grew past the cap meanwhile
      report_moved("too large", move_aside(path, "oversized"));
    } else if (bytes.error().kind != IoErrorKind::not_found) {
      // The file stays in place here, since a failed read says nothing against its content. A
      // missing file is passed over in silence.
      std::cerr << "[window-state] cannot read " << kWindowStateFileName << ": "
                << io_error_code(bytes.error()) << std::endl;
    }
    return {};
  }
  auto store = parse_store(*bytes);
  if (!store.ok()) {
    report_moved("invalid_json: " + store.error(), move_aside(path, "corrupt"));
    return {};
  }
  return std::move(store).value();
}

Status save_window_state(const std::filesystem::path& folder, const WindowStateStore& store) {
  if (store.size() > kWindowStateMaxWindows) return failure("invalid_input");
  std::string text;
  kit::JsonWriter w(text, kit::JsonStyle::pretty);
  w.begin_object();
  for (const auto& [label, entry] : store) {
    if (!label_fits(label)) return failure("invalid_input");
    w.key(label);
    kit::write_value(w, entry);
  }
  w.end_object();
  // Measured on the finished text, so the indentation counts too, as it does in the loader's size
  // check.
  if (text.size() > kWindowStateMaxBytes) return failure("invalid_input");
  if (IoStatus written = write_file_atomic_at(folder / kWindowStateFileName, text); !written) {
    return failure(io_error_code(written.error()));
  }
  return {};
}

}  // namespace kelvo::desktop
