// The link between the core and a window process: frames cut from a byte stream
// however it arrives, the limits that end it, the menu bar carried across whole, and
// the internal flag that names the link's descriptor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/desktop/frame_channel.h"
#include "shell/desktop/window_process.h"
#include "shell/desktop/window_protocol.h"

namespace kelvo::desktop {
namespace {

using nlohmann::json;

// Writes the length as four bytes, most significant first, so 5 becomes 00 00 00 05; each cast
// keeps the low eight bits of its shift. Tests put it before bodies of their own choosing.
std::string length_prefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(WindowLinkFrames, FramesComeOutWholeHoweverTheBytesAreCut) {
  // The three escaped bytes are one UTF-8 character, so a step of 1 also cuts inside a character.
  const json a = {{"t", "call"}, {"id", 1}, {"name", "history_list"}, {"args", "{\"x\":\"\xed\x95\x9c\"}"}};
  const json b = {{"t", "event"}, {"event", "history:timeline-changed"}, {"payload", "null"}};
  const std::string bytes = encode_frame(a) + encode_frame(b);
  // Steps of 1 and 3 split the four-byte length prefix itself, 7 cuts at places unrelated to the
  // frames, and the full size hands over both frames in one feed. The decoder has to keep partial
  // input between calls; substr shortens the last piece by itself.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, bytes.size()}) {
    FrameDecoder decoder;
    std::vector<json> out;
    for (size_t at = 0; at < bytes.size(); at += step) {
      ASSERT_TRUE(decoder.feed(std::string_view(bytes).substr(at, step), out).ok()) << step;
    }
    ASSERT_EQ(out.size(), 2u) << step;
    EXPECT_EQ(out[0], a);
    EXPECT_EQ(out[1], b);
    EXPECT_EQ(decoder.pending_bytes(), 0u);
  }
}

TEST(WindowLinkFrames, AFrameThatCannotBeReadEndsTheStream) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // The first two prefixes match their bodies (5 and 7 bytes), so the content is what fails, not a
  // wait for more input. The third has no body at all: the length alone must be enough to refuse
  // it.
  const std::vector<Case> cases = {
      {"not JSON", length_prefix(5) + "{nope", "malformed_frame"},
      {"JSON but no object", length_prefix(7) + "[1,2,3]", "malformed_frame"},
      {"over the limit", length_prefix(static_cast<uint32_t>(kFrameMaxBytes + 1)), "frame_too_large"},
  };
  for (const Case& c : cases) {
    FrameDecoder decoder;
    std::vector<json> out;
    // A good frame first: it still comes out.
    const Status fed = decoder.feed(encode_frame({{"t", "show"}}) + c.bytes, out);
    ASSERT_FALSE(fed.ok()) << c.what;
    EXPECT_EQ(fed.error(), c.error) << c.what;
    // A failed feed does not mean that out is empty; frames completed before the bad one are still
    // delivered.
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0]["t"], "show");
  }
}

TEST(WindowLinkFrames, TheFirstFrameIsReadWholeFromABlockingSocket) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const json open = {{"t", "open"}, {"page", "kelvo-app://app/index.html#/history?file=a"}};
  // Both frames are in the socket before the first read. A reader that took bytes beyond its own
  // frame would leave the second read short, and it would block because the writing end is still
  // open.
  const std::string bytes = encode_frame(open) + encode_frame({{"t", "show"}});
  ASSERT_EQ(::write(pair[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  Result<json> first = read_frame_blocking(pair[1]);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, open);
  Result<json> second = read_frame_blocking(pair[1]);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)["t"], "show");
  ::close(pair[0]);
  // With the writer closed and both frames consumed, the stream ends between frames, which is
  // reported as an error of its own instead of an empty object.
  Result<json> none = read_frame_blocking(pair[1]);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "end_of_file");
  ::close(pair[1]);
}

TEST(WindowLinkMenus, TheMenuBarCrossesWhole) {
  const std::vector<MenuItem> menus = {
      MenuItem::submenu("File", {MenuItem::action("quit", "Quit", true, "CmdOrCtrl+Q"), MenuItem::separator(),
                                 MenuItem::action("off", "Not now", false)}),
      MenuItem::submenu("Edit", {MenuItem::standard_item(StandardAction::copy),
                                 MenuItem::standard_item(StandardAction::select_all, "모두 선택")}),
  };
  // Going through dump and parse checks the text form, not just the JSON value in memory.
  Result<std::vector<MenuItem>> back = menus_from_json(json::parse(menus_to_json(menus).dump()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, menus);
  // Each text is valid JSON, so the refusal comes from menus_from_json: an object in place of the
  // list, an unknown kind, a number for a boolean, an unknown standard action, and children that
  // are not a list.
  for (const char* bad : {R"({"kind":"action"})", R"([{"kind":"widget"}])", R"([{"kind":"action","enabled":1}])",
                          R"([{"kind":"standard","standard":99}])", R"([{"kind":"submenu","children":{}}])"}) {
    EXPECT_FALSE(menus_from_json(json::parse(bad)).ok()) << bad;
  }
}

TEST(WindowLinkDialogs, AQuestionAndTheAboutBoxCrossWhole) {
  MessageDialogOptions question;
  question.title = "KELVO를 끝낼까요?";
  question.message = "Protection stops.";
  question.level = MessageLevel::warning;
  question.ok_label = "Quit";
  question.cancel_label = "Keep running";
  question.ok_is_default = true;
  const MessageDialogOptions back = message_options_from_json(json::parse(message_options_to_json(question).dump()));
  EXPECT_EQ(back.title, question.title);
  EXPECT_EQ(back.message, question.message);
  EXPECT_EQ(back.level, MessageLevel::warning);
  EXPECT_EQ(back.ok_label, question.ok_label);
  EXPECT_EQ(back.cancel_label, question.cancel_label);
  EXPECT_TRUE(back.ok_is_default);
  // Values of the wrong type do not fail here as they do for menus: the number reads as an empty
  // title and the string as false.
  const MessageDialogOptions empty = message_options_from_json(json::parse(R"({"title": 3, "ok_is_default": "yes"})"));
  EXPECT_EQ(empty.title, "");
  EXPECT_FALSE(empty.ok_is_default);

  // The explicit length of 10 keeps the zero byte, where a plain literal would end. The bytes are
  // not valid UTF-8 either, and dump() throws on such a string, so the logo has to cross in an
  // encoded form.
  const AboutBoxOptions about{"About", "KELVO", "Version 1.2.3", "Keeps every version.", "Close",
                              std::string("\x89PNG\r\n\x1a\n\0\xff", 10)};
  const AboutBoxOptions about_back = about_options_from_json(json::parse(about_options_to_json(about).dump()));
  EXPECT_EQ(about_back.name, about.name);
  EXPECT_EQ(about_back.version_line, about.version_line);
  EXPECT_EQ(about_back.logo_png, about.logo_png);
}

TEST(WindowLinkSchemes, OnlyAnAddressOfAHandedBackSchemeIsHandedBack) {
  // A scheme may be listed with or without its colon; both forms match, and letter case in the
  // address is ignored.
  const std::vector<std::string> schemes = {"kelvo", "kelvo-mas:"};
  for (const char* uri : {"kelvo://auth?code=1", "KELVO://x", "kelvo-mas://done"}) {
    EXPECT_TRUE(has_handed_back_scheme(uri, schemes)) << uri;
  }
  // Near misses: the scheme further along in an address, a longer name that starts with it, no
  // colon, nothing before the colon, an empty text, and a name that is only the beginning of a
  // listed one.
  for (const char* uri : {"https://kelvo.invalid/kelvo://", "kelvox://a", "kelvo", ":kelvo", "", "kelvo-ma://a"}) {
    EXPECT_FALSE(has_handed_back_scheme(uri, schemes)) << uri;
  }
  EXPECT_FALSE(has_handed_back_scheme("kelvo://a", {}));
}

TEST(WindowLinkFlag, OnlyAWellFormedFlagNamesADescriptor) {
  EXPECT_EQ(window_process_fd("--window-process=3"), 3);
  EXPECT_EQ(window_process_fd("--window-process=12"), 12);
  // Digits must fill the whole value: "3x" is not read as 3. A missing number, a missing equals
  // sign and unrelated arguments give -1 as well.
  for (const char* arg : {"--window-process=", "--window-process=-1", "--window-process=3x", "--window-process",
                          "--help", "kelvo://open"}) {
    EXPECT_EQ(window_process_fd(arg), -1) << arg;
  }
}

// A process started as /proc/self/exe is named after the program it runs.
TEST(WindowProcessName, TheProcessIsNamedAfterItsProgramNotExe) {
  // Linux keeps at most 15 bytes of a thread's name, so the last program name is cut to
  // "a-very-long-pro". The folder part is dropped first.
  const struct {
    const char* argv0;
    const char* name;
  } cases[] = {{"/usr/bin/kelvon", "kelvon"}, {"kelvon", "kelvon"}, {"/opt/a-very-long-program-name", "a-very-long-pro"}};
  for (const auto& c : cases) {
    std::string seen;
    // The naming applies to the calling thread, so a short-lived thread takes it and the test
    // program keeps its own name. The thread reads its name back itself, since thread-self means
    // whichever thread opens the file; seen may be used only after the join.
    std::thread named([&] {
      name_process_after(c.argv0);
      std::ifstream comm("/proc/thread-self/comm");
      std::getline(comm, seen);
    });
    named.join();
    EXPECT_EQ(seen, c.name) << c.argv0;
  }
}

}  // namespace
}  // namespace kelvo::desktop
