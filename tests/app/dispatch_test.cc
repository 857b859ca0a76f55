/*
 * Checks the command layer from the caller's side: a name and JSON arguments go in, and a reply
 * with an ok flag and JSON text comes out. Most tests build a Dispatcher, which pairs a command
 * table with an environment and turns the reply callback into a blocking call. The first tests run
 * on the program's own table, while the binding tests use a small table of bodies made to expose
 * argument decoding. Later ones replace the environment's spawn function, overlap calls from
 * several threads or break the I/O lock to see when replies arrive and what fails. The last group
 * follows activity entries to disk and back in a temporary folder.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/command_binding.h"
#include "core/command_names.h"
#include "drives/commands/command_records.h"
#include "app/command_registry.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

struct Dispatcher {
  CommandTable table;
  CommandEnv env;
  testing::TempFolder root;

  explicit Dispatcher(CommandTable t) : table(std::move(t)) {
    env.state = std::make_shared<AppState>();
    env.state->root = root.path();
    // An asynchronous command answers from another thread, while call() blocks on the future until
    // that answer is set.
    env.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }

  // Runs one call and waits for its answer; nullopt when no command has the name.
  std::optional<CommandReply> call(const std::string& name, std::optional<nlohmann::json> args) {
    // The promise is shared with the reply closure because get() can return while set_value is
    // still finishing on the other thread; the closure's copy keeps the promise alive until then.
    auto replied = std::make_shared<std::promise<CommandReply>>();
    auto answer = replied->get_future();
    Invocation inv{name, std::move(args), [replied](CommandReply r) { replied->set_value(std::move(r)); }};
    // An unknown name returns before the wait, since no reply will come to fill the future.
    if (!dispatch_command(table, env, std::move(inv))) return std::nullopt;
    return answer.get();
  }
  // Parses literal text into arguments. Without this overload a literal such as "{}" would convert
  // to a JSON string holding two characters instead of an empty object. Malformed text throws from
  // parse.
  std::optional<CommandReply> call(const std::string& name, const char* args_json) {
    return call(name, nlohmann::json::parse(args_json));
  }
};

TEST(CommandTable, EveryRegisteredCommandIsKnownWithItsMode) {
  CommandTable table = make_command_table();
  for (std::string_view name : table.names()) {
    auto known = std::find_if(kAllCommandNames.begin(), kAllCommandNames.end(),
                              [&](const CommandName& c) { return c.name == name; });
    // This has to be an ASSERT: the next line dereferences the iterator, which must not be the
    // end.
    ASSERT_NE(known, kAllCommandNames.end()) << name << " is not a command of the interface";
    EXPECT_EQ(table.find(name)->mode, known->mode) << name;
  }
  // The full table: 208 names (the usage-report preview and switch and the deep-link
  // offer's answer among them), 129 synchronous.
  EXPECT_EQ(kAllCommandNames.size(), 208u);
  // count_if returns a signed count, so 129 is written without the suffix that the unsigned size
  // above needs.
  EXPECT_EQ(std::count_if(kAllCommandNames.begin(), kAllCommandNames.end(),
                          [](const CommandName& c) { return c.mode == CommandMode::sync; }),
            129);
}

TEST(CommandTable, MatchesNamesExactly) {
  Dispatcher d(make_command_table());
  // Near misses, by letter case, a space before or after, a missing last letter, an added
  // character, and the empty name. A lookup that trimmed, folded case or matched prefixes would
  // let one through.
  for (const char* name : {"Greet", " greet", "greet ", "gree", "greet_", "Get_drives", ""}) {
    EXPECT_FALSE(d.call(name, "{}").has_value()) << name;
  }
  EXPECT_EQ(command_not_found_text("Get_drives"), "Command Get_drives not found");

  // The reply is JSON text even for a plain string, so the expected greeting carries its own
  // quotes.
  auto greet = d.call("greet", R"({"name":"A"})");
  ASSERT_TRUE(greet && greet->ok);
  EXPECT_EQ(greet->json, R"("안녕하세요, A! KELVO에서 인사드려요.")");
  auto mac = d.call("is_macos", std::nullopt);  // no argument needed, even with a bytes payload
  ASSERT_TRUE(mac && mac->ok);
  EXPECT_EQ(mac->json, "false");
}

TEST(CommandTable, GreetCutsLongNamesOnACharacterBoundary) {
  Dispatcher d(make_command_table());
  std::string name;
  for (int i = 0; i < 100; ++i) name += "가";  // 300 bytes
  auto r = d.call("greet", nlohmann::json{{"name", name}});
  ASSERT_TRUE(r && r->ok);
  // Each of these characters takes 3 bytes in UTF-8, so 255 bytes are exactly 85 whole characters.
  // A cut at 256 would keep one stray byte of the 86th and make the text invalid.
  std::string expected = "\"안녕하세요, " + name.substr(0, 255) + "! KELVO에서 인사드려요.\"";
  EXPECT_EQ(r->json, expected);
}

// Bodies with every kind of argument, to show the decoding rules.
std::string typed(uint32_t n, std::string text, std::optional<bool> flag, SavePasswordArgs args) {
  // Joins the decoded values so that one string comparison covers all four. An absent flag shows
  // as "-", which keeps it apart from false: n 5, text t, no flag, d and p give 5|t|-|d/p.
  return std::to_string(n) + "|" + text + "|" + (flag ? (*flag ? "t" : "f") : "-") + "|" +
         args.drive_id + "/" + args.password;
}
// The state parameter comes from the environment and not from the call's arguments, so its binding
// below lists no key.
Status needs_state(AppState& state) { return state.root.empty() ? failure("no_root") : Status{}; }
std::string optional_json(std::optional<nlohmann::json> meta) {
  return meta ? kit::compact_json(*meta) : "absent";
}
uint32_t count_refs(std::vector<LocalHistorySummaryRef> files) { return static_cast<uint32_t>(files.size()); }

constexpr CommandName kTypedNames[] = {
    {"typed", CommandMode::sync},
    {"needs_state", CommandMode::sync},
    {"optional_json", CommandMode::sync},
    {"count_refs", CommandMode::async},
};

// The keys given to bind_command follow the parameter order of the bound function, which is also
// the order in which arguments are decoded and rejected. The mode comes from the name list, as
// add() takes just a name and a handler.
CommandTable typed_table() {
  CommandTable t(kTypedNames);
  t.add("typed", bind_command<&typed>({"n", "text", "flag", "args"}));
  t.add("needs_state", bind_command<&needs_state>());
  t.add("optional_json", bind_command<&optional_json>({"meta"}));
  t.add("count_refs", bind_command<&count_refs>({"files"}));
  return t;
}

TEST(CommandBinding, DecodesArgumentsInOrderWithExactRejections) {
  Dispatcher d(typed_table());
  const std::string ok_args = R"("text":"t","args":{"driveId":"d","password":"p"})";
  struct Case {
    std::string args;
    bool ok;
    // For an accepted call this is the exact reply text; for a rejected one it is the bare
    // message, encoded in the loop below.
    std::string json;
  };
  // The u32 range is tested on both sides of its edge: 4294967295 passes and 4294967296 is
  // refused, as is 5.0 although it is a whole number. A null flag reads the same as a missing one,
  // unknown keys are ignored, and the struct may come as an object or as an array of its fields in
  // order.
  const Case cases[] = {
      {R"({"n":5,)" + ok_args + "}", true, R"("5|t|-|d/p")"},
      {R"({"n":5,"flag":null,"extra":[1],)" + ok_args + "}", true, R"("5|t|-|d/p")"},
      {R"({"n":5,"flag":true,"text":"t","args":["d","p"]})", true, R"("5|t|t|d/p")"},
      {R"({"n":4294967295,)" + ok_args + "}", true, R"("4294967295|t|-|d/p")"},
      {R"({)" + ok_args + "}", false,
       "invalid args `n` for command `typed`: command typed missing required key n"},
      {R"({"n":5.0,)" + ok_args + "}", false,
       "invalid args `n` for command `typed`: invalid type: floating point `5.0`, expected u32"},
      {R"({"n":-1,)" + ok_args + "}", false,
       "invalid args `n` for command `typed`: invalid value: integer `-1`, expected u32"},
      {R"({"n":4294967296,)" + ok_args + "}", false,
       "invalid args `n` for command `typed`: invalid value: integer `4294967296`, expected u32"},
      {R"({"n":5,"text":null,"args":["d","p"]})", false,
       "invalid args `text` for command `typed`: invalid type: null, expected a string"},
      {R"({"n":5,"text":"t","flag":"yes","args":["d","p"]})", false,
       "invalid args `flag` for command `typed`: invalid type: string \"yes\", expected a boolean"},
      {R"({"n":5,"text":"t","args":["d"]})", false,
       "invalid args `args` for command `typed`: invalid length 1, expected struct SavePasswordArgs "
       "with 2 elements"},
      {R"({"n":5,"text":"t","args":["d","p","x"]})", false,
       "invalid args `args` for command `typed`: invalid length 3, expected fewer elements in array"},
      {R"({"n":5,"text":"t","args":{"driveId":"d"}})", false,
       "invalid args `args` for command `typed`: missing field `password`"},
      // Only the first bad argument in parameter order is reported.
      {R"({"n":"x","text":1})", false,
       "invalid args `n` for command `typed`: invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : cases) {
    auto r = d.call("typed", nlohmann::json::parse(c.args));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ok, c.ok) << c.args;
    // Errors travel as JSON strings too, so quotes inside a message, as around "yes", must be
    // escaped before comparing.
    std::string expected = c.ok ? c.json : kit::to_json_compact(c.json);
    EXPECT_EQ(r->json, expected) << c.args;
  }
  // A call with no JSON at all gets a different message from an object that lacks the key, and it
  // too stops at the first parameter.
  auto bytes = d.call("typed", std::nullopt);
  ASSERT_TRUE(bytes && !bytes->ok);
  EXPECT_EQ(bytes->json, kit::to_json_compact(std::string(
                             "invalid args `n` for command `typed`: command typed expected a value "
                             "for key n but the IPC call used a bytes payload")));
}

TEST(CommandBinding, InjectedStateAndOptionalJson) {
  Dispatcher d(typed_table());
  EXPECT_TRUE(d.call("needs_state", std::nullopt)->ok);
  EXPECT_EQ(d.call("optional_json", "{}")->json, R"("absent")");
  EXPECT_EQ(d.call("optional_json", R"({"meta":null})")->json, R"("absent")");
  // The body returns a string that itself holds JSON, so the reply is encoded twice and its inner
  // quotes are escaped. Keys come out sorted, a before b, because the JSON object type orders
  // them.
  EXPECT_EQ(d.call("optional_json", R"({"meta":{"b":[1],"a":"x"}})")->json, R"("{\"a\":\"x\",\"b\":[1]}")");

  // With no state to refer to, the binding has to refuse before the body runs, since the body
  // takes a reference.
  d.env.state.reset();
  auto r = d.call("needs_state", "{}");
  ASSERT_FALSE(r->ok);
  EXPECT_NE(r->json.find("state not managed for field `state` on command `needs_state`"),
            std::string::npos);
}

TEST(CommandDispatch, AsynchronousCommandsAnswerFromTheirTask) {
  Dispatcher d(typed_table());
  std::vector<std::function<void()>> queued;
  // Tasks are held in a list until the test runs them, which makes the moment of the answer
  // visible.
  d.env.spawn = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
  std::optional<CommandReply> reply;
  // Built by hand because d.call() would block forever here, waiting for a task that sits in the
  // queue.
  Invocation inv{"count_refs", nlohmann::json::object(), [&](CommandReply r) { reply = std::move(r); }};
  // True means the name was found, not that the command succeeded; the bad arguments are reported
  // through the reply.
  EXPECT_TRUE(dispatch_command(d.table, d.env, std::move(inv)));
  EXPECT_FALSE(reply.has_value()) << "dispatch does not wait for the task";
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->json, kit::to_json_compact(std::string(
                             "invalid args `files` for command `count_refs`: command count_refs "
                             "missing required key files")));

  // Running the task inline sets the answer before call() reaches its wait. The two files below
  // use the array and the object form of the same struct.
  d.env.spawn = [](std::function<void()> task) { task(); };
  auto listed = d.call("count_refs", R"({"files":[["d","a"],{"driveId":"d","fileName":"b"}]})");
  EXPECT_EQ(listed->json, "2");
}

std::atomic<int> g_running{0};
std::atomic<int> g_most_running{0};
void slow_body() {
  // The count includes this call, so a second body running at the same time would see 2. The sleep
  // widens the window in which an overlap could show.
  int now = ++g_running;
  g_most_running = std::max(g_most_running.load(), now);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  --g_running;
}

constexpr CommandName kSlowNames[] = {{"slow", CommandMode::sync}};

// Four threads make five calls each on one shared dispatcher. The 20 bodies sleep at least 5 ms
// apiece, so in strict turn they take 100 ms or more.
TEST(CommandDispatch, SynchronousCallsNeverOverlap) {
  CommandTable t(kSlowNames);
  t.add("slow", bind_command<&slow_body>());
  Dispatcher d(std::move(t));
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 5; ++j) d.call("slow", "{}");
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(g_most_running.load(), 1);
}

// The exception leaves while the guard is alive, so the lock is released by unwinding and not by a
// normal return; that is what marks it broken.
Status crash_while_locked(AppState& state) {
  auto guard = state.io_lock->lock();
  throw std::runtime_error("unexpected");
}

TEST(CommandDispatch, ABodyThatEndsAbnormallyBreaksTheIoLock) {
  // The program's commands and one that crashes.
  static const std::vector<CommandName> names = [] {
    std::vector<CommandName> all(kAllCommandNames.begin(), kAllCommandNames.end());
    all.push_back({"crash", CommandMode::sync});
    return all;
  }();
  CommandTable t(names);
  t.add("crash", bind_command<&crash_while_locked>());
  CommandTable program = make_command_table();
  // Reuses the program's handlers under the extended name list, so the real commands meet the lock
  // that the crash broke in the same environment.
  for (std::string_view name : program.names()) t.add(name, program.find(name)->handler);
  Dispatcher d(std::move(t));
  ::testing::internal::CaptureStderr();
  auto crashed = d.call("crash", "{}");
  ::testing::internal::GetCapturedStderr();
  // The exception becomes a failed reply instead of escaping through the dispatcher.
  ASSERT_FALSE(crashed->ok);
  EXPECT_TRUE(d.env.state->io_lock->broken());

  for (const char* name : {"activity_clear", "activity_list"}) {
    auto r = d.call(name, "{}");
    ASSERT_FALSE(r->ok) << name;
    EXPECT_EQ(r->json, R"("io_error")") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(d.root.path() / "Logs/activity.json"))
      << "no file is touched once the lock is broken";
  // The interface's own entries are refused as well: nothing claims success.
  auto appended = d.call("activity_append", R"({"kind":"x"})");
  EXPECT_FALSE(appended->ok);
  EXPECT_EQ(appended->json, R"("io_error")");
  EXPECT_FALSE(std::filesystem::exists(d.root.path() / "Logs/activity.json"));
}

TEST(ActivityCommands, AppendListClearThroughTheDispatcher) {
  Dispatcher d(make_command_table());
  // The stored kind is trimmed, and the inner space and slash each become an underscore, giving
  // Drive_Test_ok. A null meta is stored as an empty object.
  ASSERT_TRUE(d.call("activity_append", R"({"kind":"  Drive Test/ok  ","meta":null})")->ok);
  auto listed = d.call("activity_list", R"({"limit":5})");
  ASSERT_TRUE(listed->ok);
  auto items = nlohmann::json::parse(listed->json);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "Drive_Test_ok");
  EXPECT_EQ(items[0]["meta"], nlohmann::json::object());
  // Position 0 is the opening bracket, so a match at 1 means the first entry starts with id. The
  // raw text is searched because parsing would sort the keys and lose their order.
  EXPECT_EQ(listed->json.find("{\"id\":"), 1u) << "keys in order id, atMs, kind, meta";

  std::string big(262200, 'x');
  // The oversized entry must leave nothing behind: the count of two further down is the first
  // entry plus "kept".
  auto refused = d.call("activity_append", nlohmann::json{{"kind", "k"}, {"meta", {{"v", big}}}});
  EXPECT_EQ(refused->json, R"("invalid_input")");

  // While a long command holds the I/O lock, the interface's entry still goes in
  // under the log's own lock, neither dropped nor waiting.
  {
    auto held = d.env.state->io_lock->lock();
    EXPECT_TRUE(d.call("activity_append", R"({"kind":"kept"})")->ok);
  }
  // Listed after the block above has released the I/O lock. The newest entry comes first.
  auto after = nlohmann::json::parse(d.call("activity_list", "{}")->json);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["kind"], "kept");

  ASSERT_TRUE(d.call("activity_clear", "{}")->ok);
  EXPECT_EQ(d.call("activity_list", "{}")->json, "[]");
}

TEST(ActivityCommands, AnAppendThatWritesNothingAnswersTheWritesCode) {
  Dispatcher d(make_command_table());
  // A folder in place of the log: it exists, so it is no missing log, and cannot be read.
  std::filesystem::create_directories(d.root.path() / "Logs/activity.json");
  auto appended = d.call("activity_append", R"({"kind":"lost"})");
  ASSERT_TRUE(appended.has_value());
  EXPECT_FALSE(appended->ok) << "nothing was written";
  EXPECT_EQ(appended->json, R"("io_error")");
  EXPECT_FALSE(d.call("activity_list", "{}")->ok);
  // The failed append and list must leave the folder as it was, neither removed nor replaced by a
  // new log.
  EXPECT_TRUE(std::filesystem::is_directory(d.root.path() / "Logs/activity.json"));
}

TEST(ActivityCommands, ACommandsOwnEntryStaysBestEffortWithADiagnosticLine) {
  Dispatcher d(make_command_table());
  std::filesystem::create_directories(d.root.path() / "Logs/activity.json");
  // A real folder for the new drive, so that the log is the one thing that cannot be written.
  const auto folder = d.root.path() / "Work";
  std::filesystem::create_directories(folder);
  ::testing::internal::CaptureStderr();
  auto added = d.call("add_drive", nlohmann::json{{"newDrive", {{"name", "Work"}, {"type", "local"},
                                                                 {"localMountPath", folder.string()}}}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(added.has_value());
  // Here the failed log write costs just a line on standard error, whereas activity_append, whose
  // whole job is the entry, fails in the test above.
  EXPECT_TRUE(added->ok) << added->json;
  EXPECT_NE(err.find("[activity] cannot record drive.add: "), std::string::npos) << err;
}

}  // namespace
}  // namespace kelvo
