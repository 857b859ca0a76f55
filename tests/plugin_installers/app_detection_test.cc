/*
 * Checks how installed Adobe applications and the desktop's default application are combined into
 * the choices for opening a file. The tests build a fake Program Files tree in a temporary folder
 * and name it in KELVO_ADOBE_PROGRAM_FILES, which must happen before the lookup. A null opener
 * means there is no desktop default, while a RecordingDesktopOpener supplies one. The functions
 * asking for a single application are checked against the same list.
 */
#include "plugin_installers/app_detection.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/recording_desktop_opener.h"
#include "plugin_fixture.h"

namespace kelvo::plugin_installers {
namespace {

namespace fs = std::filesystem;
using testing::put;

class AppDetectionTest : public testing::PluginEnvTest {
 protected:
  fs::path program_files() const { return temp_.path() / "Program Files"; }
  // Lays out Adobe/<folder>/<executable> below the fake Program Files and returns the executable's
  // path, which is what a choice is expected to carry as its bundle_path.
  fs::path install(const std::string& folder, const std::string& executable) {
    fs::path exe = program_files() / "Adobe" / folder / executable;
    put(exe, "MZ");
    return exe;
  }
  void use_program_files(const std::string& list) { vars_.set("KELVO_ADOBE_PROGRAM_FILES", list); }
};

TEST_F(AppDetectionTest, TheExtensionKeyIsTheLowerCasedTextAfterTheLastDot) {
  EXPECT_EQ(extension_key("Poster.PSD"), "psd");
  EXPECT_EQ(extension_key("/a/b/archive.tar.GZ"), "gz");
  EXPECT_EQ(extension_key("README"), std::nullopt);
  // A name that is just a dot and a suffix has nothing before the dot and so counts as having no
  // extension. In "name. " the text after the dot is blank, with the same result.
  EXPECT_EQ(extension_key(".psd"), std::nullopt);
  EXPECT_EQ(extension_key(".."), std::nullopt);
  EXPECT_EQ(extension_key("name. "), std::nullopt);
}

TEST_F(AppDetectionTest, OlderInstallationsComeFirstAndElementsIsSkipped) {
  fs::path y2024 = install("Adobe Photoshop 2024", "Photoshop.exe");
  fs::path y2023 = install("Adobe Photoshop 2023", "Photoshop.exe");
  // Both folder names start with "Adobe Photoshop" and hold a Photoshop.exe, so neither the prefix
  // nor the executable is enough to accept a folder.
  install("Adobe Photoshop Elements 2024", "Photoshop.exe");
  install("Adobe Photoshop Lightroom", "Photoshop.exe");
  fs::create_directories(program_files() / "Adobe" / "Adobe Photoshop 2022");  // no executable
  use_program_files(program_files().string());
  auto choices = apps_for_file(nullptr, "poster.PSD");
  ASSERT_EQ(choices.size(), 2u);
  // 2023 was created after 2024 and still comes first. With no desktop default, the first
  // installation is marked as the default.
  EXPECT_EQ(choices[0], (AppChoice{y2023.string(), "Adobe Photoshop", std::nullopt, true}));
  EXPECT_EQ(choices[1], (AppChoice{y2024.string(), "Adobe Photoshop", std::nullopt, false}));
  EXPECT_EQ(find_photoshop_app(nullptr, "poster.psd"), y2023.string());
  EXPECT_EQ(default_app_for_file(nullptr, "poster.psd"), "Adobe Photoshop");
}

TEST_F(AppDetectionTest, AFolderGivenTwiceIsListedOnce) {
  install("Adobe Illustrator 2024", "Illustrator.exe");
  // The list holds the same folder twice, once with a trailing slash, then a relative path and an
  // empty last part. The slash must not make it a second folder, and the other two are dropped.
  use_program_files(program_files().string() + ":" + program_files().string() + "/:relative/dir:");
  EXPECT_EQ(program_files_adobe_dirs(), std::vector<fs::path>{program_files() / "Adobe"});
  auto choices = apps_for_file(nullptr, "logo.ai");
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].display_name, "Adobe Illustrator");
}

TEST_F(AppDetectionTest, TheShellDefaultComesFirstAndPhotoshopIsStillFound) {
  fs::path y2023 = install("Adobe Photoshop 2023", "Photoshop.exe");
  use_program_files(program_files().string());
  RecordingDesktopOpener opener;
  opener.add_app("psd", {"org.gimp.GIMP.desktop", "GNU Image Manipulation Program"});
  auto choices = apps_for_file(&opener, "poster.psd");
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0], (AppChoice{"org.gimp.GIMP.desktop", "GNU Image Manipulation Program", std::nullopt, true}));
  // The desktop's application has taken the default mark, so the installation, which would carry
  // it on its own, must not have it too.
  EXPECT_FALSE(choices[1].is_default);
  // The search passes over the first choice, GIMP, and returns the installation, whereas
  // default_app_for_file stays with the first.
  EXPECT_EQ(find_photoshop_app(&opener, "poster.psd"), y2023.string());
  EXPECT_EQ(default_app_for_file(&opener, "poster.psd"), "GNU Image Manipulation Program");
}

TEST_F(AppDetectionTest, AShellDefaultNamingAnInstallationKeepsItOnce) {
  fs::path y2023 = install("Adobe Photoshop 2023", "Photoshop.exe");
  fs::path y2024 = install("Adobe Photoshop 2024", "Photoshop.exe");
  std::string shell_path = y2024.string();
  // Turns the path into the same one in capitals with backslashes, so it matches the 2024
  // installation just when case and the kind of slash are ignored. The cast is needed because
  // toupper is undefined for negative char values.
  for (char& c : shell_path) c = (c == '/') ? '\\' : char(std::toupper(static_cast<unsigned char>(c)));
  auto choices = detect_adobe_apps("psd", ShellDefault{shell_path, "Photoshop 2024"}, {program_files() / "Adobe"});
  ASSERT_EQ(choices.size(), 2u);
  // The desktop's own spelling and name are kept, and the detected 2024 entry is the one that
  // gives way. That leaves 2023 as the second choice.
  EXPECT_EQ(choices[0], (AppChoice{shell_path, "Photoshop 2024", std::nullopt, true}));
  EXPECT_EQ(choices[1].bundle_path, y2023.string());
}

TEST_F(AppDetectionTest, OtherExtensionsAndMissingExecutablesAddNothing) {
  fs::create_directories(program_files() / "Adobe" / "Adobe Illustrator 2024");
  install("Adobe Premiere Pro 2024", "Adobe Premiere Pro.exe");
  use_program_files(program_files().string());
  EXPECT_TRUE(apps_for_file(nullptr, "logo.ai").empty());
  EXPECT_TRUE(apps_for_file(nullptr, "letter.docx").empty());
  EXPECT_TRUE(apps_for_file(nullptr, "no-extension").empty());
  EXPECT_EQ(default_app_for_file(nullptr, "no-extension"), std::nullopt);
  // Despite its name the function follows the file's extension: for a .prproj file it returns the
  // Premiere Pro executable.
  EXPECT_EQ(find_photoshop_app(nullptr, "cut.prproj"),
            (program_files() / "Adobe" / "Adobe Premiere Pro 2024" / "Adobe Premiere Pro.exe").string());
  vars_.unset("KELVO_ADOBE_PROGRAM_FILES");
  EXPECT_TRUE(apps_for_file(nullptr, "cut.prproj").empty());
}

}  // namespace
}  // namespace kelvo::plugin_installers
