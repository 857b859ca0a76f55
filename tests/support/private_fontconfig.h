// A fontconfig configuration of a test's own: copies of DejaVu Sans and DejaVu Sans
// Bold in a temporary folder with the cache beside them, and nothing else installed
// (no aliases either), for the installed-font look-ups of this process (activate) or
// of a program it starts (environment_entry).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace kelvo::testing {

inline constexpr const char* kDejaVuFolder = "/usr/share/fonts/truetype/dejavu";

class PrivateFontconfig {
 public:
  PrivateFontconfig() {
    std::filesystem::create_directories(fonts_dir());
    for (const char* face : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) {
      std::error_code ec;
      std::filesystem::copy_file(std::filesystem::path(kDejaVuFolder) / face, fonts_dir() / face, ec);
      if (ec) ADD_FAILURE() << face << " (fonts-dejavu-core, a build dependency): " << ec.message();
    }
    std::ofstream(config_file()) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                                 << "<fontconfig><dir>" << fonts_dir().string() << "</dir><cachedir>"
                                 << (folder_.path() / "cache").string() << "</cachedir></fontconfig>\n";
  }
  ~PrivateFontconfig() {
    if (!active_) return;
    if (previous_) ::setenv("FONTCONFIG_FILE", previous_->c_str(), 1);
    else ::unsetenv("FONTCONFIG_FILE");
  }
  PrivateFontconfig(const PrivateFontconfig&) = delete;
  PrivateFontconfig& operator=(const PrivateFontconfig&) = delete;

  std::filesystem::path fonts_dir() const { return folder_.path() / "fonts"; }
  std::filesystem::path config_file() const { return folder_.path() / "fonts.conf"; }
  // FONTCONFIG_FILE=<the configuration>, for a child's environment.
  std::string environment_entry() const { return "FONTCONFIG_FILE=" + config_file().string(); }
  // Points this process's FONTCONFIG_FILE at it until the object goes.
  void activate() {
    if (!active_) {
      if (const char* value = std::getenv("FONTCONFIG_FILE")) previous_ = value;
      active_ = true;
    }
    ::setenv("FONTCONFIG_FILE", config_file().c_str(), 1);
  }

 private:
  TempFolder folder_;
  std::optional<std::string> previous_;
  bool active_ = false;
};

}  // namespace kelvo::testing
