// kelvon hands a launch without options to the running copy itself, before it becomes
// the program: a copy of kelvon in a folder of its own, with no kelvo-core beside it,
// can only have answered a launch it handed over; anything it did not hand over ends in
// "cannot start" (the core it would become is missing). Where it is to become the core,
// a stand-in core beside it tells what it was started with and whether the lock was
// free for it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/desktop/single_instance.h"
#include "support/process_run.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class KelvonHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = tmp_.path() / "run";
    fs::create_directories(runtime_);
    env_.set("XDG_RUNTIME_DIR", runtime_.string());
    fs::create_directories(tmp_.path() / "alone");
    kelvon_ = tmp_.path() / "alone" / "kelvon";
    fs::copy_file(KELVON_PATH, kelvon_);
  }

  testing::ProcessRun launch(std::vector<std::string> args) {
    args.insert(args.begin(), kelvon_.string());
    return testing::run_process(args, {"XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + tmp_.path().string()},
                                tmp_.path());
  }

  // A running copy in this process: records each launch it is handed, and takes it
  // unless it is `ending`.
  std::unique_ptr<desktop::SingleInstance> running_copy(bool ending = false) {
    auto guard = std::make_unique<desktop::SingleInstance>([this, ending](std::vector<std::string> args, std::string) {
      std::lock_guard lock(mutex_);
      launches_.push_back(std::move(args));
      changed_.notify_all();
      return !ending;
    });
    auto role = guard->acquire({"kelvon"});
    EXPECT_TRUE(role.ok() && *role == desktop::InstanceRole::primary);
    return guard;
  }
  std::vector<std::vector<std::string>> launches() {
    std::lock_guard lock(mutex_);
    return launches_;
  }
  bool wait_for_launches(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return launches_.size() >= n; });
  }

  // A stand-in core beside this kelvon: it notes its arguments and whether it could take
  // the lock itself, as the program it stands for must (take_noted()).
  void add_stand_in_core() {
    const fs::path core = kelvon_.parent_path() / "kelvo-core";
    {
      std::ofstream script(core);
      script << "#!/bin/sh\n"
                "printf '%s\\n' \"$*\" >> '" << noted_.string() << "'\n"
                "if flock -n \"$XDG_RUNTIME_DIR/kelvo/kelvon.lock\" true; then echo took; else echo busy; fi >> '"
             << noted_.string() << "'\n";
    }
    fs::permissions(core, fs::perms::owner_all);
  }
  std::string take_noted() {
    std::ifstream in(noted_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(noted_);
    return text;
  }

  kelvo::testing::TempFolder tmp_;
  fs::path runtime_, kelvon_;
  fs::path noted_ = tmp_.path() / "core-ran";
  kelvo::testing::ScopedEnvironment env_;  // XDG_RUNTIME_DIR on runtime_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> launches_;
};

TEST_F(KelvonHandover, ALaunchWhileTheProgramRunsIsHandedOverByKelvonItself) {
  auto guard = running_copy();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"kelvo://open?path=%2Ftmp%2Fa.psd"}}) {
    const testing::ProcessRun run = launch(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  const auto got = launches();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::vector<std::string>{kelvon_.string()});
  EXPECT_EQ(got[1], (std::vector<std::string>{kelvon_.string(), "kelvo://open?path=%2Ftmp%2Fa.psd"}));
}

TEST_F(KelvonHandover, WithNoRunningCopyOrWithAnOptionKelvonBecomesTheCoreAndHandsNothingOver) {
  add_stand_in_core();
  {
    // No running copy: kelvon goes on to the core, which can take the lock.
    const testing::ProcessRun run = launch({});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(take_noted(), "\ntook\n");
  }
  // An option (a maintenance flag, or one the core refuses) is the core's to answer,
  // even while a copy runs.
  auto guard = running_copy();
  for (const char* option : {"--print-paths", "--no-such-option"}) {
    const testing::ProcessRun run = launch({option});
    EXPECT_EQ(run.exit_code, 0) << option << ": " << run.err;
    EXPECT_EQ(take_noted(), std::string(option) + "\nbusy\n");
  }
  EXPECT_TRUE(launches().empty());
}

// A running copy that is ending (its loop over, its workers stopping) takes no launch:
// kelvon tries again, and once that copy has let the lock go it becomes the program.
TEST_F(KelvonHandover, ALaunchTheEndingCopyDoesNotTakeBecomesTheProgramOnceThatCopyHasGone) {
  add_stand_in_core();
  auto guard = running_copy(/*ending=*/true);
  testing::ProcessRun run;
  std::thread launching([&] { run = launch({}); });
  EXPECT_TRUE(wait_for_launches(2)) << "kelvon did not try again";
  guard->release();
  launching.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(take_noted(), "\ntook\n");
}

}  // namespace
}  // namespace kelvo
