// Running one of our programs from a test: an argv (no shell), exactly the given
// environment, standard output and error captured whole.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace kelvo::testing {

struct ProcessRun {
  int exit_code = -1;  // -1: could not start, or did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) with the environment `env` (NAME=value)
// and waits for it. Its output goes through two files in `scratch`, which must exist.
inline ProcessRun run_process(std::vector<std::string> argv, std::vector<std::string> env,
                              const std::filesystem::path& scratch) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto out_path = scratch / "process-out.txt";
  const auto err_path = scratch / "process-err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ProcessRun run;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

}  // namespace kelvo::testing
