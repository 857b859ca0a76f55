// Every registered command, called through the real dispatcher with hostile arguments
// (hostile_arguments.h) on a temporary data root inside a sandbox folder. No call may
// crash, take longer than the call limit, answer "internal_error", show a name from
// outside the drive folders, or change a file outside the data root and the drive
// folders (the sandbox around them, with the home and working folders, /etc and the
// top two levels of the file system).
//
// The run is bounded and repeatable: KELVO_FUZZ_SEED (default 20240611) and
// KELVO_FUZZ_CASES (default 3000) choose it, KELVO_FUZZ_CALL_SECONDS (default 10) the
// call limit; KELVO_FUZZ_TRACE=<command> prints that command's calls. A finding names the command and its arguments (shortened).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <set>

#include "core/data_locks.h"
#include "fuzz/folder_snapshot.h"
#include "fuzz/hostile_arguments.h"
#include "os/volumes/fake_volume_probe.h"
#include "support/commands_fixture.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The files and folders beside the drive folders and the data root (and the working
// folder) carry this marker in their names, so a listing of a drive's contents that
// shows it, when the arguments did not hold it, has looked outside.
constexpr std::string_view kOutsideMarker = "outside-marker";
const std::set<std::string, std::less<>> kListingCommands = {"list_directory_contents", "search_drive_directory"};

// Commands left out of the run, with the reason (the network goes to closed loopback
// ports, the keyring is the in-memory one, the autostart entry and the private
// temporary folder lie in the sandbox's own home, so nothing else needs leaving out):
// set_history_folder_with_migrate writes the history into whatever absolute folder it
// is given, by design ("/etc" included when run as root); its refusals have their own
// table in tests/history/location/history_migration_test.cc.
const std::set<std::string, std::less<>> kExcludedCommands = {"set_history_folder_with_migrate"};

// Adding a local drive is the user's choice of a folder for Kelvo to write in (its
// portable workspace, ".kelvo/"): a folder outside the sandbox is taken at its word,
// so such a call is not made (it would write into the machine's own folders).
bool adds_a_drive_outside(const std::string& name, const std::optional<json>& args, const fs::path& sandbox) {
  if (name != "add_drive" || !args || !args->is_object()) return false;
  auto drive = args->find("newDrive");
  if (drive == args->end() || !drive->is_object()) return false;
  auto folder = drive->find("localMountPath");
  if (folder == drive->end() || !folder->is_string()) return false;
  const fs::path chosen = fs::path(folder->get<std::string>()).lexically_normal();
  if (!chosen.is_absolute()) return false;
  const fs::path inside = chosen.lexically_relative(sandbox.lexically_normal());
  return inside.empty() || *inside.begin() == "..";
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// A value's outline for a finding: strings cut to 40 bytes, nesting to 6 levels.
std::string outline(const json& v, int depth = 0) {
  if (depth > 6) return "…";
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::string shown = json(s.substr(0, 40)).dump(-1, ' ', true, json::error_handler_t::replace);
    if (s.size() > 40) shown += "+" + std::to_string(s.size() - 40) + "B";
    return shown;
  }
  if (v.is_array()) {
    std::string out = "[";
    size_t n = 0;
    for (const json& item : v) {
      if (n++ == 4) { out += ",…"; break; }
      out += (n > 1 ? "," : "") + outline(item, depth + 1);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    size_t n = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (n++ == 6) { out += ",…"; break; }
      out += (n > 1 ? "," : "") + outline(json(it.key()), depth + 1) + ":" + outline(it.value(), depth + 1);
    }
    return out + "}";
  }
  return v.dump();
}

// The case being run, for the crash handler.
char g_fuzz_case[1024];

void report_crash(int sig) {
  const char head[] = "\ncommand fuzz: crashed in ";
  (void)!::write(2, head, sizeof head - 1);
  (void)!::write(2, g_fuzz_case, ::strnlen(g_fuzz_case, sizeof g_fuzz_case));
  (void)!::write(2, "\n", 1);
  ::raise(sig);  // the handler was reset: the default action follows
}

void install_crash_report() {
  struct sigaction sa {};
  sa.sa_handler = report_crash;
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

// An alternate signal stack for the calling thread, so a stack overflow is reported too.
void use_alternate_signal_stack() {
  static thread_local std::vector<char> stack(1 << 16);
  stack_t ss{};
  ss.ss_sp = stack.data();
  ss.ss_size = stack.size();
  ::sigaltstack(&ss, nullptr);
}

class CommandFuzzTest : public CommandsTest {
 protected:
  CommandFuzzTest() {
    sandbox_ = root_.path();
    world_ = sandbox_ / "world";
    data_ = world_ / "data";
    drives_ = {world_ / "drives" / "one", world_ / "drives" / "two"};
    fs::create_directories(data_);
    for (const fs::path& d : drives_) {
      put(d / "poster.psd", "8BPS");
      put(d / "sub" / "notes.txt", "notes");
    }
    put(world_ / "outside-marker-neighbour" / "outside-marker-secret.txt", "secret");
    put(sandbox_ / "outside-marker-top.txt", "top");
    put(world_ / "drives" / "outside-marker-beside.txt", "beside");
    fs::create_directories(world_ / "outside-marker-cwd");
    home_ = sandbox_ / "home";
    fs::create_directories(home_ / ".config" / "autostart");
    fs::create_directories(sandbox_ / "runtime");
    fs::permissions(sandbox_ / "runtime", fs::perms::owner_all);
    // The private temporary folder exists as it does after any earlier run, so the
    // first command that makes a temporary file changes nothing above it.
    fs::create_directories(sandbox_ / "runtime" / "kelvo");
    fs::permissions(sandbox_ / "runtime" / "kelvo", fs::perms::owner_all);
    // Nothing reaches the real user's files or the network beyond loopback.
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_ / ".local/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (sandbox_ / "runtime").c_str(), 1);
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(proxy);
    }
    ::setenv("no_proxy", "*", 1);
    previous_cwd_ = fs::current_path();
    fs::current_path(world_ / "outside-marker-cwd");  // a relative path lands in the sandbox
    env_.state->root = data_;
    env_.state->io_lock = std::make_shared<IoLock>(data_lock_file(data_, "io"));
    // The drive folders lie on a removable volume (portable workspaces get their
    // sidecars there); everything else on a fixed one, so a drive on "/" writes nothing there.
    env_.state->services->volumes = std::make_shared<FakeVolumeProbe>(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:17 / " + (world_ / "drives").string() +
            " rw - vfat /dev/sdb1 rw\n",
        std::map<std::string, bool>{{"sda", false}, {"sdb", true}}, home_);
  }
  ~CommandFuzzTest() override {
    std::error_code ignored;
    fs::current_path(previous_cwd_, ignored);
  }

  // The subtrees a command may change: the data root, the drive folders, and the
  // program's own folders in the sandbox's home (autostart entry, private temporary folder).
  std::vector<fs::path> writable() const {
    std::vector<fs::path> out = {data_, home_ / ".config" / "autostart", sandbox_ / "runtime" / "kelvo"};
    out.insert(out.end(), drives_.begin(), drives_.end());
    return out;
  }

  // One call under the watchdog. A call over the limit ends the test program at once
  // (the hung call cannot be taken back), naming the case.
  CommandReply call_watched(const std::string& name, std::optional<json> args, const std::string& shown) {
    std::snprintf(g_fuzz_case, sizeof g_fuzz_case, "%s %s", name.c_str(), shown.c_str());
    auto replied = std::make_shared<std::promise<CommandReply>>();
    auto answer = replied->get_future();
    auto respond = [replied](CommandReply r) { replied->set_value(std::move(r)); };
    std::thread([this, inv = Invocation{name, std::move(args), respond}]() mutable {
      use_alternate_signal_stack();
      dispatch_command(table_, env_, std::move(inv));
    }).detach();
    if (answer.wait_for(std::chrono::seconds(call_limit_s_)) != std::future_status::ready) {
      std::fprintf(stderr, "command fuzz: no answer within %llu s: %s\n",
                   static_cast<unsigned long long>(call_limit_s_), g_fuzz_case);
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return answer.get();
  }

  fs::path sandbox_, world_, data_, home_, previous_cwd_;
  std::vector<fs::path> drives_;
  uint64_t call_limit_s_ = env_number("KELVO_FUZZ_CALL_SECONDS", 10);
};

// Whether a string anywhere in `v` (keys too) holds `needle`.
bool holds_text(const json& v, std::string_view needle) {
  if (v.is_string()) return v.get_ref<const std::string&>().find(needle) != std::string::npos;
  if (v.is_array()) {
    for (const json& item : v) {
      if (holds_text(item, needle)) return true;
    }
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key().find(needle) != std::string::npos || holds_text(it.value(), needle)) return true;
    }
  }
  return false;
}

TEST_F(CommandFuzzTest, HostileArgumentsNeitherCrashNorHangNorReachOutside) {
  install_crash_report();
  const uint64_t seed = env_number("KELVO_FUZZ_SEED", 20240611);
  const uint64_t cases = env_number("KELVO_FUZZ_CASES", 3000);
  const char* trace = std::getenv("KELVO_FUZZ_TRACE");  // a command whose calls are printed
  std::printf("command fuzz: seed %llu, %llu cases\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(cases));

  std::vector<std::string> names;
  for (std::string_view n : table_.names()) {
    if (!kExcludedCommands.count(n)) names.emplace_back(n);
  }
  ASSERT_FALSE(names.empty());

  std::vector<std::string> plausible = {
      "local", "webdav", "mounted", "error", "unmounted", "en", "de", "a", "Work",
      "http://127.0.0.1:1/dav/", "https://127.0.0.1:1/", "https://user:secret@127.0.0.1:1/",
      "http://127.0.0.2:1\\@127.0.0.1:1/", "https://127.0.0.1:99999/", "file:///etc/passwd",
      "javascript:alert(1)", "http://[::1]:1/", "relative/folder", "/nonexistent-kelvo-fuzz/x"};
  for (const fs::path& d : drives_) {
    plausible.push_back(d.string());
    plausible.push_back(d.string() + "/../one");
  }
  HostileArguments gen(seed, plausible);
  for (const std::string& n : names) gen.learn_keys(table_.find(n)->keys);

  struct Finding {
    std::string kind, command, detail;
  };
  std::vector<Finding> findings;
  const std::vector<fs::path> skip = writable();
  FolderSnapshot before = snapshot_folder(sandbox_, skip);
  // Outside the sandbox: /etc, and the top of the file system.
  const std::vector<fs::path> busy = {"/proc", "/sys", "/dev", "/tmp", "/run", "/var"};
  const FolderSnapshot etc_before = snapshot_folder("/etc");
  const FolderSnapshot top_before = snapshot_folder("/", busy, 1);

  std::map<std::string, std::vector<json>> accepted;  // arguments each command took
  auto run = [&](const std::string& name, std::optional<json> args) {
    if (adds_a_drive_outside(name, args, sandbox_)) return;
    std::string shown = args ? outline(*args) : "<raw bytes>";
    std::optional<json> sent = args && args->is_object() ? args : std::nullopt;
    const bool listing = kListingCommands.count(name) && !(args && holds_text(*args, kOutsideMarker));
    CommandReply r = call_watched(name, std::move(args), shown);
    auto note = [&](std::string kind, std::string detail) {
      findings.push_back({std::move(kind), name, shown + " " + detail});
    };
    if (!r.ok && r.json == "\"internal_error\"") note("internal_error", "");
    if (listing && r.json.find(kOutsideMarker) != std::string::npos) note("outside_name", r.json.substr(0, 200));
    if (trace && name == trace) std::printf("%s %s -> %.300s\n", name.c_str(), shown.c_str(), r.json.c_str());
    if (r.ok) {
      gen.learn(json::parse(r.json, nullptr, false));
      auto& kept = accepted[name];
      if (sent && kept.size() < 16) kept.push_back(*sent);
    }
    FolderSnapshot after = snapshot_folder(sandbox_, skip);
    for (const std::string& change : snapshot_changes(before, after)) note("outside_change", change);
    before = std::move(after);
  };

  // Drives and a project to aim at, then every command's keys one by one with every
  // climbing path (three rounds, so each meets every id in turn) while the other keys
  // hold plausible values.
  run("add_drive", json{{"newDrive", {{"name", "One"}, {"type", "local"}, {"localMountPath", drives_[0].string()}}}});
  run("add_drive", json{{"newDrive", {{"name", "Dav"}, {"type", "webdav"}, {"serverUrl", "http://127.0.0.1:1/dav/"}}}});
  run("create_project", json{{"project", {{"name", "Poster"}}}});
  run("activity_append", json{{"kind", "note"}, {"meta", {{"path", "a/b.psd"}}}});
  for (const char* listing : {"get_drives", "list_projects", "get_settings_preferences", "activity_list"}) {
    run(listing, json::object());
  }
  for (const std::string& name : names) {
    const std::vector<std::string>& keys = table_.find(name)->keys;
    for (const std::string& key : keys) {
      for (size_t round = 0; round < 3 * climbing_paths().size(); ++round) {
        const std::string& path = climbing_paths()[round % climbing_paths().size()];
        json args = json::object();
        for (const std::string& other : keys) args[other] = gen.plausible_for(other);
        args[key] = path;
        run(name, std::move(args));
      }
    }
  }
  // Then random arguments, half of them one change away from arguments a command took.
  for (uint64_t i = 0; i < cases; ++i) {
    const std::string& name = names[(seed + i * 7919) % names.size()];
    auto kept = accepted.find(name);
    if (kept != accepted.end() && !kept->second.empty() && i % 2 == 0) {
      run(name, gen.mutate(kept->second[(i / 2) % kept->second.size()]));
    } else {
      run(name, gen.arguments_for(table_.find(name)->keys));
    }
  }

  for (const std::string& change : snapshot_changes(etc_before, snapshot_folder("/etc"))) {
    findings.push_back({"outside_change", "(some command)", change});
  }
  for (const std::string& change : snapshot_changes(top_before, snapshot_folder("/", busy, 1))) {
    findings.push_back({"outside_change", "(some command)", change});
  }
  EXPECT_FALSE(fs::exists("/tmp/kelvo-fuzz-pwned"));
  for (size_t i = 0; i < findings.size() && i < 30; ++i) {
    ADD_FAILURE() << findings[i].kind << " in " << findings[i].command << ": " << findings[i].detail;
  }
  EXPECT_EQ(findings.size(), 0u);
}

}  // namespace
}  // namespace kelvo::testing
