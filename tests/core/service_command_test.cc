// The service command frame over stub bodies: the wait bound leaving its body running
// to the end, two calls at once, a body that throws, a result that cannot be written.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/service_command.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The table is built from these names, and the fixture then adds one body under each.
constexpr std::array<CommandName, 5> kStubNames = {{
    {"stub_slow_write", CommandMode::async},
    {"stub_echo_pair", CommandMode::async},
    {"stub_throw", CommandMode::async},
    {"stub_bad_text", CommandMode::async},
    {"stub_nothing", CommandMode::async},
}};

// What the slow body waits for and reports: released by the test, done once its file
// is written.
struct SlowGate {
  // Guards both flags; `changed` is notified after either of them is set.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool written = false;
};
// Bodies are bound as template arguments and can capture nothing, so they find the running test's
// gate through this pointer, which the fixture sets before it binds them. The same holds for
// g_pair.
SlowGate* g_gate = nullptr;

// Waits with no bound of its own, so only the frame's bound can answer before the test releases
// it.
Result<std::string> slow_write(const AppState& state, const std::string& name) {
  {
    std::unique_lock<std::mutex> hold(g_gate->mutex);
    g_gate->changed.wait(hold, [] { return g_gate->released; });
  }
  // The stream is a temporary and closes at the end of this statement, so whoever sees `written`
  // also finds the finished file.
  std::ofstream(state.root / name) << "written after the answer";
  {
    std::lock_guard<std::mutex> hold(g_gate->mutex);
    g_gate->written = true;
  }
  g_gate->changed.notify_all();
  return std::string("late");
}

// Both calls are inside their bodies before either answers.
struct PairGate {
  std::mutex mutex;
  std::condition_variable changed;
  // Only goes up, so the first body still sees 2 after the second has left.
  int inside = 0;
};
PairGate* g_pair = nullptr;

Result<std::string> echo_pair(const std::string& text) {
  std::unique_lock<std::mutex> hold(g_pair->mutex);
  ++g_pair->inside;
  g_pair->changed.notify_all();
  // The first call waits here for the second. Were the calls run one after the other, this would
  // never be met and the test would run into its 60 s limit.
  g_pair->changed.wait(hold, [] { return g_pair->inside >= 2; });
  return "echo " + text;
}

// The argument is optional so that a call with no arguments gets as far as the body and its
// exception.
Result<std::string> throws(const std::optional<std::string>&) { throw std::runtime_error("broken body"); }

// The two bytes are not valid UTF-8. nlohmann::json stores them unchecked and throws only when the
// value is written out, which is after the body has returned.
Result<nlohmann::json> bad_text() { return nlohmann::json(std::string("\xff\xfe", 2)); }

Status nothing(const AppState&) { return {}; }

// Binds the stubs into a command table over a real state in a temporary root. Tests call start,
// which sends one command and hands back a future for its reply.
class ServiceCommandFrameTest : public ::testing::Test {
 protected:
  ServiceCommandFrameTest() : table_(kStubNames) {
    g_gate = &gate_;
    g_pair = &pair_;
    env_.state = make_app_state(root_.path());
    // A thread for each task lets two bodies run at once, and lets one go on after its call has
    // been answered.
    env_.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    // The only stub bound with a wait: after 200 ms the caller gets "stub_timeout", whatever the
    // body is doing.
    table_.add("stub_slow_write", bind_service_command<&slow_write>(
                                      {"name"}, {.wait = ServiceWait{200ms, "stub_timeout"}}));
    table_.add("stub_echo_pair", bind_service_command<&echo_pair>({"text"}));
    table_.add("stub_throw", bind_service_command<&throws>({"why"}));
    table_.add("stub_bad_text", bind_service_command<&bad_text>());
    table_.add("stub_nothing", bind_service_command<&nothing>());
  }
  ~ServiceCommandFrameTest() override {
    // A body still waiting is let go before its gate goes away.
    {
      std::lock_guard<std::mutex> hold(gate_.mutex);
      gate_.released = true;
    }
    gate_.changed.notify_all();
    std::unique_lock<std::mutex> hold(gate_.mutex);
    // Without a started slow body `written` would stay false, and every other test would sit out
    // the 60 s here.
    if (started_slow_) gate_.changed.wait_for(hold, 60s, [&] { return gate_.written; });
  }

  // Returns without waiting for the reply. The promise is shared with the callback, so it outlives
  // this function, and it can be set once only: a second reply would throw.
  std::future<CommandReply> start(const std::string& name, nlohmann::json args) {
    auto replied = std::make_shared<std::promise<CommandReply>>();
    auto answer = replied->get_future();
    Invocation inv{name, std::move(args), [replied](CommandReply r) { replied->set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(table_, env_, std::move(inv)));
    return answer;
  }

  testing::TempFolder root_;
  SlowGate gate_;
  PairGate pair_;
  // A test that starts the slow body sets this first, so the destructor waits for it even when the
  // test ends early.
  bool started_slow_ = false;
  CommandTable table_;
  CommandEnv env_;
};

TEST_F(ServiceCommandFrameTest, ABodyPastItsBoundAnswersTheTimeOutAndStillFinishesItsWork) {
  started_slow_ = true;
  CommandReply r = start("stub_slow_write", {{"name", "late.txt"}}).get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("stub_timeout")");
  // The body is still held at the gate, so the answer cannot have come from finished work.
  EXPECT_FALSE(fs::exists(root_.path() / "late.txt"));
  {
    std::lock_guard<std::mutex> hold(gate_.mutex);
    gate_.released = true;
  }
  gate_.changed.notify_all();
  std::unique_lock<std::mutex> hold(gate_.mutex);
  ASSERT_TRUE(gate_.changed.wait_for(hold, 60s, [&] { return gate_.written; }));
  EXPECT_TRUE(fs::exists(root_.path() / "late.txt"));
}

TEST_F(ServiceCommandFrameTest, ABodyDoneByTheDeadlineWinsOverIt) {
  // A pool that runs the body at once: it is done before the bound is first looked at.
  Services inline_pool;
  inline_pool.spawn_blocking = [](std::function<void()> task) { task(); };
  // The bound is 0 ms, so it has passed by the time the job can be looked at; a finished result
  // must still be preferred to the time-out.
  auto done = await_blocking_job<int>(inline_pool, [] { return Result<int>(7); }, 0ms, "timeout", fixed_fault_text("join_error"));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, 7);
}

TEST_F(ServiceCommandFrameTest, TwoCallsAtOnceAnswerApart) {
  // Both are started before either is waited for, since each body needs the other to get on.
  auto a = start("stub_echo_pair", {{"text", "a"}});
  auto b = start("stub_echo_pair", {{"text", "b"}});
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(a.get().json, R"("echo a")");
  EXPECT_EQ(b.get().json, R"("echo b")");
}

TEST_F(ServiceCommandFrameTest, AThrowingBodyAnswersJoinError) {
  CommandReply r = start("stub_throw", nlohmann::json::object()).get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("join_error")");
}

TEST_F(ServiceCommandFrameTest, AResultThatCannotBeWrittenAnswersAJsonError) {
  CommandReply r = start("stub_bad_text", nlohmann::json::object()).get();
  EXPECT_FALSE(r.ok);
  // An error is sent as a JSON string, so it is parsed before its start is compared. What follows
  // the prefix is the library's own wording.
  const std::string text = nlohmann::json::parse(r.json).get<std::string>();
  EXPECT_EQ(text.rfind("JSON error: ", 0), 0u) << text;
}

TEST_F(ServiceCommandFrameTest, NothingIsNullAndAMissingStateIsTheFrameworksText) {
  EXPECT_EQ(start("stub_nothing", nlohmann::json::object()).get().json, "null");
  // The body takes the state as a parameter, so the frame has to answer for it without running the
  // body.
  env_.state.reset();
  CommandReply r = start("stub_nothing", nlohmann::json::object()).get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("state not managed for field `state` on command `stub_nothing`")");
}

TEST_F(ServiceCommandFrameTest, ABytesPayloadFailsOnTheFirstKey) {
  auto replied = std::make_shared<std::promise<CommandReply>>();
  auto answer = replied->get_future();
  // Built by hand because start takes JSON arguments; nullopt stands for a call whose payload was
  // bytes.
  Invocation inv{"stub_echo_pair", std::nullopt, [replied](CommandReply r) { replied->set_value(std::move(r)); }};
  ASSERT_TRUE(dispatch_command(table_, env_, std::move(inv)));
  EXPECT_EQ(answer.get().json,
            R"("invalid args `text` for command `stub_echo_pair`: command stub_echo_pair expected a value for key text but the IPC call used a bytes payload")");
}

}  // namespace
}  // namespace kelvo
