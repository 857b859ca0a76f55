// The applications that open a file, read from a private desktop: MIME globs, .desktop
// entries and mimeapps.list files under private XDG folders, and a fake Adobe
// program-files tree.
#include "os/applications/file_applications.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "os/applications/adobe_installations.h"
#include "os/applications/desktop_applications.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::put;

// The extra text lands after the MimeType line, still inside the [Desktop Entry] group, so it can
// add keys such as Hidden=true. It has to bring its own line end.
std::string entry(const std::string& name, const std::string& mime_types, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true %f\nMimeType=" + mime_types + "\n" + extra;
}

// The constructor lays out the whole desktop, so each test starts from the same files and
// variables and changes only what it is about. User and system folders are kept apart to let the
// tests check which one wins.
class FileApplicationsTest : public ::testing::Test {
 protected:
  FileApplicationsTest() {
    const fs::path root = temp_.path();
    vars_.set("HOME", (root / "home").string());
    vars_.set("XDG_DATA_HOME", (root / "data").string());
    vars_.set("XDG_DATA_DIRS", (root / "sysdata").string());
    vars_.set("XDG_CONFIG_HOME", (root / "config").string());
    vars_.set("XDG_CONFIG_DIRS", (root / "sysconfig").string());
    // The first name, in lower case, selects kelvotest-mimeapps.list, which is written below.
    vars_.set("XDG_CURRENT_DESKTOP", "KelvoTest:GNOME");
    vars_.set("LANGUAGE", "");
    vars_.set("LC_ALL", "C");
    vars_.set("KELVO_ADOBE_PROGRAM_FILES", program_files().string());
    // The flag "cs" makes a glob case-sensitive. "*.C" is listed with and without it, so when case
    // is ignored it also fits "main.c" and competes with the user's "*.c".
    put(root / "sysdata/mime/globs2",
        "# weight:type:glob\n50:image/vnd.adobe.photoshop:*.psd\n50:image/png:*.png\n"
        "50:application/illustrator:*.ai\n60:text/x-makefile:Makefile:cs\n50:text/x-c++src:*.C:cs\n50:text/x-c++src:*.C\n");
    // The weight 55 lets "poster-*.psd" beat the system's "*.psd" of weight 50 for a name that
    // fits both.
    put(root / "data/mime/globs2", "55:image/x-poster-psd:poster-*.psd\n50:text/x-csrc:*.c\n");
    put(root / "sysdata/mime/aliases", "image/x-psd image/vnd.adobe.photoshop\n");
    // Makes a C source a kind of plain text, so the text editor is offered for it after the IDE.
    put(root / "sysdata/mime/subclasses", "text/x-csrc text/plain\n");
    put(root / "sysdata/applications/editor.desktop", entry("Text Editor", "text/plain;", "Name[ko]=텍스트 편집기\n"));
    put(root / "sysdata/applications/ide.desktop", entry("IDE", "text/x-csrc;"));
    put(root / "data/applications/org.gimp.GIMP.desktop",
        entry("GNU Image Manipulation Program", "image/vnd.adobe.photoshop;image/png;"));
    // An entry in a subfolder gets an id in which the slash becomes a dash: "wine-Adobe Photoshop
    // 2024.desktop", as the default line below writes it.
    put(root / "data/applications/wine/Adobe Photoshop 2024.desktop",
        entry("Adobe Photoshop 2024", "image/vnd.adobe.photoshop;"));
    put(root / "data/applications/elements.desktop", entry("Adobe Photoshop Elements", "image/vnd.adobe.photoshop;"));
    put(root / "data/applications/gone.desktop", entry("Gone", "image/vnd.adobe.photoshop;", "Hidden=true\n"));
    // Names the type but is a link and not an application, so it must not be offered.
    put(root / "data/applications/link.desktop",
        "[Desktop Entry]\nType=Link\nName=A link\nMimeType=image/vnd.adobe.photoshop;\n");
    put(root / "data/applications/viewer.desktop", entry("", "image/png;"));
    // The user's own viewer.desktop hides the system's entry of that id.
    put(root / "sysdata/applications/viewer.desktop", entry("System Viewer", "image/png;image/vnd.adobe.photoshop;"));
    put(root / "sysdata/applications/org.gnome.eog.desktop", entry("Image Viewer", "image/png;"));
    // Named by the type's alias.
    put(root / "sysdata/applications/krita.desktop", entry("Krita", "image/x-psd;"));
    // For the Photoshop type the third name is the first usable one: missing.desktop has no file
    // and gone.desktop is hidden. For PNG the list both names GIMP as the default and removes it,
    // which matters once no desktop-specific list comes before it.
    put(root / "config/mimeapps.list",
        "[Default Applications]\nimage/vnd.adobe.photoshop=missing.desktop;gone.desktop;wine-Adobe Photoshop 2024.desktop;\n"
        "image/png=org.gimp.GIMP.desktop\n[Removed Associations]\nimage/png=org.gimp.GIMP.desktop;\n");
    put(root / "config/kelvotest-mimeapps.list", "[Default Applications]\nimage/png=org.gimp.GIMP.desktop;\n");
    put(root / "sysdata/applications/mimeapps.list",
        "[Default Applications]\nimage/png=org.gnome.eog.desktop;\n[Added Associations]\n"
        "image/vnd.adobe.photoshop=org.gnome.eog.desktop;\n");
  }

  fs::path program_files() const { return temp_.path() / "Program Files"; }
  fs::path install(const std::string& folder, const std::string& executable) {
    fs::path exe = program_files() / "Adobe" / folder / executable;
    put(exe, "MZ");
    return exe;
  }
  // Keeps the order of the list, so comparing the ids also checks the ranking.
  static std::vector<std::string> ids(const std::vector<DesktopApplication>& apps) {
    std::vector<std::string> out;
    for (const auto& app : apps) out.push_back(app.desktop_id);
    return out;
  }

  // Members are destroyed in reverse order, so vars_ goes before the folder that its paths point
  // into.
  testing::TempFolder temp_;
  testing::ScopedEnvironment vars_;
};

TEST_F(FileApplicationsTest, TheGlobsNameTheTypeOfAFileName) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
  };
  // "Cover.PSD" fits "*.psd" once case is ignored. "main.c" fits "*.c" exactly and "*.C" only
  // without regard to case, and the exact match is tried first.
  const Case cases[] = {
      {"Cover.PSD", "image/vnd.adobe.photoshop"},
      {"/some/folder/poster-a.psd", "image/x-poster-psd"},  // the greater weight wins
      {"shot.png", "image/png"},
      {"Makefile", "text/x-makefile"},
      {"makefile", std::nullopt},  // a case-sensitive glob
      {"main.c", "text/x-csrc"},   // as written before case ignored
      {"main.C", "text/x-c++src"},
      {"MAIN.CPP", std::nullopt},
      {"letter.docx", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_of_name(c.name), c.type) << c.name;
}

TEST_F(FileApplicationsTest, TheDesktopsDefaultAndItsOtherApplicationsForAType) {
  // The first default line's entries that are missing or hidden are passed over.
  EXPECT_EQ(default_desktop_application("cover.psd"),
            (DesktopApplication{"wine-Adobe Photoshop 2024.desktop", "Adobe Photoshop 2024"}));
  // After the default and the added association the rest follow by id, not by folder:
  // krita.desktop is a system entry, yet stands between two of the user's.
  EXPECT_EQ(ids(desktop_applications_for("cover.psd")),
            (std::vector<std::string>{"wine-Adobe Photoshop 2024.desktop", "org.gnome.eog.desktop", "elements.desktop",
                                      "krita.desktop", "org.gimp.GIMP.desktop"}))
      << "the added association, then the entries naming the type or its alias; the user's viewer.desktop does not";
  // The current desktop's own list counts first; a removal counts for the lists after it.
  EXPECT_EQ(default_desktop_application("shot.png")->desktop_id, "org.gimp.GIMP.desktop");
  // GIMP stays although mimeapps.list removes it, because the desktop's own list has already named
  // it.
  EXPECT_EQ(ids(desktop_applications_for("shot.png")),
            (std::vector<std::string>{"org.gimp.GIMP.desktop", "org.gnome.eog.desktop", "viewer.desktop"}));
  // Without a current desktop, kelvotest-mimeapps.list no longer counts. The removal in the user's
  // list now rules GIMP out, and the default comes from the system's list.
  vars_.set("XDG_CURRENT_DESKTOP", "");
  EXPECT_EQ(default_desktop_application("shot.png")->desktop_id, "org.gnome.eog.desktop");
  EXPECT_EQ(ids(desktop_applications_for("shot.png")),
            (std::vector<std::string>{"org.gnome.eog.desktop", "viewer.desktop"}));
  // A C source is also plain text: its own applications first, then plain text's, the
  // names in the messages' language.
  vars_.set("LANGUAGE", "ko_KR:en");
  // "ko_KR" finds the name marked "ko". The IDE has no translated name and keeps its plain one.
  EXPECT_EQ(desktop_applications_for("main.c"),
            (std::vector<DesktopApplication>{{"ide.desktop", "IDE"}, {"editor.desktop", "텍스트 편집기"}}));
  vars_.set("LANGUAGE", "");
  vars_.set("LC_ALL", "C");
  EXPECT_EQ(desktop_applications_for("main.c")[1].name, "Text Editor");
  EXPECT_EQ(default_desktop_application("letter.docx"), std::nullopt);
  EXPECT_TRUE(desktop_applications_for("letter.docx").empty());
}

TEST_F(FileApplicationsTest, TheDesktopsApplicationsComeFirstThenTheAdobeInstallations) {
  // Installed before the 2023 version but expected after it, so the order of the result does not
  // come from the order of creation.
  const fs::path y2024 = install("Adobe Photoshop 2024", "Photoshop.exe");
  const fs::path y2023 = install("Adobe Photoshop 2023", "Photoshop.exe");
  // This folder and the Lightroom one hold a Photoshop.exe, yet neither may be listed, so the
  // folder's name counts as well as the executable.
  install("Adobe Photoshop Elements 2024", "Photoshop.exe");
  install("Adobe Photoshop Lightroom", "Photoshop.exe");
  fs::create_directories(program_files() / "Adobe" / "Adobe Photoshop 2022");  // no executable
  const auto desktop = desktop_applications_for("cover.psd");
  const auto choices = applications_for_file(desktop, "cover.psd");
  // Five desktop entries and two installations, 2023 and 2024, make seven.
  ASSERT_EQ(choices.size(), 7u);
  // The first flag marks the default, which only the first choice is. The second is true for
  // desktop entries and false for installations found on disk.
  EXPECT_EQ(choices[0], (FileApplication{"wine-Adobe Photoshop 2024.desktop", "Adobe Photoshop 2024", true, true}));
  EXPECT_EQ(choices[4], (FileApplication{"org.gimp.GIMP.desktop", "GNU Image Manipulation Program", false, true}));
  // An installation is identified by the path of its executable, and its display name leaves out
  // the year.
  EXPECT_EQ(choices[5], (FileApplication{y2023.string(), "Adobe Photoshop", false, false}));
  EXPECT_EQ(choices[6], (FileApplication{y2024.string(), "Adobe Photoshop", false, false}));
  EXPECT_EQ(default_application_name(desktop, "cover.psd"), "Adobe Photoshop 2024");
  // The desktop entry is chosen over the two installations.
  EXPECT_EQ(photoshop_application(desktop, "cover.psd")->bundle_path, "wine-Adobe Photoshop 2024.desktop");

  // Without the desktop's applications the first installation is the default, and no
  // Photoshop can be started with the document.
  EXPECT_EQ(applications_for_file({}, "cover.psd").front(), (FileApplication{y2023.string(), "Adobe Photoshop", true, false}));
  EXPECT_EQ(default_application_name({}, "cover.psd"), "Adobe Photoshop");
  EXPECT_EQ(photoshop_application({}, "cover.psd"), std::nullopt);
  // Elements is never the Photoshop a document opens in.
  EXPECT_EQ(photoshop_application({{"elements.desktop", "Adobe Photoshop Elements"}}, "cover.psd"), std::nullopt);
  // An entry without a name is called by its id without ".desktop".
  EXPECT_EQ(default_application_name(desktop_applications_for("a.png"), "a.png"), "GNU Image Manipulation Program");
  // A name of white space only counts as no name.
  EXPECT_EQ(default_application_name({{"viewer.desktop", " "}}, "a.png"), "viewer");
  // No glob fits "README", so there is neither a type nor an application to name.
  EXPECT_EQ(default_application_name(desktop_applications_for("README"), "README"), std::nullopt);
}

TEST_F(FileApplicationsTest, TheExtensionKeyIsTheLowerCasedTextAfterTheLastDot) {
  EXPECT_EQ(extension_key("Poster.PSD"), "psd");
  // Only the last dot counts, so "tar" is not part of the key.
  EXPECT_EQ(extension_key("/a/b/archive.tar.GZ"), "gz");
  EXPECT_EQ(extension_key("README"), std::nullopt);
  // A dot at the very start begins a hidden file's name and not an extension.
  EXPECT_EQ(extension_key(".psd"), std::nullopt);
  EXPECT_EQ(extension_key(".."), std::nullopt);
  // White space alone after the dot gives no key.
  EXPECT_EQ(extension_key("name. "), std::nullopt);
}

TEST_F(FileApplicationsTest, AProgramFilesFolderGivenTwiceIsListedOnceAndOtherTypesHaveNoInstallations) {
  install("Adobe Illustrator 2024", "Illustrator.exe");
  fs::create_directories(program_files() / "Adobe" / "Adobe Premiere Pro 2024");  // no executable
  // The parts between the colons are the folder, the same folder with a slash at its end, a
  // relative path and an empty part. Only one folder may remain: the second is a duplicate, and
  // the last two are dropped.
  vars_.set("KELVO_ADOBE_PROGRAM_FILES", program_files().string() + ":" + program_files().string() + "/:relative/dir:");
  EXPECT_EQ(program_files_adobe_dirs(), std::vector<fs::path>{program_files() / "Adobe"});
  const auto choices = applications_for_file({}, "logo.ai");
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].display_name, "Adobe Illustrator");
  // The Premiere folder exists but holds no executable, so it adds nothing.
  EXPECT_TRUE(applications_for_file({}, "cut.prproj").empty());
  EXPECT_TRUE(applications_for_file({}, "letter.docx").empty());
  // A desktop entry whose id names an installation's path keeps it once.
  const std::string exe = (program_files() / "Adobe" / "Adobe Illustrator 2024" / "Illustrator.exe").string();
  std::string shouted = exe;
  // Changes case and separators, so the path matches the installation only if both are ignored.
  // The cast is needed because std::toupper is undefined for negative char values.
  for (char& c : shouted) c = (c == '/') ? '\\' : char(std::toupper(static_cast<unsigned char>(c)));
  // One choice and not two: the desktop entry and the installation are taken as the same program.
  EXPECT_EQ(applications_for_file({{shouted, "Illustrator"}}, "logo.ai").size(), 1u);
  // With the variable unset there is no folder to search, although the files are still there.
  vars_.unset("KELVO_ADOBE_PROGRAM_FILES");
  EXPECT_TRUE(applications_for_file({}, "logo.ai").empty());
}

}  // namespace
}  // namespace kelvo
