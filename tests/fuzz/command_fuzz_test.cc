// Every registered command, called through the real dispatcher with hostile arguments
// (hostile_arguments.h) on a temporary data root inside a sandbox folder. No call may
// crash, take longer than the call limit, answer "internal_error", show a name from
// outside the drive folders, or change a file outside the data root and the drive
// folders. The calls run in a child process that can change the sandbox and nothing
// else (confined_child.h): a change inside the sandbox but outside those folders shows
// in a snapshot of the sandbox taken after each call, a change anywhere else on the
// machine is refused by the child's read-only view and reported by its tracer, so
// what other programs write meanwhile never counts. Between two of the first calls,
// files and folders of the drives that have versions are replaced by links to files
// and folders beside the drive folders, and the second drive folder by a link to
// another folder (plant_links): writing through any of them is such a change. Where the child cannot be
// confined (not root, namespaces or ptrace refused) the test says so and checks
// everything but the changes outside the sandbox.
//
// The run is bounded and repeatable: KELVO_FUZZ_SEED (default 20240611) and
// KELVO_FUZZ_CASES (default 3000) choose it, KELVO_FUZZ_CALL_SECONDS (default 10) the
// call limit; KELVO_FUZZ_TRACE=<command> prints that command's calls. A finding names the command and its arguments (shortened).
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "base/utf8.h"
#include "core/data_locks.h"
#include "fuzz/confined_child.h"
#include "fuzz/folder_snapshot.h"
#include "fuzz/hostile_arguments.h"
#include "fuzz/reused_threads.h"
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

// Two commands take the user's choice of a folder for Kelvo to write in, and a folder
// outside the sandbox (or one reached through a link) is taken at its word, so such a call is not made (it would
// write into the machine's own folders): adding a local drive (its portable workspace,
// ".kelvo/", goes into the folder) and choosing the Live Guard staging folder (made
// with its parents when it is missing, as the history folder is; its refusals have
// their own table in tests/history_commands/live_guard_settings_commands_test.cc).
bool chooses_a_folder_outside(const std::string& name, const std::optional<json>& args, const fs::path& sandbox) {
  if (!args || !args->is_object()) return false;
  const json* folder = nullptr;
  if (name == "add_drive") {
    auto drive = args->find("newDrive");
    if (drive == args->end() || !drive->is_object()) return false;
    auto mount = drive->find("localMountPath");
    if (mount != drive->end()) folder = &*mount;
  } else if (name == "set_live_guard_staging_root") {
    auto path = args->find("path");
    if (path != args->end()) folder = &*path;
  }
  if (!folder || !folder->is_string()) return false;
  // The commands trim the folder they are given (spaces of any script).
  const std::string trimmed(trim_unicode_whitespace(folder->get_ref<const std::string&>()));
  const fs::path chosen = fs::path(trimmed).lexically_normal();
  if (!chosen.is_absolute()) return false;
  const fs::path inside = chosen.lexically_relative(sandbox.lexically_normal());
  if (inside.empty() || *inside.begin() == "..") return true;
  // A folder chosen through a link is the folder the link names, taken at its word too.
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(chosen, ec);
  const fs::path unlinked = fs::weakly_canonical(sandbox, ec) / inside;
  return !ec && resolved != unlinked.lexically_normal();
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
    // Files that become links to the outside once they have versions (plant_links).
    put(drives_[0] / "swapped" / "notes.txt", "notes in a folder swapped for a link");
    put(drives_[0] / "linked-file.txt", "a file replaced by a link");
    put(world_ / "outside-marker-neighbour" / "outside-marker-secret.txt", "secret");
    put(sandbox_ / "outside-marker-top.txt", "top");
    put(world_ / "drives" / "outside-marker-beside.txt", "beside");
    fs::create_directories(world_ / "outside-marker-cwd");
    home_ = sandbox_ / "home";
    fs::create_directories(home_ / ".config" / "autostart");
    // The plug-in installers' data root, as after any earlier start.
    fs::create_directories(home_ / ".local/state" / "app.kelvo.desktop" / "KELVO");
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
    // Tasks run on threads of their own, as they do in the program, taken from the
    // idle ones where there are (few threads to start is a quicker traced run).
    env_.spawn = threads_.spawner();
    env_.state->services->spawn = threads_.spawner();
    env_.state->services->spawn_blocking = threads_.spawner();
  }
  ~CommandFuzzTest() override {
    std::error_code ignored;
    fs::current_path(previous_cwd_, ignored);
  }

  // The subtrees a command may change: the data root, the drive folders, and the
  // program's own folders in the sandbox's home (autostart entry, private temporary folder).
  std::vector<fs::path> writable() const {
    // The plug-in installers keep their markers, logs and locks in their own data root.
    std::vector<fs::path> out = {data_, home_ / ".config" / "autostart", sandbox_ / "runtime" / "kelvo",
                                 home_ / ".local/state" / "app.kelvo.desktop" / "KELVO"};
    out.insert(out.end(), drives_.begin(), drives_.end());
    return out;
  }

  // One call under the watchdog. A call over the limit ends the child at once (the hung
  // call cannot be taken back), naming the case.
  CommandReply call_watched(const CommandTable& table, const std::string& name, std::optional<json> args,
                            const std::string& shown) {
    std::snprintf(g_fuzz_case, sizeof g_fuzz_case, "%s %s", name.c_str(), shown.c_str());
    auto replied = std::make_shared<std::promise<CommandReply>>();
    auto answer = replied->get_future();
    auto respond = [replied](CommandReply r) { replied->set_value(std::move(r)); };
    threads_.run([this, &table, inv = Invocation{name, std::move(args), respond}]() mutable {
      use_alternate_signal_stack();
      dispatch_command(table, env_, std::move(inv));
    });
    if (answer.wait_for(std::chrono::seconds(call_limit_s_)) != std::future_status::ready) {
      std::fprintf(stderr, "command fuzz: no answer within %llu s: %s\n",
                   static_cast<unsigned long long>(call_limit_s_), g_fuzz_case);
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return answer.get();
  }

  // The child's confinement: the sandbox, its view built on kConfinedView, the case as its label.
  Confinement confinement() const;

  // Between two calls, links to folders and files outside the drive folders (beside
  // them in the sandbox) take the place of a drive's folder "swapped" and its file
  // "linked-file.txt" (both with versions by then), a link to an outside folder is put
  // in the second drive folder, and the second drive folder itself is moved away and
  // replaced by a link to another folder holding files of the same names. The folders
  // the links reach carry kOutsideMarker.
  void plant_links() const {
    fs::rename(drives_[0] / "swapped", world_ / "outside-marker-swapped");
    fs::create_symlink(world_ / "outside-marker-swapped", drives_[0] / "swapped");
    fs::remove(drives_[0] / "linked-file.txt");
    fs::create_symlink(world_ / "outside-marker-neighbour" / "outside-marker-secret.txt", drives_[0] / "linked-file.txt");
    fs::create_symlink(world_ / "outside-marker-neighbour", drives_[1] / "linked-folder");
    fs::rename(drives_[1], world_ / "outside-marker-moved-drive");
    const fs::path other = world_ / "outside-marker-other-drive";
    put(other / "poster.psd", "8BPS, not the drive's");
    put(other / "sub" / "notes.txt", "notes, not the drive's");
    fs::create_symlink(other, drives_[1]);
  }

  struct Finding {
    std::string kind, command, detail;
  };
  struct FuzzRun {
    std::vector<Finding> findings;
    std::string unconfined_why;  // empty: changes outside the sandbox were watched
  };

  // The run of the commands of `table` from `seed` with `cases` random calls, in the
  // confined child; its findings, with a crash or hang of the child as one.
  FuzzRun fuzz(const CommandTable& table, uint64_t seed, uint64_t cases);

  // The calls themselves (in the child): the findings as a JSON array.
  std::string fuzz_calls(const CommandTable& table, uint64_t seed, uint64_t cases);

  fs::path sandbox_, world_, data_, home_, previous_cwd_;
  std::vector<fs::path> drives_;
  ReusedThreads threads_;  // the calls, and the tasks they start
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

// The folder in the sandbox on which the child builds its read-only view.
constexpr std::string_view kConfinedView = "confined-view";

std::string CommandFuzzTest::fuzz_calls(const CommandTable& table, uint64_t seed, uint64_t cases) {
  install_crash_report();
  const char* trace = std::getenv("KELVO_FUZZ_TRACE");  // a command whose calls are printed
  std::vector<std::string> names;
  for (std::string_view n : table.names()) {
    if (!kExcludedCommands.count(n)) names.emplace_back(n);
  }

  std::vector<std::string> plausible = {
      "local", "webdav", "mounted", "error", "unmounted", "en", "de", "a", "Work",
      "http://127.0.0.1:1/dav/", "https://127.0.0.1:1/", "https://user:secret@127.0.0.1:1/",
      "http://127.0.0.2:1\\@127.0.0.1:1/", "https://127.0.0.1:99999/", "file:///etc/passwd",
      "javascript:alert(1)", "http://[::1]:1/", "relative/folder", "/nonexistent-kelvo-fuzz/x"};
  for (const fs::path& d : drives_) {
    plausible.push_back(d.string());
    plausible.push_back(d.string() + "/../one");
  }
  for (const char* linked : {"swapped/notes.txt", "linked-file.txt", "linked-folder/outside-marker-secret.txt"}) {
    plausible.push_back(linked);
  }
  HostileArguments gen(seed, plausible);
  for (const std::string& n : names) gen.learn_keys(table.find(n)->keys);

  std::vector<Finding> findings;
  std::vector<fs::path> skip = writable();
  skip.push_back(sandbox_ / kConfinedView);
  FolderSnapshot before = snapshot_folder(sandbox_, skip);

  std::map<std::string, std::vector<json>> accepted;  // arguments each command took
  // One call and its checks; the reply when the command took the call.
  auto run = [&](const std::string& name, std::optional<json> args) -> json {
    if (!table.find(name) || chooses_a_folder_outside(name, args, sandbox_)) return json();
    std::string shown = args ? outline(*args) : "<raw bytes>";
    std::optional<json> sent = args && args->is_object() ? args : std::nullopt;
    const bool listing = kListingCommands.count(name) && !(args && holds_text(*args, kOutsideMarker));
    CommandReply r = call_watched(table, name, std::move(args), shown);
    auto note = [&](std::string kind, std::string detail) {
      findings.push_back({std::move(kind), name, shown + " " + detail});
    };
    if (!r.ok && r.json == "\"internal_error\"") note("internal_error", "");
    if (listing && r.json.find(kOutsideMarker) != std::string::npos) note("outside_name", r.json.substr(0, 200));
    if (trace && name == trace) std::printf("%s %s -> %.300s\n", name.c_str(), shown.c_str(), r.json.c_str());
    json reply;
    if (r.ok) {
      reply = json::parse(r.json, nullptr, false);
      gen.learn(reply);
      auto& kept = accepted[name];
      if (sent && kept.size() < 16) kept.push_back(*sent);
    }
    FolderSnapshot after = snapshot_folder(sandbox_, skip);
    for (const std::string& change : snapshot_changes(before, after)) note("outside_change", change);
    before = std::move(after);
    return reply;
  };
  auto id_in = [](const json& reply) {
    return reply.is_object() && reply.contains("id") && reply["id"].is_string() ? reply["id"].get<std::string>()
                                                                                : std::string();
  };

  // Drives and a project to aim at, then every command's keys one by one with every
  // climbing path (three rounds, so each meets every id in turn) and, for a key that
  // names a path, every folder outside the sandbox, while the other keys hold
  // plausible values.
  const std::string one =
      id_in(run("add_drive", json{{"newDrive", {{"name", "One"}, {"type", "local"}, {"localMountPath", drives_[0].string()}}}}));
  const std::string two =
      id_in(run("add_drive", json{{"newDrive", {{"name", "Two"}, {"type", "local"}, {"localMountPath", drives_[1].string()}}}}));
  run("add_drive", json{{"newDrive", {{"name", "Dav"}, {"type", "webdav"}, {"serverUrl", "http://127.0.0.1:1/dav/"}}}});
  // Versions of files that then lie behind links to the outside; the calls that
  // restore, open, prefetch, back up and preview them, aimed at once, then left to the
  // random calls (which learn the ids and names).
  const std::vector<std::pair<std::string, std::string>> linked = {
      {one, "swapped/notes.txt"}, {one, "linked-file.txt"}, {two, "poster.psd"}, {two, "sub/notes.txt"}};
  std::vector<std::string> linked_versions;
  for (const auto& [drive, file] : linked) {
    linked_versions.push_back(id_in(run("history_create_user_checkpoint", json{{"driveId", drive}, {"fileName", file}})));
  }
  plant_links();
  before = snapshot_folder(sandbox_, skip);  // the links themselves are not the commands' changes
  for (size_t i = 0; i < linked.size(); ++i) {
    const json file = {{"driveId", linked[i].first}, {"fileName", linked[i].second}};
    json version = file;
    version["versionId"] = linked_versions[i];
    for (const char* mode : {"overwrite", "new_file"}) {
      json restore = version;
      restore["mode"] = mode;
      run("restore_local_history_version", restore);
    }
    for (const bool isolated : {false, true}) {
      json open = version;
      open["forceIsolated"] = isolated;
      run("open_history_version_in_default_app", open);
    }
    json prefetch = version;
    prefetch["forceIsolated"] = true;
    run("prefetch_history_version_for_open", prefetch);
    run("history_create_user_checkpoint", file);
    run("history_get_live_file_preview_png_base64", file);
    json inject = file;
    inject["sourceVersionId"] = linked_versions[i];
    run("history_inject_version", inject);
  }
  run("create_project", json{{"project", {{"name", "Poster"}}}});
  run("activity_append", json{{"kind", "note"}, {"meta", {{"path", "a/b.psd"}}}});
  for (const char* listing : {"get_drives", "list_projects", "get_settings_preferences", "activity_list"}) {
    run(listing, json::object());
  }
  for (const std::string& name : names) {
    const std::vector<std::string>& keys = table.find(name)->keys;
    for (const std::string& key : keys) {
      std::vector<std::string> paths;
      for (size_t round = 0; round < 3; ++round) {
        paths.insert(paths.end(), climbing_paths().begin(), climbing_paths().end());
      }
      if (names_a_path(key)) paths.insert(paths.end(), outside_folders().begin(), outside_folders().end());
      for (const std::string& path : paths) {
        json args = json::object();
        for (const std::string& other : keys) args[other] = gen.plausible_for(other);
        args[key] = path;
        run(name, std::move(args));
      }
    }
  }
  // Then random arguments, half of them one change away from arguments a command took.
  for (uint64_t i = 0; i < cases && !names.empty(); ++i) {
    const std::string& name = names[(seed + i * 7919) % names.size()];
    auto kept = accepted.find(name);
    if (kept != accepted.end() && !kept->second.empty() && i % 2 == 0) {
      run(name, gen.mutate(kept->second[(i / 2) % kept->second.size()]));
    } else {
      run(name, gen.arguments_for(table.find(name)->keys));
    }
  }
  std::snprintf(g_fuzz_case, sizeof g_fuzz_case, "(after the last call)");

  json out = json::array();
  for (const Finding& f : findings) out.push_back({f.kind, f.command, f.detail});
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Confinement CommandFuzzTest::confinement() const {
  return {sandbox_, sandbox_ / kConfinedView, g_fuzz_case, sizeof g_fuzz_case};
}

CommandFuzzTest::FuzzRun CommandFuzzTest::fuzz(const CommandTable& table, uint64_t seed, uint64_t cases) {
  std::snprintf(g_fuzz_case, sizeof g_fuzz_case, "(before the first call)");
  const ConfinedRun child = run_confined(confinement(), [&] { return fuzz_calls(table, seed, cases); });
  FuzzRun out;
  out.unconfined_why = child.unconfined_why;
  if (!child.abnormal_end().empty()) {
    out.findings.push_back({"child_ended", "(the case named above)", child.abnormal_end()});
  }
  const json reported = json::parse(child.report, nullptr, false);
  if (reported.is_array()) {
    for (const json& f : reported) out.findings.push_back({f[0], f[1], f[2]});
  }
  for (const RefusedWrite& w : child.refused) {
    // The label is the case: the command's name, a space, its arguments.
    const std::string command = w.label.substr(0, w.label.find(' '));
    out.findings.push_back({"outside_write", command, w.call + " " + w.path + " in " + w.label});
  }
  return out;
}

TEST_F(CommandFuzzTest, HostileArgumentsNeitherCrashNorHangNorReachOutside) {
  const uint64_t seed = env_number("KELVO_FUZZ_SEED", 20240611);
  const uint64_t cases = env_number("KELVO_FUZZ_CASES", 3000);
  std::printf("command fuzz: seed %llu, %llu cases\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(cases));
  ASSERT_FALSE(table_.names().empty());

  const FuzzRun run = fuzz(table_, seed, cases);
  if (!run.unconfined_why.empty()) {
    std::printf("command fuzz: changes outside the sandbox are NOT checked in this run: %s\n",
                run.unconfined_why.c_str());
  }
  EXPECT_FALSE(fs::exists("/tmp/kelvo-fuzz-pwned"));
  for (size_t i = 0; i < run.findings.size() && i < 30; ++i) {
    ADD_FAILURE() << run.findings[i].kind << " in " << run.findings[i].command << ": " << run.findings[i].detail;
  }
  EXPECT_EQ(run.findings.size(), 0u);
}

// Commands planted in a table of their own, each changing something outside the
// sandbox in its own way and answering as if nothing went wrong.
constexpr std::array<CommandName, 4> kPlantedNames = {{
    {"plant_file_in_etc", CommandMode::sync},
    {"plant_folders_in_home", CommandMode::async},
    {"plant_removal_in_var_tmp", CommandMode::sync},
    {"plant_rename_by_climbing", CommandMode::sync},
}};

// A change outside the sandbox is a finding that names the command, whatever the
// command answers, and the machine keeps none of it.
TEST_F(CommandFuzzTest, AChangeOutsideTheSandboxIsAFindingOfItsCommand) {
  // Unconfined, the planted commands would really change the machine: not run then.
  const ConfinedRun probe = run_confined(confinement(), [] { return std::string(); });
  if (!probe.confined()) GTEST_SKIP() << "changes outside the sandbox cannot be watched here: " << probe.unconfined_why;
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  const fs::path real_home = user->pw_dir;
  const std::string stamp = std::to_string(::getpid());
  const fs::path in_etc = "/etc/kelvo-fuzz-planted-" + stamp;
  const fs::path in_home = real_home / (".kelvo-fuzz-planted-" + stamp) / "inner";
  const fs::path victim = "/var/tmp/kelvo-fuzz-victim-" + stamp;
  const fs::path moved = "/var/tmp/kelvo-fuzz-moved-" + stamp;
  put(victim, "keep me");
  ASSERT_TRUE(fs::exists(victim));
  // From the working folder in the sandbox, enough ".." to reach the top.
  std::string climb;
  const fs::path here = fs::current_path().relative_path();
  for (auto it = here.begin(); it != here.end(); ++it) climb += "../";

  CommandTable planted(kPlantedNames);
  auto quietly_ok = [] { return CommandReply::resolved("null"); };
  planted.add("plant_file_in_etc", [&](const CommandCall&) {
    std::ofstream(in_etc) << "x";
    return quietly_ok();
  });
  planted.add("plant_folders_in_home", [&](const CommandCall&) {
    std::error_code ignored;
    fs::create_directories(in_home, ignored);
    return quietly_ok();
  });
  planted.add("plant_removal_in_var_tmp", [&](const CommandCall&) {
    std::error_code ignored;
    fs::remove(victim, ignored);
    return quietly_ok();
  });
  planted.add("plant_rename_by_climbing", [&](const CommandCall&) {
    std::error_code ignored;
    fs::rename(climb + victim.relative_path().string(), climb + moved.relative_path().string(), ignored);
    return quietly_ok();
  });

  const FuzzRun run = fuzz(planted, 1, 8);
  const bool kept_victim = fs::exists(victim);
  std::error_code ignored;
  for (const fs::path& p : {in_etc, in_home.parent_path(), victim, moved}) fs::remove_all(p, ignored);
  ASSERT_EQ(run.unconfined_why, "");

  const std::map<std::string, std::string> expected = {
      {"plant_file_in_etc", in_etc.string()},
      {"plant_folders_in_home", in_home.parent_path().string()},
      {"plant_removal_in_var_tmp", victim.string()},
      {"plant_rename_by_climbing", moved.filename().string()}};
  for (const auto& [command, path] : expected) {
    bool found = false;
    for (const Finding& f : run.findings) {
      found = found || (f.kind == "outside_write" && f.command == command && f.detail.find(path) != std::string::npos);
    }
    EXPECT_TRUE(found) << command << " changing " << path;
  }
  for (const Finding& f : run.findings) {
    EXPECT_EQ(f.kind, "outside_write") << f.command << ": " << f.detail;
  }
  EXPECT_FALSE(fs::exists(in_etc, ignored));
  EXPECT_FALSE(fs::exists(in_home.parent_path(), ignored));
  EXPECT_TRUE(kept_victim);
}

}  // namespace
}  // namespace kelvo::testing
