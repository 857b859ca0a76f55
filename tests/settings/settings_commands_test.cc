// The settings and first-run commands, called by name through the real dispatcher on
// a data root in a temporary folder, with the autostart entry under a temporary
// XDG_CONFIG_HOME and an in-memory credential store.
#include "settings/settings_commands.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/json.h"

#include "core/data_files.h"
#include "settings/sections/chunking_mode.h"
#include "support/commands_fixture.h"
#include "support/temp_folder.h"
#include "os/autostart/launch_at_login.h"
#include "os/credentials/credential_backend.h"
#include "os/credentials/memory_credential_backend.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets (or, with none, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, since the pointer from getenv may not
  // outlive a later setenv. The name is kept as a bare pointer, so it must outlive the object; the
  // callers pass literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    apply(value);
  }
  // A variable that was unset before is unset again, because old_ then holds no value. Nested
  // scopes unwind in reverse order, so an inner override gives way to the outer one.
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // An empty string is set as an empty variable and only a missing value unsets it. The address
  // tests depend on that difference.
  void apply(const std::optional<std::string>& value) {
    if (value) ::setenv(name_, value->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Makes the atomic writer fail for one scope. The destructor sets the fault to none and not to an
// earlier fault, so these scopes are not meant to be nested.
class ScopedFault {
 public:
  explicit ScopedFault(AtomicWriteFault fault) { set_atomic_write_fault_for_testing(fault); }
  ~ScopedFault() { set_atomic_write_fault_for_testing(AtomicWriteFault::none); }
};

// Drops what is emitted. The tests need the handle only as something to pass along and to compare
// by identity.
class FakeApp final : public AppHandle {
 public:
  void emit(std::string_view, std::string_view) override {}
};

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care about the difference check fs::exists as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the bytes straight to the path without the settings code, which lets a test plant values
// that a setter would have clamped or refused.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The atomic writer puts a new file in place of the old one, so an unchanged inode shows that no
// save took place, even one with identical bytes. A failed stat gives 0.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The autostart entry names the program that is running, which here is the test binary itself. If
// the link cannot be read the result is an empty string.
std::string running_program() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// The shared command fixture, with a window handle, tasks run at once and counted, and
// the test's own credential store.
class CommandsFixture : public testing::CommandsTest {
 protected:
  CommandsFixture() {
    env_.app = app_;
    // Running the task inside spawn means its effects are complete when the call returns, so tests
    // need no waiting. The counter tells a command that spawned from one that answered directly.
    env_.spawn = [this](std::function<void()> task) {
      ++spawned_;
      task();
    };
    // The same store object is held by the test and by the services, so tokens or failures set
    // through store_ are seen by the next command.
    state_->services->credentials = store_;
  }

  // Hides the base class function of the same name only to give the arguments a default of an
  // empty object.
  CommandReply call(const std::string& name, json args = json::object()) {
    return CommandsTest::call(name, std::move(args));
  }

  // "ok" for a reply of null, the error text of a rejection, else the reply itself.
  std::string outcome(std::string name, json args = json::object()) {
    CommandReply r = call(std::move(name), std::move(args));
    // A rejection carries its text as a JSON string and is unwrapped here, while a successful
    // string reply keeps its quotes. So the error io_error and the reply "idle" with its quotes
    // cannot be mistaken for each other.
    if (!r.ok) return json::parse(r.json).get<std::string>();
    return r.json == "null" ? "ok" : r.json;
  }

  fs::path prefs_path() const { return root_.path() / kAppPreferencesRel; }
  // Reads from disk on each call, so an expectation on it checks what was saved and not what a
  // command holds in memory.
  AppPreferences prefs() const { return app_preferences_load(root_.path()); }
  // ASSERT_TRUE leaves only this helper when the write fails; the calling test is marked as failed
  // but carries on.
  void store(const AppPreferences& p) {
    ASSERT_TRUE(app_preferences_json_write(root_.path(), kAppPreferencesRel, p).ok());
  }
  // Stores the default record with `change` applied.
  void store_with(const std::function<void(AppPreferences&)>& change) {
    // Starting from the defaults each time keeps the values of one table row from leaking into the
    // next.
    AppPreferences p = app_preferences_default();
    change(p);
    store(p);
  }

  fs::path autostart_dir() const { return config_.path() / "autostart"; }
  fs::path entry_path() const { return autostart_dir() / kAutostartEntryName; }

  // Members are built in the order of declaration, so this folder must stand before the variable
  // that points into it. On the way out the variable is restored first and the folder goes after
  // it.
  testing::TempFolder config_;
  ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.path().string()};
  // Both address variables are cleared, because a value in the environment of whoever runs the
  // tests would change the addresses in the default reply.
  ScopedEnv base_url_env_{"KELVO_CLOUD_HISTORY_BASE_URL", std::nullopt};
  ScopedEnv hub_env_{"KELVO_ACCOUNT_HUB_URL", std::nullopt};
  std::shared_ptr<MemoryCredentialBackend> store_ = std::make_shared<MemoryCredentialBackend>();
  // This is a reference to the environment's own pointer, not a copy. Assigning a new AppState to
  // state_ therefore also changes the state that later commands run on.
  std::shared_ptr<AppState>& state_ = env_.state;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  int spawned_ = 0;
};

class SettingsCommandsTest : public CommandsFixture {};
class SetupCommandsTest : public CommandsFixture {};
class OnboardingTourCommandsTest : public CommandsFixture {};
class LaunchAtLoginTest : public CommandsFixture {};

// Leaves out the snapshot interval and the chunking mode, which are optional, so a test can add
// them or check that the stored values are kept. Both switches are the opposite of their defaults.
json delta_payload(json::array_t allowlist = {}) {
  return {{"remoteUploadEnabled", true},
          {"localHistoryEnabled", false},
          {"minFileBytes", 2000000},
          {"extensionAllowlist", std::move(allowlist)}};
}

// Carries all eleven fields, since a payload without one of them is refused. Tests start from this
// valid record and spoil or raise single fields.
json adaptive_payload() {
  return {{"enabled", false},          {"preset", "balanced"},
          {"minIntervalMsLocal", 1},   {"minIntervalMsWebdav", 2},
          {"minSizeChangePercent", 3}, {"duplicateFingerprintWindowMs", 4},
          {"tieredGcEnabled", false},  {"tier1WindowMs", 5},
          {"tier1MaxVersions", 6},     {"tier2WindowMs", 7},
          {"tier2MaxVersions", 8}};
}

// --- interface language ----------------------------------------------------------------------

TEST_F(SettingsCommandsTest, SetUiLocaleStoresEnOrKo) {
  // White space and case are ignored and a leading "en" is enough, so " english" is stored as
  // "en". Other text, the empty string included, becomes "ko" without an error.
  const struct {
    std::string sent;
    std::string stored;
  } cases[] = {{"EN-us", "en"}, {"en-US", "en"}, {"  eN-uS \t", "en"}, {"en", "en"},
               {"fr", "ko"},    {"", "ko"},      {"ko", "ko"},         {" english", "en"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // Stores the opposite language first, so that a command that saved nothing could not pass by
    // finding the expected value already there.
    store_with([&](AppPreferences& p) { p.ui_locale = c.stored == "en" ? "ko" : "en"; });
    EXPECT_EQ(outcome("set_ui_locale", {{"locale", c.sent}}), "ok");
    EXPECT_EQ(prefs().ui_locale, c.stored);
  }
}

TEST_F(SettingsCommandsTest, SetUiLocaleRunsTheHookOutsideTheLockAfterASave) {
  int runs = 0;
  bool lock_was_free = false;
  std::shared_ptr<AppHandle> seen;
  state_->services->ui_locale_changed = [&](const std::shared_ptr<AppHandle>& app) {
    ++runs;
    seen = app;
    // The lock must be free when the hook runs, or a hook that takes it would be stuck or fail.
    // The result of try_lock is a temporary, gone at the end of this statement.
    lock_was_free = static_cast<bool>(state_->io_lock->try_lock());
    EXPECT_EQ(prefs().ui_locale, "en");  // saved before the hook runs
  };
  EXPECT_EQ(outcome("set_ui_locale", {{"locale", "en"}}), "ok");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(lock_was_free);
  EXPECT_EQ(seen, app_);

  {
    // The fault ends with this block, so the second failure below comes from the broken lock
    // alone.
    ScopedFault fault(AtomicWriteFault::write_error);
    EXPECT_EQ(outcome("set_ui_locale", {{"locale", "ko"}}), "io_error");
  }
  state_->io_lock->mark_broken();
  EXPECT_EQ(outcome("set_ui_locale", {{"locale", "ko"}}), "io_error");
  EXPECT_EQ(runs, 1);  // no hook after a failed save
}

// --- retention ---------------------------------------------------------------------------------

TEST_F(SettingsCommandsTest, RetentionSettersClamp) {
  // For the version count 0 is a value of its own and stays, while other numbers are held between
  // 10 and 100000: 5 becomes 10. Hours have no such exception and are held between 1 and 720, so 0
  // becomes 1.
  const struct {
    const char* command;
    const char* key;
    uint32_t sent;
    uint32_t stored;
  } cases[] = {
      {"set_max_versions_per_file", "value", 0, 0},
      {"set_max_versions_per_file", "value", 5, 10},
      {"set_max_versions_per_file", "value", 150000, 100000},
      {"set_max_versions_per_file", "value", 4294967295u, 100000},
      {"set_max_versions_per_file", "value", 300, 300},
      {"set_local_retention_hours", "hours", 0, 1},
      {"set_local_retention_hours", "hours", 1000, 720},
      {"set_local_retention_hours", "hours", 48, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.sent));
    EXPECT_EQ(outcome(c.command, {{c.key, c.sent}}), "ok");
    const AppPreferences p = prefs();
    // The argument key decides which stored field is compared, since the two commands share one
    // table.
    const uint32_t stored = std::string(c.key) == "value" ? p.max_versions_per_file
                                                          : p.local_retention_hours;
    EXPECT_EQ(stored, c.stored);
  }
}

TEST_F(SettingsCommandsTest, ArgumentsThatDoNotDecodeLeaveTheFileAlone) {
  const struct {
    const char* command;
    json args;
    // Only the start of the message is compared. It names the argument and the command; where a
    // row stops at the colon, the decoder's own wording after it is left open.
    std::string error_start;
  } cases[] = {
      {"set_max_versions_per_file", json::object(),
       "invalid args `value` for command `set_max_versions_per_file`: command "
       "set_max_versions_per_file missing required key value"},
      {"set_max_versions_per_file", {{"value", -1}},
       "invalid args `value` for command `set_max_versions_per_file`: "},
      {"set_local_retention_hours", {{"hours", 4294967296}},
       "invalid args `hours` for command `set_local_retention_hours`: "},
      // What an emptied or mistyped number field would send.
      {"set_max_versions_per_file", {{"value", ""}},
       "invalid args `value` for command `set_max_versions_per_file`: "},
      {"set_max_versions_per_file", {{"value", nullptr}},
       "invalid args `value` for command `set_max_versions_per_file`: "},
      {"set_local_retention_hours", {{"hours", "12h"}},
       "invalid args `hours` for command `set_local_retention_hours`: "},
      {"set_local_retention_hours", {{"hours", 1.5}},
       "invalid args `hours` for command `set_local_retention_hours`: "},
      {"set_adaptive_snapshot_preferences", {{"payload", [] { json p = adaptive_payload(); p["tier1WindowMs"] = ""; return p; }()}},
       "invalid args `payload` for command `set_adaptive_snapshot_preferences`: "},
      {"set_delta_preferences", {{"payload", [] { json p = delta_payload(); p["minFileBytes"] = "abc"; return p; }()}},
       "invalid args `payload` for command `set_delta_preferences`: "},
      {"set_launch_at_login", {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_launch_at_login`: "},
      {"set_ui_locale", {{"locale", nullptr}},
       "invalid args `locale` for command `set_ui_locale`: "},
      {"complete_setup", {{"launch_at_login", true}},
       "invalid args `launchAtLogin` for command `complete_setup`: command complete_setup missing "
       "required key launchAtLogin"},
  };
  // The payload rows spoil a single field of a valid record, so nothing else can cause the
  // refusal. The number 4294967296 is one more than 32 bits can hold and is refused instead of
  // wrapped to 0. The last row sends a snake_case key, which counts as a missing launchAtLogin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string error = outcome(c.command, c.args);
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  }
  // No row may have saved, so one look after the loop covers them all: the first accepted command
  // would have created the file.
  EXPECT_FALSE(fs::exists(prefs_path()));
  EXPECT_FALSE(fs::exists(entry_path()));
}

// --- delta policy ------------------------------------------------------------------------------

TEST_F(SettingsCommandsTest, DeltaPreferencesStoresTheNormalisedPolicy) {
  // Two spellings of "psd" fold into one entry, "  .Tif  " becomes "tif" and the empty entry goes.
  // The interval of 100 given next is cut to 64, and "  FastCDC " is stored under its full name.
  json payload = delta_payload({".PSD", "psd", "  .Tif  ", ""});
  payload["fullSnapshotEveryNVersions"] = 100;
  payload["chunkingMode"] = "  FastCDC ";
  EXPECT_EQ(outcome("set_delta_preferences", {{"payload", payload}}), "ok");

  DeltaPreferences expected;
  expected.remote_upload_enabled = true;
  expected.local_history_enabled = false;
  expected.min_file_bytes = 2000000;
  expected.extension_allowlist = {"psd", "tif"};
  expected.full_snapshot_every_n_versions = 64;
  expected.chunking_mode = "fastcdc_v1";
  EXPECT_EQ(prefs().delta, expected);
}

TEST_F(SettingsCommandsTest, DeltaMinFileBytesIsClampedToOneMiBToOneGiB) {
  // The largest row, 18446744073709551615, does not fit a signed 64-bit number. It must be read as
  // unsigned and fall to 1 GiB; read as -1 it would end up elsewhere or be refused.
  const struct {
    uint64_t sent;
    uint64_t stored;
  } cases[] = {{0, 1048576}, {1099511627776ull, 1073741824}, {5000000, 5000000},
               {1048576, 1048576}, {18446744073709551615ull, 1073741824}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    json payload = delta_payload();
    payload["minFileBytes"] = c.sent;
    EXPECT_EQ(outcome("set_delta_preferences", {{"payload", payload}}), "ok");
    EXPECT_EQ(prefs().delta.min_file_bytes, c.stored);
  }
}

TEST_F(SettingsCommandsTest, DeltaOptionalFieldsKeepTheStoredValueWhenNotGiven) {
  const struct {
    const char* label;
    json full_snapshot;  // null, a number, or absent (discarded)
    json chunking;
    uint32_t stored_every;
    std::string stored_mode;
  } cases[] = {
      {"absent", json(json::value_t::discarded), json(json::value_t::discarded), 12, "fastcdc_v1"},
      {"null", nullptr, nullptr, 12, "fastcdc_v1"},
      {"given", 3, "AUTO", 3, "auto"},
      {"zstd", 64, "zstd", 64, "fixed_4m"},
      {"cdc", 65, " cdc", 64, "fastcdc_v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The stored 12 and "fastcdc_v1" differ from the defaults 8 and "auto", so keeping the stored
    // value cannot be confused with a reset to the defaults.
    store_with([](AppPreferences& p) {
      p.delta.full_snapshot_every_n_versions = 12;
      p.delta.chunking_mode = "fastcdc_v1";
    });
    json payload = delta_payload();
    // A discarded value means that the key is left out altogether, while a null is sent as a null.
    // The command must treat both as not given.
    if (!c.full_snapshot.is_discarded()) payload["fullSnapshotEveryNVersions"] = c.full_snapshot;
    if (!c.chunking.is_discarded()) payload["chunkingMode"] = c.chunking;
    EXPECT_EQ(outcome("set_delta_preferences", {{"payload", payload}}), "ok");
    EXPECT_EQ(prefs().delta.full_snapshot_every_n_versions, c.stored_every);
    EXPECT_EQ(prefs().delta.chunking_mode, c.stored_mode);
  }
}

// The limits apply to the list as sent, before it is normalised. The 4097 copies of "psd" would
// shrink to a single entry and are refused all the same, whereas 256 bytes in one entry are
// accepted and then cut to 32.
TEST_F(SettingsCommandsTest, DeltaRefusesOversizedAllowListsBeforeTouchingTheFile) {
  store_with([](AppPreferences& p) { p.delta.extension_allowlist = {"psd"}; });
  const std::string before = slurp(prefs_path());
  const ino_t inode = inode_of(prefs_path());
  const struct {
    const char* label;
    json::array_t list;
    std::string result;
  } cases[] = {
      {"4097 entries", json::array_t(4097, "psd"), "invalid_input"},
      {"an entry of 257 bytes", {"ai", std::string(257, 'x')}, "invalid_input"},
      {"4096 entries", json::array_t(4096, "tif"), "ok"},
      {"an entry of 256 bytes", {std::string(256, 'x')}, "ok"},
  };
  // The refused rows come first, because they compare the file with the seeded one and the
  // accepted rows rewrite it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // If the command went for the lock before checking the sizes, the answer would be io_error and
    // not invalid_input.
    if (c.result != "ok") state_->io_lock->mark_broken();  // proves the lock is never taken
    EXPECT_EQ(outcome("set_delta_preferences", {{"payload", delta_payload(c.list)}}), c.result);
    if (c.result != "ok") {
      EXPECT_EQ(slurp(prefs_path()), before);
      EXPECT_EQ(inode_of(prefs_path()), inode);
      // The state with the broken lock is replaced by a new one for the next row. A new AppState
      // knows no data root, so that has to be set again.
      state_ = std::make_shared<AppState>();
      state_->root = root_.path();
      env_.state = state_;
    }
  }
  EXPECT_EQ(prefs().delta.extension_allowlist, std::vector<std::string>{std::string(32, 'x')});
}

TEST_F(SettingsCommandsTest, DeltaPayloadDecoding) {
  // A payload may also be an array that gives the values by position. The first four are required
  // and the last two optional, so lengths four and six pass, while two and seven are refused
  // below.
  const struct {
    const char* label;
    json payload;
    std::string result;
  } cases[] = {
      {"minFileBytes missing",
       {{"remoteUploadEnabled", true}, {"localHistoryEnabled", true}, {"extensionAllowlist", json::array()}},
       "invalid args `payload` for command `set_delta_preferences`: missing field `minFileBytes`"},
      {"array of the four required values", {true, false, 3000000, {"PSD"}}, "ok"},
      {"array of all six values", {true, false, 3000000, {"PSD"}, 9, "cdc"}, "ok"},
      {"unknown keys are skipped",
       [] {
         // Uses the same minimum and extension as the array rows, so the checks after the loop
         // hold whichever accepted row was the last to save.
         json p = delta_payload({"PSD"});
         p["minFileBytes"] = 3000000;
         p["extra"] = {{"anything", 1}};
         return p;
       }(),
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome("set_delta_preferences", {{"payload", c.payload}}), c.result);
  }
  EXPECT_EQ(prefs().delta.min_file_bytes, 3000000u);
  EXPECT_EQ(prefs().delta.extension_allowlist, std::vector<std::string>{"psd"});

  const std::string too_long =
      outcome("set_delta_preferences", {{"payload", {true, false, 1, {}, 9, "cdc", 1}}});
  EXPECT_TRUE(too_long.starts_with("invalid args `payload` for command `set_delta_preferences`: "))
      << too_long;
  const std::string too_short = outcome("set_delta_preferences", {{"payload", {true, false}}});
  EXPECT_TRUE(too_short.starts_with("invalid args `payload` for command `set_delta_preferences`: "))
      << too_short;
  // The 9 was stored by the row with six values. The row after it gave no interval and so kept it,
  // and the two refused arrays changed nothing.
  EXPECT_EQ(prefs().delta.full_snapshot_every_n_versions, 9u);
}

TEST(SettingsExtensionAllowlistTest, NormalForm) {
  // The steps build on one another: trimming, leading dots, trimming again, lower case, the cut,
  // then removal of repeats. Bytes decide the order, so "\xc3\xa9" comes after "zip". In the
  // boundary row 31 letters and a two-byte character make 33 bytes; a cut at 32 would split the
  // character, so 31 remain.
  const struct {
    const char* label;
    std::vector<std::string> sent;
    std::vector<std::string> normal;
  } cases[] = {
      {"trim, dots, case, repeats, empties", {".PSD", "psd", "  .Tif  ", "", " \t "}, {"psd", "tif"}},
      {"only leading dots go", {"..tar.gz", "tar.gz.", "."}, {"tar.gz", "tar.gz."}},
      {"white space after the dots", {". psd", " .\u3000ai "}, {"ai", "psd"}},
      {"sorted by bytes", {"zip", "b", "\xc3\xa9", "a1", "A"}, {"a", "a1", "b", "zip", "\xc3\xa9"}},
      {"cut to 32 bytes", {std::string(40, 'k')}, {std::string(32, 'k')}},
      // A two-byte character that would straddle the 32nd byte is left out whole.
      {"cut on a character boundary", {std::string(31, 'e') + "\xc3\xa9"}, {std::string(31, 'e')}},
      {"equal after the cut", {std::string(33, 'q'), std::string(32, 'q')}, {std::string(32, 'q')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(normalize_extension_allowlist(c.sent), c.normal);
  }
}

TEST(SettingsExtensionAllowlistTest, KeepsTheFirst64DistinctEntries) {
  std::vector<std::string> sent;
  // Counts down so that arrival order and byte order disagree. Sorting before the limit is applied
  // would keep names such as e0 and e10, which must be dropped here.
  for (int i = 99; i >= 0; --i) {
    sent.push_back("e" + std::to_string(i));
    sent.push_back(".E" + std::to_string(i));  // a repeat once normalised
  }
  std::vector<std::string> expected;
  // From e99 down to e36 there are 64 names. Repeats must not use up the limit: the first 64
  // entries as sent hold only 32 different names, e99 to e68.
  for (int i = 99; i >= 36; --i) expected.push_back("e" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(normalize_extension_allowlist(sent), expected);
}

// --- adaptive snapshots --------------------------------------------------------------------------

TEST_F(SettingsCommandsTest, AdaptivePresetIsNormalised) {
  // The limit of 256 bytes is measured before trimming. "conservative" with 245 spaces has 257
  // bytes and is refused, although it would trim to a known name. An unknown name within the limit
  // is no error and becomes "balanced".
  const struct {
    std::string sent;
    std::string result;
    std::string stored;
  } cases[] = {
      {"  Conservative ", "ok", "conservative"},
      {"AGGRESSIVE_SKIP", "ok", "aggressive_skip"},
      {"turbo", "ok", "balanced"},
      {"", "ok", "balanced"},
      {" " + std::string(254, ' ') + "x", "ok", "balanced"},  // 256 bytes as sent
      {std::string(300, 'a'), "invalid_input", "balanced"},
      {"conservative" + std::string(245, ' '), "invalid_input", "balanced"},  // 257 before trimming
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.size());
    store_with([](AppPreferences& p) { p.adaptive_snapshot.preset = "balanced"; });
    const std::string before = slurp(prefs_path());
    json payload = adaptive_payload();
    payload["preset"] = c.sent;
    EXPECT_EQ(outcome("set_adaptive_snapshot_preferences", {{"payload", payload}}), c.result);
    EXPECT_EQ(prefs().adaptive_snapshot.preset, c.stored);
    // A refusal must not even rewrite the file, so the bytes are compared as well as the preset.
    if (c.result != "ok") {
      EXPECT_EQ(slurp(prefs_path()), before);
    }
  }
}

TEST_F(SettingsCommandsTest, AdaptiveNumbersAreCappedAndTheRecordReplacedWhole) {
  // Several fields are set one above their cap, such as 3600001 ms, 300001 ms, 86400001 ms and 501
  // versions, and come back at the cap. The values 0 and 499 lie within the range and must stay as
  // they are.
  json payload = adaptive_payload();
  payload["preset"] = "conservative";
  payload["enabled"] = false;
  payload["tieredGcEnabled"] = false;
  payload["minIntervalMsLocal"] = 4294967295u;
  payload["minIntervalMsWebdav"] = 3600001;
  payload["minSizeChangePercent"] = 250;
  payload["duplicateFingerprintWindowMs"] = 300001;
  payload["tier1WindowMs"] = 86400001;
  payload["tier1MaxVersions"] = 501;
  payload["tier2WindowMs"] = 0;
  payload["tier2MaxVersions"] = 499;
  EXPECT_EQ(outcome("set_adaptive_snapshot_preferences", {{"payload", payload}}), "ok");
  // Comparing the compact text checks all eleven fields at once, along with their names and order.
  EXPECT_EQ(adaptive_snapshot_preferences_to_json_compact(prefs().adaptive_snapshot),
            R"({"enabled":false,"preset":"conservative","minIntervalMsLocal":3600000,)"
            R"("minIntervalMsWebdav":3600000,"minSizeChangePercent":100,)"
            R"("duplicateFingerprintWindowMs":300000,"tieredGcEnabled":false,)"
            R"("tier1WindowMs":86400000,"tier1MaxVersions":500,"tier2WindowMs":0,)"
            R"("tier2MaxVersions":499})");

  // The payload replaces the whole record, so a missing field is refused instead of being filled
  // from the stored one. The stored 499 below shows that the refused call changed nothing.
  payload.erase("tier2MaxVersions");
  EXPECT_EQ(outcome("set_adaptive_snapshot_preferences", {{"payload", payload}}),
            "invalid args `payload` for command `set_adaptive_snapshot_preferences`: missing "
            "field `tier2MaxVersions`");
  EXPECT_EQ(prefs().adaptive_snapshot.tier2_max_versions, 499u);
}

// --- cloud storage -------------------------------------------------------------------------------

TEST_F(SettingsCommandsTest, CloudStorageChangesOnlyTheGivenFields) {
  // Blank text means different things here: a blank bookmark is cleared to no value, a blank path
  // is stored as an empty string. An overlong path is cut to 262144 bytes, not refused. In the
  // array form a null skips its field, and positions that are not given keep what is stored.
  const struct {
    const char* label;
    json payload;
    CloudHistoryPreferences expected;
  } cases[] = {
      {"bookmark of spaces clears it", {{"cloudSpilloverBookmark", "   "}},
       {false, "https://h.example", true, "/old", std::nullopt, true}},
      {"bookmark trimmed", {{"cloudSpilloverBookmark", " bm2\n"}},
       {false, "https://h.example", true, "/old", "bm2", true}},
      {"path trimmed, switches set",
       {{"cloudSpilloverLocalPath", "  /new path "},
        {"cloudPrimaryStorage", false},
        {"cloudSpilloverEnabled", false}},
       {false, "https://h.example", false, "/new path", "bm", false}},
      {"blank path stored empty", {{"cloudSpilloverLocalPath", " "}},
       {false, "https://h.example", true, "", "bm", true}},
      {"path cut to 262144 bytes", {{"cloudSpilloverLocalPath", std::string(262145, 'p')}},
       {false, "https://h.example", true, std::string(262144, 'p'), "bm", true}},
      {"nulls change nothing",
       {{"cloudPrimaryStorage", nullptr},
        {"cloudSpilloverEnabled", nullptr},
        {"cloudSpilloverLocalPath", nullptr},
        {"cloudSpilloverBookmark", nullptr}},
       {false, "https://h.example", true, "/old", "bm", true}},
      {"array form", {false, nullptr, "/arr"}, {false, "https://h.example", false, "/arr", "bm", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The address cannot be changed by this payload, so it is seeded to show that a save of the
    // storage fields carries it over.
    store_with([](AppPreferences& p) {
      p.cloud_history.base_url = "https://h.example";
      p.cloud_history.cloud_spillover_local_path = "/old";
      p.cloud_history.cloud_spillover_bookmark = "bm";
    });
    EXPECT_EQ(outcome("set_cloud_storage_preferences", {{"payload", c.payload}}), "ok");
    EXPECT_EQ(prefs().cloud_history, c.expected);
  }
}

TEST_F(SettingsCommandsTest, CloudStorageRefusesAPathWithControlCharacters) {
  store_with([](AppPreferences& p) { p.cloud_history.cloud_spillover_local_path = "/old"; });
  const std::string before = slurp(prefs_path());
  // The first two strings need an explicit length, because a plain literal would end at the zero
  // byte. The last one holds U+009F, two bytes in UTF-8, so the check has to look at characters
  // and not only at bytes below 0x20.
  for (const std::string& path : {std::string("/x/..\0", 6), std::string("/a\0b", 4), std::string("/a\tb"),
                                  std::string("/a\x7f"), std::string("/a\u009fb")}) {
    EXPECT_EQ(outcome("set_cloud_storage_preferences", {{"payload", {{"cloudSpilloverLocalPath", path}}}}),
              "invalid_path");
  }
  EXPECT_EQ(slurp(prefs_path()), before);
}

TEST_F(SettingsCommandsTest, CloudStorageWithNoKeysRewritesTheFileUnchanged) {
  store_with([](AppPreferences& p) { p.cloud_history.cloud_spillover_bookmark = "bm"; });
  const std::string before = slurp(prefs_path());
  const ino_t inode = inode_of(prefs_path());
  EXPECT_EQ(outcome("set_cloud_storage_preferences", {{"payload", json::object()}}), "ok");
  EXPECT_EQ(slurp(prefs_path()), before);
  // An empty payload is still a save and not a shortcut: the bytes are equal, but the inode is
  // new.
  EXPECT_NE(inode_of(prefs_path()), inode);  // replaced by the atomic writer
}

// --- reading the settings ----------------------------------------------------------------------

TEST_F(SettingsCommandsTest, GetSettingsOnAnEmptyFolderGivesTheDefaultsAndWritesNothing) {
  // The reply is compared as text, which fixes the key names, their order and the fact that unset
  // values appear as null instead of being left out.
  EXPECT_EQ(
      outcome("get_settings_preferences"),
      R"({"maxVersionsPerFile":200,"localRetentionHours":72,"launchAtLogin":true,)"
      R"("cloudHistoryEnabled":false,"cloudHistoryBaseUrl":"",)"
      R"("cloudHistoryBuiltinBaseUrl":"https://api.kelvo.invalid",)"
      R"("cloudHistoryAccountHubUrl":"https://account.kelvo.invalid/cloud-history/connect",)"
      R"("accountHubAccountUrl":"https://account.kelvo.invalid/account",)"
      R"("cloudHistoryShowManualConnectionUi":false,"cloudHistoryHasToken":false,)"
      R"("deltaRemoteUploadEnabled":false,"deltaLocalHistoryEnabled":true,)"
      R"("deltaMinFileBytes":10485760,"deltaExtensionAllowlist":[],)"
      R"("deltaFullSnapshotEveryNVersions":8,"deltaChunkingMode":"auto",)"
      R"("adaptiveSnapshot":{"enabled":true,"preset":"balanced","minIntervalMsLocal":0,)"
      R"("minIntervalMsWebdav":0,"minSizeChangePercent":0,"duplicateFingerprintWindowMs":0,)"
      R"("tieredGcEnabled":true,"tier1WindowMs":0,"tier1MaxVersions":0,"tier2WindowMs":0,)"
      R"("tier2MaxVersions":0},"liveGuardEnabled":false,)"
      R"("liveGuardUnsavedProtectionEnabled":false,"liveGuardComfortPreset":"balanced",)"
      R"("liveGuardStagingRoot":null,"liveGuardMaxCheckpointBytes":null,)"
      R"("adobeAutorecoverEnabled":true,"cloudPrimaryStorage":true,)"
      R"("cloudSpilloverEnabled":true,"cloudSpilloverLocalPath":"",)"
      R"("aiVersionSummaryEnabled":false,"aiVersionSummaryMonthlyLimit":50,)"
      R"("aiVersionSummaryMonthlyUsed":0})");
  // No state file: only the lock files of the locks the read took.
  for (const auto& entry : fs::directory_iterator(root_.path())) {
    EXPECT_EQ(entry.path().filename(), ".locks") << entry.path();
  }
  // The iterator throws if the folder is missing, so this loop also requires that the read created
  // it.
  for (const auto& entry : fs::directory_iterator(root_.path() / ".locks")) {
    EXPECT_EQ(entry.path().extension(), ".lock") << entry.path();
    EXPECT_EQ(fs::file_size(entry.path()), 0u) << entry.path();
  }
}

TEST_F(SettingsCommandsTest, GetSettingsReportsStoredValuesWithTheSetterClamps) {
  // Written by hand, because the setters would not store a version count of 5 or 0 hours. The
  // reply must apply the same limits on reading, giving 10, 1 and an interval of 64.
  put(prefs_path(), R"({"maxVersionsPerFile": 5, "localRetentionHours": 0,
    "liveGuardEnabled": true, "liveGuardUnsavedProtectionEnabled": true,
    "liveGuardStagingRoot": "/stage", "liveGuardMaxCheckpointBytes": 2097152,
    "delta": {"fullSnapshotEveryNVersions": 100, "extensionAllowlist": ["psd"]},
    "cloudHistory": {"enabled": true, "baseUrl": " https://c.example "}})");
  json reply = json::parse(call("get_settings_preferences").json);
  EXPECT_EQ(reply["maxVersionsPerFile"], 10);
  EXPECT_EQ(reply["localRetentionHours"], 1);
  // Both live guard switches are reported as off although the file has them on, while the staging
  // root and the checkpoint size are passed through as stored.
  EXPECT_EQ(reply["liveGuardEnabled"], false);
  EXPECT_EQ(reply["liveGuardUnsavedProtectionEnabled"], false);
  EXPECT_EQ(reply["liveGuardStagingRoot"], "/stage");
  EXPECT_EQ(reply["liveGuardMaxCheckpointBytes"], 2097152);
  EXPECT_EQ(reply["deltaFullSnapshotEveryNVersions"], 64);
  EXPECT_EQ(reply["deltaExtensionAllowlist"], json::array({"psd"}));
  EXPECT_EQ(reply["cloudHistoryEnabled"], true);
  EXPECT_EQ(reply["cloudHistoryBaseUrl"], "https://c.example");
  // The count catches a key that is added to the reply or lost from it without a change here.
  EXPECT_EQ(reply.size(), 29u);

  // Covers the other end of the limits: a count of 0 stays 0, and 5000 hours are reported as 720.
  put(prefs_path(), R"({"maxVersionsPerFile": 0, "localRetentionHours": 5000})");
  reply = json::parse(call("get_settings_preferences").json);
  EXPECT_EQ(reply["maxVersionsPerFile"], 0);
  EXPECT_EQ(reply["localRetentionHours"], 720);
}

TEST_F(SettingsCommandsTest, GetSettingsCountsOnlyThisMonthsAiSummariesAndSavesNoRollover) {
  // The same stored count of 7 is reported as 0 when it belongs to 2001-01 and as 7 when it
  // belongs to the current month.
  const struct {
    std::string month;
    uint32_t used;
  } cases[] = {{"2001-01", 0}, {ai_summary_current_month(), 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.month);
    store_with([&](AppPreferences& p) {
      p.ai_summary.usage_month = c.month;
      p.ai_summary.usage_count = 7;
    });
    const std::string before = slurp(prefs_path());
    const ino_t inode = inode_of(prefs_path());
    json reply = json::parse(call("get_settings_preferences").json);
    EXPECT_EQ(reply["aiVersionSummaryMonthlyUsed"], c.used);
    // The count for an old month is zero only in the reply. Bytes and inode stay equal, so the
    // read must not save a reset count.
    EXPECT_EQ(slurp(prefs_path()), before);
    EXPECT_EQ(inode_of(prefs_path()), inode);
  }
}

// The files kept beside the preferences file ("app_preferences.json.corrupt...").
std::vector<fs::path> settings_kept_copies(const fs::path& prefs) {
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(prefs.parent_path())) {
    // The trailing dot in the prefix means that only names with a further suffix count, so the
    // preferences file itself is never taken for a copy.
    if (e.path().filename().string().starts_with("app_preferences.json.corrupt.")) kept.push_back(e.path());
  }
  return kept;
}

TEST_F(SettingsCommandsTest, OneWrongFieldLosesOnlyThatSetting) {
  // The values here differ from the defaults. If one wrong field made the whole file fall back,
  // the reply would change in many places and not just in one.
  const json user = json::parse(R"({"setupCompleted": true, "launchAtLogin": false, "uiLocale": "en",
      "maxVersionsPerFile": 33, "localRetentionHours": 48, "adobeAutorecoverEnabled": false,
      "liveGuardStagingRoot": "/stage",
      "delta": {"minFileBytes": 2000000, "chunkingMode": "fastcdc_v1"},
      "cloudHistory": {"enabled": true, "baseUrl": "https://c.example"}})");
  put(prefs_path(), user.dump());
  // The reply for the undamaged file is the base for each row, which then edits only the keys that
  // its wrong field may affect. The assertions that follow make sure the base really came from the
  // file.
  const json intact = json::parse(call("get_settings_preferences").json);
  ASSERT_EQ(intact["launchAtLogin"], false);
  ASSERT_EQ(intact["maxVersionsPerFile"], 33);
  ASSERT_EQ(intact["deltaMinFileBytes"], 2000000);
  ASSERT_EQ(intact["cloudHistoryBaseUrl"], "https://c.example");

  const struct {
    const char* name;
    // Damages one field in a fresh copy of the user's file.
    std::function<void(json&)> spoil;
    const char* key;   // named on standard error
    // A null pointer skips the check on standard error, as in the row whose wrong value is a bare
    // 0.
    const char* sent;  // the wrong value, never on standard error
    std::function<void(json&)> reply;  // edits the intact reply
  } cases[] = {
      {"number as text", [](json& f) { f["maxVersionsPerFile"] = "33"; }, "maxVersionsPerFile", "\"33\"",
       [](json& r) { r["maxVersionsPerFile"] = 200; }},
      {"bool as number", [](json& f) { f["adobeAutorecoverEnabled"] = 0; }, "adobeAutorecoverEnabled", nullptr,
       [](json& r) { r["adobeAutorecoverEnabled"] = true; }},
      {"string as list", [](json& f) { f["liveGuardStagingRoot"] = json::array({"/stage"}); },
       "liveGuardStagingRoot", "/stage", [](json& r) { r["liveGuardStagingRoot"] = nullptr; }},
      {"field of a nested section", [](json& f) { f["delta"]["minFileBytes"] = "2000000"; },
       "delta.minFileBytes", "\"2000000\"", [](json& r) { r["deltaMinFileBytes"] = 10485760; }},
      {"number out of its range", [](json& f) { f["localRetentionHours"] = 4294967296ull; },
       "localRetentionHours", "4294967296", [](json& r) { r["localRetentionHours"] = 72; }},
      {"nested section of the wrong kind", [](json& f) { f["cloudHistory"] = "https://c.example"; },
       "cloudHistory", "c.example",
       [](json& r) {
         r["cloudHistoryEnabled"] = false;
         r["cloudHistoryBaseUrl"] = "";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies kept for the previous row are removed, so that the count of one further down speaks
    // for this row alone.
    for (const auto& old : settings_kept_copies(prefs_path())) fs::remove(old);
    json file = user;
    c.spoil(file);
    put(prefs_path(), file.dump());

    ::testing::internal::CaptureStderr();
    const json reply = json::parse(call("get_settings_preferences").json);
    const std::string err = ::testing::internal::GetCapturedStderr();
    json want = intact;
    c.reply(want);
    EXPECT_EQ(reply, want);
    EXPECT_EQ(outcome("get_setup_status"), R"({"setupCompleted":true,"launchAtLogin":false})");
    EXPECT_EQ(prefs().ui_locale, "en");

    // A match at position 0 means that the message starts with the tag. The key must then stand
    // between a colon and a semicolon, with a dotted path such as delta.minFileBytes for a nested
    // field.
    EXPECT_EQ(err.rfind("[settings] ", 0), 0u) << err;
    EXPECT_NE(err.find(std::string(": ") + c.key + ";"), std::string::npos) << err;
    if (c.sent != nullptr) {
      EXPECT_EQ(err.find(c.sent), std::string::npos) << err;
    }
    const auto kept = settings_kept_copies(prefs_path());
    // Several reads of the preferences have gone by at this point, and still only one copy may
    // exist: a repeated read must not pile up further ones.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), file.dump()) << "the user's original stays beside the file";

    // A setter afterwards keeps every setting that was read.
    EXPECT_EQ(outcome("set_ui_locale", {{"locale", "ko"}}), "ok");
    // The save writes the whole record back, so this shows that the other settings went through it
    // unharmed and that the damaged one is now at its default.
    const json after = json::parse(call("get_settings_preferences").json);
    EXPECT_EQ(after, want);
    EXPECT_EQ(prefs().ui_locale, "ko");
  }
}

TEST_F(SettingsCommandsTest, AFileThatIsNotJsonGivesTheDefaultsAndIsMovedAside) {
  // The text looks like a setting but is not JSON, so nothing can be saved from it and
  // launchAtLogin reads as its default, true.
  put(prefs_path(), "launchAtLogin=false");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outcome("get_setup_status"), R"({"setupCompleted":false,"launchAtLogin":true})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Unlike a file with one wrong field, this one is gone from its place after the read, and its
  // bytes live on only in the kept copy.
  EXPECT_FALSE(fs::exists(prefs_path()));
  const auto kept = settings_kept_copies(prefs_path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(kept[0]), "launchAtLogin=false");
  EXPECT_NE(err.find("app_preferences.json invalid_json: "), std::string::npos) << err;
}

TEST(SettingsAiSummaryMonthTest, CurrentMonthIsTheLocalYearAndMonth) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(::localtime_r(&now, &local), nullptr);
  char expected[32];
  // The remainders keep the year to four digits and the month to two, so the text has a known
  // width that fits the buffer.
  std::snprintf(expected, sizeof expected, "%04d-%02d", (local.tm_year + 1900) % 10000,
                (local.tm_mon + 1) % 100);
  EXPECT_EQ(ai_summary_current_month(), expected);
}

TEST_F(SettingsCommandsTest, GetSettingsTakesServiceAddressesFromTheEnvironment) {
  // An unset variable and an empty one differ: without the base variable the built-in address is
  // used, while an empty one removes it and turns on the manual connection page. From the hub
  // address only scheme, host and port are kept, so "/some/path/" disappears. A hub without a
  // scheme gives null for both links.
  const struct {
    std::optional<std::string> base;
    std::optional<std::string> hub;
    json builtin;
    json connect;
    json account;
    bool manual;
  } cases[] = {
      {"", std::nullopt, nullptr, "https://account.kelvo.invalid/cloud-history/connect",
       "https://account.kelvo.invalid/account", true},
      {"  https://api.example.com/v1/ ", "https://hub.example.com/some/path/",
       "https://api.example.com/v1/", "https://hub.example.com/cloud-history/connect",
       "https://hub.example.com/account", false},
      {std::nullopt, " http://127.0.0.1:8080 ", "https://api.kelvo.invalid",
       "http://127.0.0.1:8080/cloud-history/connect", "http://127.0.0.1:8080/account", false},
      {std::nullopt, "hub.example.com", "https://api.kelvo.invalid", nullptr, nullptr, false},
      {std::nullopt, "", "https://api.kelvo.invalid", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.value_or("(unset)") + " " + c.hub.value_or("(unset)"));
    // These lie over the fixture's own cleared variables and are undone at the end of each round.
    ScopedEnv base("KELVO_CLOUD_HISTORY_BASE_URL", c.base);
    ScopedEnv hub("KELVO_ACCOUNT_HUB_URL", c.hub);
    json reply = json::parse(call("get_settings_preferences").json);
    EXPECT_EQ(reply["cloudHistoryBuiltinBaseUrl"], c.builtin);
    EXPECT_EQ(reply["cloudHistoryAccountHubUrl"], c.connect);
    EXPECT_EQ(reply["accountHubAccountUrl"], c.account);
    EXPECT_EQ(reply["cloudHistoryShowManualConnectionUi"], c.manual);
  }
}

TEST_F(SettingsCommandsTest, GetSettingsAsksTheCredentialStoreForTheToken) {
  store_->put("KELVO", "cloud_history:api_token", "tok");
  EXPECT_EQ(json::parse(call("get_settings_preferences").json)["cloudHistoryHasToken"], true);
  store_->put("KELVO", "cloud_history:api_token", " \n");  // blank reads as absent
  EXPECT_EQ(json::parse(call("get_settings_preferences").json)["cloudHistoryHasToken"], false);
  // A store that fails must not look like a missing token, so the whole read is rejected instead
  // of replying false.
  store_->fail_all(true);
  EXPECT_EQ(outcome("get_settings_preferences"), "keychain_error");
}

// --- the AI summary switch -----------------------------------------------------------------------

TEST_F(SettingsCommandsTest, AiSummarySwitchRunsAsATaskAndRepliesTheStatus) {
  // Either of the two tokens is enough for hubAuthReady, and a blank one counts as none. Here an
  // unreachable store only makes the field false; the switch is still saved. Plain http is
  // accepted as a hub address on the loopback host but not for other hosts.
  const struct {
    const char* label;
    std::optional<std::string> hub;
    std::function<void(MemoryCredentialBackend&)> store_setup;
    bool enabled;
    std::string reply;
  } cases[] = {
      {"no token", std::nullopt, [](MemoryCredentialBackend&) {}, false,
       R"({"enabled":false,"accountHubConfigured":true,"hubAuthReady":false})"},
      {"token stored", std::nullopt,
       [](MemoryCredentialBackend& s) { s.put("KELVO", "cloud_history:api_token", "t"); }, true,
       R"({"enabled":true,"accountHubConfigured":true,"hubAuthReady":true})"},
      {"only the desktop session token", std::nullopt,
       [](MemoryCredentialBackend& s) { s.put("KELVO", "account_hub:desktop_session", "d"); }, true,
       R"({"enabled":true,"accountHubConfigured":true,"hubAuthReady":true})"},
      {"blank tokens", std::nullopt,
       [](MemoryCredentialBackend& s) {
         s.put("KELVO", "cloud_history:api_token", " \t ");
         s.put("KELVO", "account_hub:desktop_session", "  ");
       },
       true, R"({"enabled":true,"accountHubConfigured":true,"hubAuthReady":false})"},
      {"store unreachable", std::nullopt, [](MemoryCredentialBackend& s) { s.fail_all(true); },
       true, R"({"enabled":true,"accountHubConfigured":true,"hubAuthReady":false})"},
      {"plain http hub", "http://hub.example.com", [](MemoryCredentialBackend&) {}, false,
       R"({"enabled":false,"accountHubConfigured":false,"hubAuthReady":false})"},
      {"loopback http hub", "http://localhost:9000/x", [](MemoryCredentialBackend&) {}, false,
       R"({"enabled":false,"accountHubConfigured":true,"hubAuthReady":false})"},
      {"no hub", "", [](MemoryCredentialBackend&) {}, false,
       R"({"enabled":false,"accountHubConfigured":false,"hubAuthReady":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Tokens and the failure switch would carry over between rows, so each row gets a new store,
    // which must also be handed to the services.
    store_ = std::make_shared<MemoryCredentialBackend>();
    state_->services->credentials = store_;
    c.store_setup(*store_);
    ScopedEnv hub("KELVO_ACCOUNT_HUB_URL", c.hub);
    const int spawned_before = spawned_;
    EXPECT_EQ(outcome("set_ai_version_summary_enabled", {{"enabled", c.enabled}}), c.reply);
    EXPECT_EQ(spawned_, spawned_before + 1);
    EXPECT_EQ(prefs().ai_summary.enabled, c.enabled);
  }
}

TEST_F(SettingsCommandsTest, AiSummarySwitchFailsWithTheWriteErrorsOwnText) {
  // This command replies with the message of the write error itself, where the other setters reply
  // with a short code such as io_error.
  ScopedFault fault(AtomicWriteFault::write_error);
  EXPECT_EQ(outcome("set_ai_version_summary_enabled", {{"enabled", false}}),
            IoError::from_errno(EIO).message);
  EXPECT_FALSE(fs::exists(prefs_path()));
}

// --- failures shared by every setter -------------------------------------------------------------

struct SetterCall {
  const char* command;
  json args;
};

// The failure tests run through this table, so a new setter is covered by them once it has a row.
// The arguments must decode and be valid, or the command would be refused before it reaches the
// failure under test.
const std::vector<SetterCall>& every_setter() {
  static const std::vector<SetterCall> setters = {
      {"set_ui_locale", {{"locale", "en"}}},
      {"set_launch_at_login", {{"enabled", true}}},
      {"set_max_versions_per_file", {{"value", 50}}},
      {"set_local_retention_hours", {{"hours", 5}}},
      {"set_delta_preferences", {{"payload", delta_payload({"psd"})}}},
      {"set_adaptive_snapshot_preferences", {{"payload", adaptive_payload()}}},
      {"set_cloud_storage_preferences", {{"payload", json::object()}}},
      {"set_ai_version_summary_enabled", {{"enabled", false}}},
      {"complete_setup", {{"launchAtLogin", true}}},
      {"reset_setup_completed", json::object()},
      {"skip_onboarding_tour", json::object()},
      {"set_onboarding_tour_step", {{"step", "drive_name"}}},
  };
  return setters;
}

TEST_F(SettingsCommandsTest, EverySetterFailsWithIoErrorOnABrokenLockAndWritesNothing) {
  // Taking the lock comes first in each of these commands, so one broken lock serves the whole
  // loop: no command gets as far as changing anything.
  state_->io_lock->mark_broken();
  for (const auto& s : every_setter()) {
    SCOPED_TRACE(s.command);
    EXPECT_EQ(outcome(s.command, s.args), "io_error");
  }
  // The root has to be completely empty, without even the folder for the lock files that a normal
  // read leaves behind.
  EXPECT_TRUE(fs::is_empty(root_.path()));
  EXPECT_FALSE(fs::exists(autostart_dir()));
}

TEST_F(SettingsCommandsTest, EverySetterReportsTheCodeOfAFailedSave) {
  // The data root lies beneath a regular file, so no folder can be made for the file.
  put(root_.path() / "blocker", "x");
  // Creating a folder below a regular file fails with ENOTDIR, which the setters report as
  // path_not_found. The AI summary switch gives the system's message instead.
  state_->root = root_.path() / "blocker" / "root";
  for (const auto& s : every_setter()) {
    SCOPED_TRACE(s.command);
    const std::string expected = std::string(s.command) == "set_ai_version_summary_enabled"
                                     ? IoError::from_errno(ENOTDIR).message
                                     : "path_not_found";
    EXPECT_EQ(outcome(s.command, s.args), expected);
  }
  // Two commands in the table register the program at login. Both must save first, so that a
  // failed save leaves no entry that the stored flag knows nothing about.
  EXPECT_FALSE(fs::exists(entry_path()));  // nothing registered after a failed save
}

TEST_F(SettingsCommandsTest, AFailedSaveKeepsThePreviousFile) {
  store_with([](AppPreferences& p) { p.max_versions_per_file = 77; });
  const std::string before = slurp(prefs_path());
  // The fault is set only after the file has been stored, so it hits the command and not the
  // preparation.
  ScopedFault fault(AtomicWriteFault::write_error);
  EXPECT_EQ(outcome("set_max_versions_per_file", {{"value", 500}}), "io_error");
  EXPECT_EQ(slurp(prefs_path()), before);
}

// --- launch at login -------------------------------------------------------------------------------

TEST_F(LaunchAtLoginTest, WritesAndRemovesTheAutostartEntry) {
  EXPECT_EQ(outcome("set_launch_at_login", {{"enabled", true}}), "ok");
  EXPECT_TRUE(prefs().launch_at_login);
  // The expected text is built from the path of the running test program, since that is what the
  // command registers.
  EXPECT_EQ(slurp(entry_path()), launch_at_login_entry_text(running_program()));
  struct stat st {};
  ASSERT_EQ(::stat(entry_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(outcome("set_launch_at_login", {{"enabled", true}}), "ok");  // replaced
  // A count of one after two writes shows that the entry was replaced and that no temporary file
  // stayed beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart_dir()), fs::directory_iterator()), 1);

  EXPECT_EQ(outcome("set_launch_at_login", {{"enabled", false}}), "ok");
  EXPECT_FALSE(prefs().launch_at_login);
  EXPECT_FALSE(fs::exists(entry_path()));
  EXPECT_EQ(outcome("set_launch_at_login", {{"enabled", false}}), "ok");  // already absent
}

TEST_F(LaunchAtLoginTest, AFailedRegistrationPutsTheFlagBack) {
  // Each case blocks the entry inside a fresh config folder and returns the value
  // for XDG_CONFIG_HOME.
  const struct {
    const char* label;
    bool before;
    bool enabled;
    // Prepares the obstacle below the given folder and returns what XDG_CONFIG_HOME should be. In
    // the second row that is a path beneath a regular file, which is why its error differs from
    // the others.
    std::function<fs::path(const fs::path&)> obstruct;
    std::string error;
  } cases[] = {
      {"autostart is a regular file", false, true,
       [](const fs::path& cfg) {
         put(cfg / "autostart", "not a folder");
         return cfg;
       },
       "io_error"},
      {"config folder beneath a regular file", false, true,
       [](const fs::path& cfg) {
         put(cfg / "file", "x");
         return cfg / "file" / "config";
       },
       "path_not_found"},
      {"entry is a folder, enabling", false, true,
       [](const fs::path& cfg) {
         // A file cannot take the place of a folder, and the folder inside keeps the entry from
         // being removed as an empty one. So the same obstacle blocks both enabling and disabling.
         fs::create_directories(cfg / "autostart" / kAutostartEntryName / "inside");
         return cfg;
       },
       "io_error"},
      {"entry is a folder, disabling", true, false,
       [](const fs::path& cfg) {
         fs::create_directories(cfg / "autostart" / kAutostartEntryName / "inside");
         return cfg;
       },
       "io_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempFolder cfg;
    ScopedEnv config_home("XDG_CONFIG_HOME", c.obstruct(cfg.path()).string());
    store_with([&](AppPreferences& p) { p.launch_at_login = c.before; });
    EXPECT_EQ(outcome("set_launch_at_login", {{"enabled", c.enabled}}), c.error);
    // The flag is saved before the entry is touched, so after a failed registration the command
    // has to save the earlier value again. Otherwise the setting and the entry would disagree.
    EXPECT_EQ(prefs().launch_at_login, c.before);
    // No temporary file is left behind.
    const fs::path autostart = cfg.path() / "autostart";
    // The first two rows leave no autostart folder to look into, so only the rows with a folder as
    // the entry are checked here.
    if (fs::is_directory(autostart)) {
      for (const auto& e : fs::directory_iterator(autostart)) {
        EXPECT_EQ(e.path().filename(), kAutostartEntryName);
      }
    }
  }
}

TEST_F(LaunchAtLoginTest, EntryStartsTheProgramWithItsPathQuoted) {
  // A percent sign is doubled, because it starts a field code in an Exec line. Quotes, backticks,
  // dollar signs and backslashes are escaped twice, once for the quoted argument and once for the
  // string value of the file, so one backslash becomes four. A real tab is written as a backslash
  // and the letter t.
  const struct {
    std::string program;
    std::string exec;
  } cases[] = {
      {"/usr/bin/kelvon", R"(Exec="/usr/bin/kelvon")"},
      {"/opt/My App/kelvon", R"(Exec="/opt/My App/kelvon")"},
      {"/opt/100%/k", R"(Exec="/opt/100%%/k")"},
      {R"(/opt/a"b`c$d/k)", R"(Exec="/opt/a\\"b\\`c\\$d/k")"},
      {R"(/opt/back\slash/k)", R"(Exec="/opt/back\\\\slash/k")"},
      {"/opt/tab\there/k", R"(Exec="/opt/tab\there/k")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(launch_at_login_entry_text(c.program),
              "[Desktop Entry]\nType=Application\nName=KELVO\n" + c.exec +
                  "\nX-GNOME-Autostart-enabled=true\n");
  }
}

// --- first run ---------------------------------------------------------------------------------

TEST_F(SetupCommandsTest, SetupStatusReportsTheStoredFlags) {
  EXPECT_EQ(outcome("get_setup_status"), R"({"setupCompleted":false,"launchAtLogin":true})");
  // Asking for the status of a new folder reports the defaults without creating the file.
  EXPECT_FALSE(fs::exists(prefs_path()));
  EXPECT_EQ(outcome("complete_setup", {{"launchAtLogin", false}}), "ok");
  EXPECT_EQ(outcome("get_setup_status"), R"({"setupCompleted":true,"launchAtLogin":false})");
}

TEST_F(SetupCommandsTest, CompleteSetupRestartsTheTourAndRegistersTheChoice) {
  // Starting from a finished tour shows that completing the setup sends it back to "open_panel"
  // instead of leaving it alone.
  store_with([](AppPreferences& p) { p.onboarding_tour_step = "completed"; });
  EXPECT_EQ(outcome("complete_setup", {{"launchAtLogin", true}}), "ok");
  EXPECT_TRUE(prefs().setup_completed);
  EXPECT_EQ(prefs().onboarding_tour_step, "open_panel");
  EXPECT_TRUE(fs::exists(entry_path()));

  // Marks the tour as completed again, so that the second run really has to reset it. That run
  // also turns the login choice off and must remove the entry made by the first.
  EXPECT_EQ(outcome("skip_onboarding_tour"), "ok");
  EXPECT_EQ(outcome("complete_setup", {{"launchAtLogin", false}}), "ok");
  EXPECT_EQ(prefs().onboarding_tour_step, "open_panel");
  EXPECT_FALSE(prefs().launch_at_login);
  EXPECT_FALSE(fs::exists(entry_path()));
}

TEST_F(SetupCommandsTest, CompleteSetupSucceedsWhenTheEntryCannotBeMade) {
  // This is the obstacle that makes set_launch_at_login fail and put its flag back. Here the
  // registration is only attempted: setup succeeds and the choice stays stored.
  put(autostart_dir(), "not a folder");
  EXPECT_EQ(outcome("complete_setup", {{"launchAtLogin", true}}), "ok");
  EXPECT_TRUE(prefs().launch_at_login);
  EXPECT_TRUE(prefs().setup_completed);
}

TEST_F(SetupCommandsTest, ResetClearsSetupButKeepsLaunchAtLogin) {
  EXPECT_EQ(outcome("complete_setup", {{"launchAtLogin", false}}), "ok");
  EXPECT_EQ(outcome("reset_setup_completed"), "ok");
  // The reset is narrow. The stored false for launch at login differs from the default true, so
  // its survival shows that the record was not replaced by the defaults.
  EXPECT_FALSE(prefs().setup_completed);
  EXPECT_FALSE(prefs().launch_at_login);
  // The tour goes from "open_panel" back to "idle". It is reported as idle only because setup is
  // no longer complete; with setup done the same step would read as completed.
  EXPECT_EQ(outcome("get_onboarding_tour_step"), R"("idle")");
}

// --- the onboarding tour -------------------------------------------------------------------------

TEST_F(OnboardingTourCommandsTest, SkipMarksTheTourCompletedOnly) {
  // Runs with setup both open and done, since skipping the tour must leave that flag as it finds
  // it.
  for (bool setup : {false, true}) {
    SCOPED_TRACE(setup);
    store_with([&](AppPreferences& p) { p.setup_completed = setup; });
    EXPECT_EQ(outcome("skip_onboarding_tour"), "ok");
    EXPECT_EQ(prefs().setup_completed, setup);
    EXPECT_EQ(outcome("get_onboarding_tour_step"), R"("completed")");
  }
}

TEST_F(OnboardingTourCommandsTest, SetStepStoresTheNormalisedName) {
  // Trimming and lower-casing are the only repairs. "drive connect" with a space is not a known
  // step, and like other unknown names it is stored as "idle" without an error.
  const struct {
    std::string sent;
    std::string stored;
  } cases[] = {{"  Drive_Connect ", "drive_connect"}, {"AWAIT_FIRST_HISTORY", "await_first_history"},
               {"drive connect", "idle"},            {"", "idle"},
               {"done", "idle"},                     {"open_panel", "open_panel"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(outcome("set_onboarding_tour_step", {{"step", c.sent}}), "ok");
    // The raw file is read here, because the command that reports the step may turn a stored
    // "idle" into "completed".
    EXPECT_EQ(json::parse(slurp(prefs_path()))["onboardingTourStep"], c.stored);
    EXPECT_EQ(outcome("get_onboarding_tour_step"), json(c.stored).dump());
  }
}

TEST_F(OnboardingTourCommandsTest, GetStepReadsIdleAsCompletedOnceSetupIsDone) {
  store_with([](AppPreferences& p) { p.setup_completed = true; });
  EXPECT_EQ(outcome("set_onboarding_tour_step", {{"step", "idle"}}), "ok");
  // The translation happens on reading only: the file keeps "idle" while the reply says completed.
  EXPECT_EQ(json::parse(slurp(prefs_path()))["onboardingTourStep"], "idle");
  EXPECT_EQ(outcome("get_onboarding_tour_step"), R"("completed")");

  // Steps from the file are normalised like sent ones. The unknown "finished" first becomes idle,
  // and the setup flag then decides whether idle or completed is reported.
  const struct {
    const char* file;
    const char* step;
  } cases[] = {
      {R"({"onboardingTourStep": "COMPLETED"})", R"("completed")"},
      {R"({"onboardingTourStep": "finished", "setupCompleted": false})", R"("idle")"},
      {R"({"onboardingTourStep": "finished", "setupCompleted": true})", R"("completed")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    put(prefs_path(), c.file);
    EXPECT_EQ(outcome("get_onboarding_tour_step"), c.step);
  }
}

}  // namespace
}  // namespace kelvo
