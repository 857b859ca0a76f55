/*
 * Tests how addresses, files and folders are handed to the desktop, both through the plain
 * functions and through the commands' opener, which has rules of its own. Input checks and
 * fallbacks run in the test's process against a recording back end that logs each request as a
 * line of text. The real back end runs in child processes whose handlers, settings and bus are
 * private to the test. There the started program is a script that appends its arguments to a
 * record file, and the test waits for the expected line, as the program may write after the child
 * has ended.
 */
#include "shell/desktop/opener.h"
#include "shell/desktop/desktop_opener_service.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "shell/desktop/window_process.h"
#include "support/temp_folder.h"
#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace kelvo::testing;

// One opener call with the desktop's back end: "url <url>", "path <path>",
// "with <path> <application>" or "reveal <path>". Prints "ok", "selected" or
// "opened_folder" and exits 0, or prints "error <code>" and exits 1; each after "result ".
//
// With KELVO_TEST_GIVEN_GDK_GL set, the child is first given that GDK_GL ("unset": none)
// and then opens its own display without GL, as kelvon's processes do.
const ChildMode kOpen("opener", [] {
  // The given GDK_GL has to be in place before the display is opened, because it stands for the
  // environment the process was started with.
  if (const char* given = std::getenv("KELVO_TEST_GIVEN_GDK_GL")) {
    // A word is needed for "no variable at all", since an empty value is a case of its own: it
    // sets GDK_GL to the empty string.
    if (std::string_view(given) == "unset") {
      ::unsetenv("GDK_GL");
    } else {
      ::setenv("GDK_GL", given, 1);
    }
    open_display_without_gl();
  }
  const auto a = own_arguments();
  const std::string& op = a.at(0);
  const auto desktop = make_desktop_opener_backend();
  Status status;
  // "apps" and "app" go through the commands' opener, while the other operations call the plain
  // functions on the back end directly.
  if (op == "apps") {
    std::string ids;
    // The ids are joined with commas and no spaces, so a single match prints as the bare id and no
    // match prints nothing after "result ".
    for (const auto& app : make_desktop_opener(desktop)->apps_for(a.at(1))) ids += (ids.empty() ? "" : ",") + app.desktop_id;
    std::printf("result %s\n", ids.c_str());
    return 0;
  }
  if (op == "app") status = make_desktop_opener(desktop)->open_with_desktop_id(a.at(1), a.at(2));
  else if (op == "url") status = open_url(*desktop, a.at(1));
  else if (op == "path") status = open_path(*desktop, a.at(1));
  else if (op == "with") status = open_with(*desktop, a.at(1), a.at(2));
  else {
    // Reveal has two kinds of success, so it prints its own result. Only its failure is moved into
    // status, to share the error output and exit code below.
    auto revealed = reveal_in_file_manager(*desktop, a.at(1));
    if (revealed.ok()) {
      std::printf("result %s\n", *revealed == RevealOutcome::selected ? "selected" : "opened_folder");
      return 0;
    }
    status = std::move(revealed).take_failure();
  }
  if (!status.ok()) {
    std::printf("result error %s\n", status.error().c_str());
    return 1;
  }
  std::printf("result ok\n");
  return 0;
});

// GoogleTest builds a new fixture for each test, so the log of calls starts empty and a failure
// set with fail() does not reach the next test.
class OpenerRecordingTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingOpenerBackend> recorder_ = std::make_shared<RecordingOpenerBackend>();
  kelvo::testing::TempFolder tmp_;
};

TEST_F(OpenerRecordingTest, OnlyWebMailPhoneAndFileAddressesAreOpened) {
  // Schemes are matched without regard to case, and hosts and paths outside ASCII are accepted.
  const std::string opened[] = {
      "https://kelvo.invalid/releases?a=1&b=2#notes",
      "HTTP://EXAMPLE.COM",
      "http://127.0.0.1:8080/x",
      "mailto:support@kelvo.invalid?subject=Hi%20there",
      "tel:+82-2-123-4567",
      "file:///home/user/My%20Work/poster.psd",
      "https://例え.jp/パス",
  };
  for (const auto& url : opened) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(open_url(*recorder_, url).ok());
  }
  const std::string refused[] = {
      "",
      "javascript:alert(1)",
      "kelvo://auth/callback",
      "ftp://example.com/file",
      "data:text/html,hi",
      "https:",
      "https:///no-host",
      "mailto:",
      "file:/etc/passwd",
      "/etc/passwd",
      "example.com",
      "https://a b.com",
      "https://example.com/\n",
      "https://example.com/%zz",
      "https://" + std::string(kOpenUrlMaxBytes, 'a'),
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    auto result = open_url(*recorder_, url);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "invalid_input");
  }
  std::vector<std::string> expected;
  for (const auto& url : opened) expected.push_back("uri " + url);
  EXPECT_EQ(recorder_->calls(), expected);
}

TEST_F(OpenerRecordingTest, PathsMustExistAndTravelAsFileUris) {
  // The name holds a space and a '#' because both must be escaped in a URI: they become %20 and
  // %23. Left as it is, the '#' would start a fragment and the address would name the file "poster
  // ".
  const fs::path file = tmp_.path() / "My Work" / "poster #1.psd";
  fs::create_directories(file.parent_path());
  write_text(file, "x");

  EXPECT_TRUE(open_path(*recorder_, file).ok());
  // The trailing slash must not reach the back end; the log below expects the folder's address
  // without it.
  EXPECT_TRUE(open_path(*recorder_, file.parent_path().string() + "/").ok());
  EXPECT_TRUE(open_with(*recorder_, file, "gimp").ok());
  // One path lacks only the file and the other its folder as well. Both give open_failed, and the
  // log below shows that neither call reached the back end.
  for (const auto& missing : {tmp_.path() / "gone.psd", tmp_.path() / "no" / "folder"}) {
    auto opened = open_path(*recorder_, missing);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "open_failed");
    auto with = open_with(*recorder_, missing, "gimp");
    ASSERT_FALSE(with.ok());
    EXPECT_EQ(with.error(), "open_failed");
  }
  // Empty input has a code of its own, so a caller can tell a bad argument from an item that has
  // gone.
  EXPECT_EQ(open_path(*recorder_, "").error(), "invalid_input");
  EXPECT_EQ(open_with(*recorder_, file, "").error(), "invalid_input");

  // The temporary folder's own path goes in unescaped, so this comparison counts on it having no
  // characters that need escaping.
  const std::string folder_uri = "file://" + tmp_.path().string() + "/My%20Work";
  // Opening turns a path into a file address, but a chosen program gets the plain path.
  EXPECT_EQ(recorder_->calls(), (std::vector<std::string>{
                                    "uri " + folder_uri + "/poster%20%231.psd",
                                    "uri " + folder_uri,
                                    "program gimp " + file.string(),
                                }));
}

TEST_F(OpenerRecordingTest, RevealSelectsTheItemOrFallsBackToItsFolder) {
  const fs::path item = tmp_.path() / "a folder" / "not-yet.psd";  // need not exist
  const std::string folder_uri = "file://" + tmp_.path().string() + "/a%20folder";

  auto selected = reveal_in_file_manager(*recorder_, item);
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(*selected, RevealOutcome::selected);
  EXPECT_EQ(recorder_->calls(), (std::vector<std::string>{"show " + folder_uri + "/not-yet.psd"}));

  // Once showing the item fails, reveal opens the parent folder through the "uri" request and
  // reports that as a success of the other kind.
  recorder_->fail("show");
  auto fallback = reveal_in_file_manager(*recorder_, item);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(*fallback, RevealOutcome::opened_folder);
  EXPECT_EQ(recorder_->calls().back(), "uri " + folder_uri);

  // The "show" failure is still in force, so now both ways fail, and only then does reveal give an
  // error.
  recorder_->fail("uri");
  auto failed = reveal_in_file_manager(*recorder_, item);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "open_failed");
}

// The desktop's back end in child processes: default handlers from a private set of
// .desktop entries and mimeapps.list, the file manager played on a private bus.
class OpenerDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus comes first so that a machine without one skips before anything is written.
    auto bus = PrivateBus::start();
    if (!bus.ok()) GTEST_SKIP() << bus.error();
    bus_ = std::move(bus).value();
    // Symbolic links are resolved once here, since paths and addresses built from root_ are
    // compared as text with what the programs and the file manager received.
    root_ = fs::canonical(tmp_.path());
    for (const char* dir : {"data/applications", "sysdata", "config", "sysconfig", "home", "a folder"}) {
      fs::create_directories(root_ / dir);
    }
    // Writes each argument on a line of its own, then the GDK_GL the program sees.
    // "${GDK_GL-unset}" without a colon puts in "unset" only when the variable does not exist; an
    // empty value gives "gl=". The file needs mode 0755 to be started directly.
    write_text(root_ / "recorder.sh",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" \"gl=${GDK_GL-unset}\" >> \"$KELVO_TEST_RECORD\"\n", 0755);
    // This entry takes https, mailto and folders. Leaving out tel is deliberate use: it is the
    // scheme without a handler in the tests.
    write_text(root_ / "data/applications/kelvo-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (root_ / "recorder.sh").string() +
                   " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\n");
    write_text(root_ / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=kelvo-recorder.desktop\n"
               "x-scheme-handler/mailto=kelvo-recorder.desktop\ninode/directory=kelvo-recorder.desktop\n");
    write_text(root_ / "a folder/notes.txt", "notes");
  }

  // Runs one opener call in a child; gives its result line.
  std::string run(const std::vector<std::string>& args, const std::vector<std::string>& more_env = {}) {
    // The XDG variables replace both the user's and the system's data and configuration folders,
    // so handlers installed on the machine cannot answer in place of the test's entries.
    std::vector<std::string> env = {
        bus_->env(), "KELVO_TEST_RECORD=" + record().string(), "HOME=" + (root_ / "home").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(), "XDG_DATA_DIRS=" + (root_ / "sysdata").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(), "XDG_CONFIG_DIRS=" + (root_ / "sysconfig").string(),
        "XDG_CURRENT_DESKTOP=", "GIO_USE_VFS=local", "GSETTINGS_BACKEND=memory"};
    env.insert(env.end(), more_env.begin(), more_env.end());
    auto child = ChildProcess::start("opener", args, env);
    if (!child.ok()) return "cannot start: " + child.error();
    auto code = (*child)->wait();
    if (!code) return "did not end";
    const std::string out = (*child)->output();
    // Other output may surround the result, so only the text between "result " and the end of that
    // line is taken. For "result ok\n" the match is at 0 and the newline at 9, which leaves 9 - 0
    // - 7 = 2 characters, "ok". The other returns are texts no test expects, so a broken run shows
    // its cause in the failed comparison.
    const size_t at = out.find("result ");
    if (at == std::string::npos) return "no result: " + out;
    return out.substr(at + 7, out.find('\n', at) - at - 7);
  }

  fs::path record() const { return root_ / "record"; }
  bool recorded(const std::string& line) {
    // The newline is part of the search, so a line cannot match by its beginning alone: "gl=" is
    // not found in "gl=gles". The start is not tied down, so a line that merely ends with the text
    // does match.
    return wait_until([&] { return read_text(record()).find(line + "\n") != std::string::npos; });
  }

  // The handlers, settings and record file all live in here; root_ is the same folder with links
  // resolved. Both root_ and bus_ stay empty when SetUp skips.
  kelvo::testing::TempFolder tmp_;
  std::unique_ptr<PrivateBus> bus_;
  fs::path root_;
};

TEST_F(OpenerDesktopTest, DefaultHandlersAndChosenProgramsAreStarted) {
  // The '&' and '=' show that the address reaches the handler whole, without a shell splitting it.
  EXPECT_EQ(run({"url", "https://example.com/a?b=1&c=2"}), "ok");
  EXPECT_TRUE(recorded("https://example.com/a?b=1&c=2")) << read_text(record());

  // GIO hands a local file:// item to the handler as its path.
  EXPECT_EQ(run({"path", (root_ / "a folder").string()}), "ok");
  // The record grows through the whole test, so each step looks for a line that no earlier step
  // could have written.
  EXPECT_TRUE(recorded((root_ / "a folder").string())) << read_text(record());

  // The chosen program gets the file's path as its one argument, quotes and all.
  const fs::path odd = root_ / "a folder" / "it's \"odd\" $HOME;.txt";
  write_text(odd, "x");
  EXPECT_EQ(run({"with", odd.string(), (root_ / "recorder.sh").string()}), "ok");
  EXPECT_TRUE(recorded(odd.string())) << read_text(record());

  // Nothing by this name exists, so the start itself fails and the child reports it.
  EXPECT_EQ(run({"with", odd.string(), "kelvo-no-such-program"}), "error open_failed");
  // No handler for the scheme.
  EXPECT_EQ(run({"url", "tel:+1-555-0100"}), "error open_failed");
}

TEST_F(OpenerDesktopTest, RevealAsksTheFileManagerAndElseOpensTheFolder) {
  const fs::path item = root_ / "a folder" / "notes.txt";
  const std::string folder_uri = "file://" + root_.string() + "/a%20folder";
  {
    // Owns the file manager's bus name only inside this block. When the block ends the service is
    // destroyed, and the second reveal finds nobody to ask.
    auto manager = BusService::start(bus_->address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                     R"(<node><interface name="org.freedesktop.FileManager1">
                                          <method name="ShowItems">
                                            <arg type="as" direction="in"/><arg type="s" direction="in"/>
                                          </method>
                                        </interface></node>)",
                                     nullptr);
    ASSERT_TRUE(manager.ok()) << manager.error();
    EXPECT_EQ(run({"reveal", item.string()}), "selected");
    const auto calls = (*manager)->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "ShowItems");
    // The arguments are compared in GVariant's text form: a list with the one item's address, then
    // a string.
    EXPECT_EQ(calls[0].args, "(['" + folder_uri + "/notes.txt'], '')");
  }
  // The file manager is gone: its folder opens with the folder handler.
  EXPECT_EQ(run({"reveal", item.string()}), "opened_folder");
  EXPECT_TRUE(recorded((root_ / "a folder").string())) << read_text(record());
}

// The commands' opener over the same back end: applications are the desktop entries
// listed for the type, and only those start.
class CommandOpenerDesktopTest : public OpenerDesktopTest {
 protected:
  void SetUp() override {
    OpenerDesktopTest::SetUp();
    // GTEST_SKIP in the base only leaves the base's SetUp. Without this check the steps below
    // would run with an empty root_ and write relative to the working folder.
    if (IsSkipped()) return;
    // File types are told by the system's shared MIME database.
    if (!fs::exists("/usr/share/mime/mime.cache")) GTEST_SKIP() << "no shared MIME database";
    // The private XDG_DATA_DIRS hides the system's data folders, so the MIME database has to be
    // linked in for the child to recognise text files.
    fs::create_directory_symlink("/usr/share/mime", root_ / "sysdata/mime");
    // A second entry over the same script, for plain text. Its %f asks for a file path where the
    // other entry's %u asks for an address.
    write_text(root_ / "data/applications/kelvo-viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + (root_ / "recorder.sh").string() +
                   " %f\nMimeType=text/plain;\n");
    // The file is written anew with its old content in front. [Default Applications] is its only
    // section, so the added line falls under it.
    write_text(root_ / "config/mimeapps.list",
               read_text(root_ / "config/mimeapps.list") + "text/plain=kelvo-viewer.desktop\n");
  }
};

TEST_F(CommandOpenerDesktopTest, OnlyAnEntryListedForTheTypeStartsAndGetsThePathAsOneArgument) {
  // A bare file name is enough to list applications. The folder and web handler is not in the
  // answer, as it does not declare text/plain.
  EXPECT_EQ(run({"apps", "notes.txt"}), "kelvo-viewer.desktop");
  // Quotes, a '$(...)' and a ';' would each change the command if the path passed through a shell.
  // The record must show the name letter for letter.
  const fs::path odd = root_ / "a folder" / "it's \"odd\" $(touch x);.txt";
  write_text(odd, "x");
  EXPECT_EQ(run({"app", odd.string(), "kelvo-viewer.desktop"}), "ok");
  EXPECT_TRUE(recorded(odd.string())) << read_text(record());

  // A known entry of another type, a program path and a command line are refused.
  for (const std::string refused : {"kelvo-recorder.desktop", "/bin/sh", "sh -c id"}) {
    EXPECT_EQ(run({"app", odd.string(), refused}), "error invalid_input") << refused;
  }
  // Starting an application needs an absolute path, although listing them above did not.
  EXPECT_EQ(run({"app", "relative.txt", "kelvo-viewer.desktop"}), "error invalid_input");
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

}  // namespace
}  // namespace kelvo::desktop

namespace kelvo::desktop {
namespace {

// The commands' opener tells a fallback reveal apart and hands on only the addresses
// of the allowed schemes, whole.
// A process that opened its display without GL starts the user's programs with the
// GDK_GL it was given, by each way of starting one.
TEST_F(CommandOpenerDesktopTest, StartedProgramsGetTheGlSettingTheProcessWasGiven) {
  const std::string folder = (root_ / "a folder").string();
  const std::string recorder = (root_ / "recorder.sh").string();
  // The three states of the variable: absent, set to a value, and set but empty. The last two
  // arrive as "gl=gles" and "gl=", the first as "gl=unset".
  for (const std::string given : {"unset", "gles", ""}) {
    SCOPED_TRACE("given GDK_GL " + given);
    // The three ways of starting a program are the default folder handler, a program named by
    // path, and a desktop entry chosen by id. All of them end in recorder.sh, so one check serves
    // for each.
    for (const std::vector<std::string>& call : std::vector<std::vector<std::string>>{
             {"path", folder}, {"with", folder + "/notes.txt", recorder}, {"app", folder + "/notes.txt", "kelvo-viewer.desktop"}}) {
      SCOPED_TRACE(call[0]);
      // Without this the line left by the previous way of starting would satisfy the check, and a
      // wrong setting in this one would go unseen.
      fs::remove(record());
      EXPECT_EQ(run(call, {"KELVO_TEST_GIVEN_GDK_GL=" + given}), "ok");
      EXPECT_TRUE(recorded("gl=" + given)) << read_text(record());
    }
  }
}

TEST(CommandOpenerRecording, RevealReportsTheFolderFallbackAndAddressesKeepToTheirSchemes) {
  auto backend = std::make_shared<RecordingOpenerBackend>();
  auto opener = make_desktop_opener(backend);
  auto shown = opener->reveal("/srv/art/poster.psd");
  ASSERT_TRUE(shown.ok()) << shown.error();
  // The value tells whether reveal fell back to the folder: false when the item itself was shown,
  // true when only its folder was opened.
  EXPECT_FALSE(*shown);
  backend->fail("show");
  auto fallback = opener->reveal("/srv/art/poster.psd");
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_TRUE(*fallback);
  EXPECT_EQ(opener->reveal("relative.psd").error(), "invalid_input");

  // This list differs from open_url's: the commands' opener takes kelvo addresses, which open_url
  // refuses, and refuses file and tel, which open_url takes.
  const std::string allowed[] = {"https://example.com/a?x=1&y=2", "HTTP://example.com", "mailto:a@example.com",
                                 "kelvo://open?file=1"};
  for (const std::string& url : allowed) EXPECT_TRUE(opener->open_address(url).ok()) << url;
  const std::string refused[] = {"file:///etc/passwd", "tel:123", "javascript:alert(1)", "https://a b", "",
                                 "no-scheme"};
  for (const std::string& url : refused) EXPECT_EQ(opener->open_address(url).error(), "invalid_input") << url;
  std::vector<std::string> uris;
  for (const auto& call : backend->calls()) {
    // The log also holds the "show" requests from the reveals above. Only the "uri " lines are
    // kept, with those 4 characters cut off.
    if (call.starts_with("uri ")) uris.push_back(call.substr(4));
  }
  // The first entry comes from the fallback reveal, not from open_address. The rest are the
  // allowed addresses in order and unchanged, and none of the refused ones appears.
  EXPECT_EQ(uris, (std::vector<std::string>{"file:///srv/art", allowed[0], allowed[1], allowed[2], allowed[3]}));
}

}  // namespace
}  // namespace kelvo::desktop
