/*
 * Checks that a notification leaves the desktop's back end with the right application name, title
 * and body, and that text is cleaned and cut on the way. Two routes are used: a child process runs
 * the real D-Bus back end against a server played on a private bus, and a recording back end in
 * the test's own process shows what notify() passes on. On the first route the server must be up
 * before the child starts, and the calls it logged are read after the child has ended.
 */
#include "shell/desktop/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

using namespace kelvo::testing;

// notify(title, body) with the desktop's back end; exit 0 when shown, else 1 and the code.
const ChildMode kNotify("notify", [] {
  // The arguments arrive in the order ChildProcess::start was given them: title, then body. at()
  // throws if one is absent, so a wrong call cannot pass for a shown notification.
  const auto args = own_arguments();
  Status shown = notify(*make_dbus_notification_backend(), args.at(0), args.at(1));
  if (!shown.ok()) {
    std::printf("error %s\n", shown.error().c_str());
    return 1;
  }
  return 0;
});

// Notify's input arguments are numbered from 0 in the order listed here, and sent_notification
// relies on that: 0 is the application name, 3 the summary and 4 the body.
constexpr const char* kServerXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification server played by the test, announcing `caps`.
Result<std::unique_ptr<BusService>> notification_server(const PrivateBus& bus, std::vector<std::string> caps) {
  // The handler captures caps by value because it is called after this function has returned.
  return BusService::start(
      bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kServerXml,
      [caps](const BusService::Call& call) -> GVariant* {
        if (call.method == "GetCapabilities") {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          for (const auto& c : caps) g_variant_builder_add(&b, "s", c.c_str());
          // g_variant_new takes over the builder's contents, so the builder needs no clearing
          // afterwards. With no capabilities the reply is still a valid, empty string array.
          return g_variant_new("(as)", &b);
        }
        // Any number would do as the notification id, since the tests look only at the call's
        // arguments and the child's exit code.
        if (call.method == "Notify") return g_variant_new("(u)", 7u);
        if (call.method == "GetServerInformation") return g_variant_new("(ssss)", "test", "kelvo", "1", "1.2");
        return nullptr;
      });
}

struct Sent {
  std::string app, summary, body;
};

// Gives the first Notify call the server logged and skips the others, such as a query for
// capabilities. The result is empty when no Notify came, which tells "never sent" from "sent with
// the wrong text".
std::optional<Sent> sent_notification(const BusService& server) {
  for (const auto& call : server.calls()) {
    if (call.method != "Notify") continue;
    const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
    // The "&s" format borrows the string from the message instead of copying it. The pointers are
    // good only while the call is held, so Sent copies them into its own strings before returning.
    g_variant_get_child(call.parameters.get(), 0, "&s", &app);
    g_variant_get_child(call.parameters.get(), 3, "&s", &summary);
    g_variant_get_child(call.parameters.get(), 4, "&s", &body);
    return Sent{app, summary, body};
  }
  return std::nullopt;
}

TEST(NotificationsTest, ReachesTheNotificationServerUnderTheProductName) {
  // The sent_ fields hold what the server must receive. They differ from the input in two cases:
  // markup characters in the body when the server announces body-markup, and a byte that is not
  // UTF-8, where "\xFF" becomes the three bytes EF BF BD of U+FFFD.
  struct Case {
    std::vector<std::string> caps;
    std::string title, body;
    std::string sent_title, sent_body;
  } cases[] = {
      {{"body"}, "Weekly report", "3 files · 5 versions <new>", "Weekly report", "3 files · 5 versions <new>"},
      // A server that reads markup gets the text escaped, so it shows as written.
      {{"body", "body-markup"}, "저장 충돌", "a < b & \"c\"", "저장 충돌", "a &lt; b &amp; &quot;c&quot;"},
      {{"body"}, "bad\xFF title", "body", "bad\xEF\xBF\xBD title", "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case has a bus and server of its own, so the first Notify found belongs to this case
    // and the announced capabilities do not carry over.
    auto bus = PrivateBus::start();
    if (!bus.ok()) GTEST_SKIP() << bus.error();
    auto server = notification_server(**bus, c.caps);
    ASSERT_TRUE(server.ok()) << server.error();
    auto child = ChildProcess::start("notify", {c.title, c.body}, {(*bus)->env()});
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ((*child)->wait(), 0) << (*child)->output();
    auto sent = sent_notification(**server);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->app, "KELVO");
    EXPECT_EQ(sent->summary, c.sent_title);
    EXPECT_EQ(sent->body, c.sent_body);
  }
}

// The bus runs but nobody owns the notification name, so the child must exit with 1 and print the
// error code rather than report success.
TEST(NotificationsTest, NoServerOnTheBusIsAFailure) {
  auto bus = PrivateBus::start();
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  auto child = ChildProcess::start("notify", {"title", "body"}, {(*bus)->env()});
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ((*child)->wait(), 1);
  EXPECT_NE((*child)->output().find("error notification_failed"), std::string::npos) << (*child)->output();
}

TEST(NotificationsTest, TextIsCutToItsLimitsAndTheBackEndsAnswerReturned) {
  auto recorder = std::make_shared<RecordingNotificationBackend>();
  // "é" takes two bytes in UTF-8, so the title is one byte over the limit. A cut at exactly the
  // limit would keep the first of the two; the expected title therefore ends one byte below the
  // limit, with only the 't's. The body is plain ASCII and is cut to the limit exactly.
  std::string long_title(kNotificationTitleMaxBytes - 1, 't');
  long_title.append("é");  // cut whole: no half character
  const std::string long_body(kNotificationBodyMaxBytes + 10, 'b');
  EXPECT_TRUE(notify(*recorder, long_title, long_body).ok());
  recorder->fail_with("notification_failed");
  auto failed = notify(*recorder, "t", "b");

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "notification_failed");
  const auto shown = recorder->shown();
  // The failed call is recorded too, so there are two entries and the first is the long one.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, std::string(kNotificationTitleMaxBytes - 1, 't'));
  EXPECT_EQ(shown[0].body, std::string(kNotificationBodyMaxBytes, 'b'));
  EXPECT_EQ(notification_permission_state(), "granted");
}

}  // namespace
}  // namespace kelvo::desktop
