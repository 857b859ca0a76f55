// Runs a function in a child process that can change one folder and nothing else, and
// tells which changes elsewhere the child tried: the child sees the machine through a
// read-only view (read_only_view.h), so such a change cannot happen, and its tracer
// (write_tracer.h) records each one the view refused. Only the child's own calls are
// seen: what other programs on the machine do meanwhile changes nothing here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/write_tracer.h"

namespace kelvo::testing {

struct Confinement {
  std::filesystem::path writable;  // the one folder the child may change (absolute)
  std::filesystem::path scratch;   // a folder inside `writable` that this run makes and removes
  const char* label = nullptr;     // text the child keeps current, read for each refused write
  size_t label_size = 0;
};

struct ConfinedRun {
  std::string unconfined_why;           // empty: the child ran confined and traced
  std::vector<RefusedWrite> refused;    // the changes outside `writable` the child tried
  std::string report;                   // what the function returned
  int wait_status = 0;                  // the child's, as waitpid gives it

  bool confined() const { return unconfined_why.empty(); }
  // Empty when the child returned from the function, else how it ended
  // ("exited with 1", "killed by signal 11 (Segmentation fault)").
  std::string abnormal_end() const;
};

// Forks a child that runs `body` and ends, and waits for it. Where the view or the
// tracing cannot be had (not root, namespaces or ptrace refused) the child runs
// `body` as an ordinary child would, and unconfined_why says why. Call it with no
// other threads of this process busy with locks the child would need.
ConfinedRun run_confined(const Confinement& confinement, const std::function<std::string()>& body);

}  // namespace kelvo::testing
