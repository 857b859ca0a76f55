#include "os/autostart/launch_at_login.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "os/folders/known_folders.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;

Failure<std::string> autostart_failure(int errnum) {
  return failure(io_error_code(IoError::from_errno(errnum)));
}

// The program the entry starts: from the running program's own path (the kernel's link
// names it even after a move).
Result<std::string> running_program() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return autostart_failure(errno);
  if (static_cast<size_t>(n) >= buffer.size()) return failure("invalid_path");
  buffer.resize(static_cast<size_t>(n));
  return launch_at_login_program_for(buffer).string();
}

// One argument of an Exec line: quoted, with the characters that are special inside
// quotes escaped and '%' doubled (it starts field codes), then written with the
// escapes of a desktop-entry string value (applied before the quoting is read).
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

}  // namespace

fs::path launch_at_login_program_for(const fs::path& running) {
  if (running.filename() != "kelvo-core") return running;
  std::error_code ec;
  fs::path launcher = running.parent_path() / "kelvon";
  return fs::is_regular_file(fs::symlink_status(launcher, ec)) ? launcher : running;
}

std::string launch_at_login_entry_text(std::string_view program) {
  std::string text = "[Desktop Entry]\nType=Application\nName=KELVO\nExec=";
  text += exec_argument(program);
  text += "\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

Status launch_at_login_apply(bool enabled) {
  const fs::path folder = user_config_dir() / "autostart";
  const fs::path entry = folder / kAutostartEntryName;
  if (!enabled) {
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return autostart_failure(errno);
    }
    return {};
  }
  auto program = running_program();
  if (!program.ok()) return std::move(program).take_failure();
  IoStatus written =
      write_file_atomic_at(folder / kAutostartEntryName, launch_at_login_entry_text(*program), Durability::now, 0644);
  if (!written) return failure(io_error_code(written.error()));
  return {};
}

}  // namespace kelvo
