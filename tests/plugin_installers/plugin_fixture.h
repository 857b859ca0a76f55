// What the installer tests share: a private Adobe roaming folder, program-files folder
// and installer data root per test (the environment variables the installers read,
// put back afterwards), a stand-in for Adobe's installer tool, and ZIP packages made
// with libzip.
//
// The stand-in tool is a shell script that appends its arguments to a log, one call a
// line, and behaves by its environment:
//   FAKE_UPIA_LISTING       what "--list all" prints;
//   FAKE_UPIA_LIST_SLEEP    seconds "--list" takes first (a hang past the limit);
//   FAKE_UPIA_INSTALL_EXIT  the exit code of "--install" (default 0);
//   FAKE_UPIA_INSTALL_SLEEP seconds "--install" takes first;
//   FAKE_UPIA_PLUGIN_DIR    where "--install" puts a healthy plug-in folder (unset:
//                           nothing is put there).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_environment.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

extern char** environ;

namespace kelvo::testing {

// A child whose argv[0] is `name`, as a host under Wine shows itself; killed at the end.
class NamedChild {
 public:
  explicit NamedChild(const std::string& name) {
    std::string arg0 = name, arg1 = "600";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    // posix_spawn returns once exec has replaced the child's memory, a moment before
    // the kernel records where its new argv lies: until then /proc shows no command
    // line. Wait for that state (a few microseconds, longer on a loaded machine).
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slurp(cmdline).empty() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  }
  ~NamedChild() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
};


// One ZIP entry: a file with content, a folder (name ending in "/"), or a symbolic
// link (Unix mode) to `content`.
struct ZipItem {
  std::string name;
  std::string content;
  bool link = false;
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
  std::filesystem::create_directories(path.parent_path());
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  for (const ZipItem& item : items) {
    if (!item.name.empty() && item.name.back() == '/') {
      ASSERT_GE(zip_dir_add(za, item.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    zip_source_t* source = zip_source_buffer(za, strdup(item.content.c_str()), item.content.size(), 1);
    zip_int64_t index = zip_file_add(za, item.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0) << item.name;
    if (item.link) {
      zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
  }
  ASSERT_EQ(zip_close(za), 0);
}

// The private folders and environment of one test (a base of its fixture).
class PluginEnvironment {
 public:
  PluginEnvironment() {
    std::filesystem::create_directories(state_home());
    std::filesystem::create_directories(appdata());
    vars_.set("XDG_STATE_HOME", state_home().string());
    vars_.set("KELVO_ADOBE_APPDATA", appdata().string());
    for (const char* name :
         {"KELVO_ADOBE_PROGRAM_FILES", "KELVO_UPIA_PATH", "KELVO_UXP_CCX_PATH", "KELVO_PREMIERE_UXP_CCX_PATH",
          "KELVO_ILLUSTRATOR_CEP_PATH", "KELVO_SKIP_UXP_INSTALL", "KELVO_SKIP_PREMIERE_UXP_INSTALL",
          "KELVO_SKIP_ILLUSTRATOR_CEP_INSTALL", "KELVO_FORCE_UXP_INSTALL", "KELVO_FORCE_PREMIERE_UXP_INSTALL",
          "FAKE_UPIA_LISTING", "FAKE_UPIA_LIST_SLEEP", "FAKE_UPIA_INSTALL_EXIT", "FAKE_UPIA_INSTALL_SLEEP",
          "FAKE_UPIA_PLUGIN_DIR", "FAKE_UPIA_LOG"}) {
      vars_.unset(name);
    }
    // Another test may run a stand-in "Photoshop.exe" meanwhile: only the tests of a
    // running host leave the hosts unforced.
    vars_.set("KELVO_FORCE_UXP_INSTALL", "1");
    vars_.set("KELVO_FORCE_PREMIERE_UXP_INSTALL", "1");
  }

  std::filesystem::path state_home() const { return temp_.path() / "state"; }
  std::filesystem::path appdata() const { return temp_.path() / "roaming"; }
  std::filesystem::path installer_root() const { return state_home() / "app.kelvo.desktop" / "KELVO"; }
  std::filesystem::path metadata(const std::string& name) const { return installer_root() / "Metadata" / name; }
  std::filesystem::path external_dir() const { return appdata() / "Adobe" / "UXP" / "Plugins" / "External"; }
  std::filesystem::path extension_dir() const {
    return appdata() / "Adobe" / "CEP" / "extensions" / "app.kelvo.desktop.illustrator";
  }
  std::filesystem::path upia_log() const { return temp_.path() / "upia-calls.log"; }

  // Installs the stand-in tool and points KELVO_UPIA_PATH at it.
  std::filesystem::path install_fake_upia() {
    const std::filesystem::path script = temp_.path() / "bin" / "fake-upia";
    put(script,
        "#!/bin/sh\n"
        "echo \"$*\" >> \"$FAKE_UPIA_LOG\"\n"
        "case \"$1\" in\n"
        "  --list)\n"
        "    if [ -n \"$FAKE_UPIA_LIST_SLEEP\" ]; then sleep \"$FAKE_UPIA_LIST_SLEEP\"; fi\n"
        "    printf '%s' \"$FAKE_UPIA_LISTING\"\n"
        "    exit 0 ;;\n"
        "  --install)\n"
        "    if [ -n \"$FAKE_UPIA_INSTALL_SLEEP\" ]; then sleep \"$FAKE_UPIA_INSTALL_SLEEP\"; fi\n"
        "    if [ -n \"$FAKE_UPIA_PLUGIN_DIR\" ]; then\n"
        "      mkdir -p \"$FAKE_UPIA_PLUGIN_DIR/dist\"\n"
        "      echo 'boot' > \"$FAKE_UPIA_PLUGIN_DIR/dist/bootstrap.js\"\n"
        "      echo '<script src=\"dist/bootstrap.js\"></script>' > \"$FAKE_UPIA_PLUGIN_DIR/index.html\"\n"
        "    fi\n"
        "    echo \"installed $2\"\n"
        "    exit \"${FAKE_UPIA_INSTALL_EXIT:-0}\" ;;\n"
        "  --remove)\n"
        "    echo \"removed $2\"\n"
        "    exit 0 ;;\n"
        "esac\n"
        "exit 3\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    vars_.set("KELVO_UPIA_PATH", script.string());
    vars_.set("FAKE_UPIA_LOG", upia_log().string());
    return script;
  }

  // The stand-in's calls so far, one line each.
  std::vector<std::string> upia_calls() const {
    std::vector<std::string> lines;
    std::string text = slurp(upia_log());
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  // A Photoshop package "kelvo-photoshop-uxp-<version>.ccx", named by KELVO_UXP_CCX_PATH.
  std::filesystem::path photoshop_package(const std::string& version = "1.0.0", const std::string& bytes = "ccx bytes") {
    std::filesystem::path ccx = temp_.path() / "packages" / ("kelvo-photoshop-uxp-" + version + ".ccx");
    put(ccx, bytes);
    vars_.set("KELVO_UXP_CCX_PATH", ccx.string());
    return ccx;
  }

  // A healthy installed plug-in folder "<id>_<suffix>" in the External folder.
  std::filesystem::path put_healthy_plugin(const std::string& id, const std::string& suffix = "1.0.0") {
    const std::filesystem::path dir = external_dir() / (id + "_" + suffix);
    put(dir / "dist" / "bootstrap.js", "boot\n");
    put(dir / "index.html", "<script src=\"dist/bootstrap.js\"></script>\n");
    return dir;
  }

  TempFolder temp_;
  ScopedEnvironment vars_;
};

class PluginEnvTest : public ::testing::Test, public PluginEnvironment {};

}  // namespace kelvo::testing
