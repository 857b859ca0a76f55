// AppState: the command context, the one in-memory state of the running program that
// every command gets.
//
// It carries what a command needs to find and guard the core's files, and the
// services it reaches the outside through; everything else lives in files under the
// data root and is loaded per operation. The lock and the worker handle are shared
// with the host bridge and the deep-link workers.
#pragma once

#include <filesystem>
#include <memory>

#include "core/io_lock.h"
#include "core/services.h"

namespace kelvo {

// The Live Guard worker; its operations come with the host bridge.
class LiveGuardWorker;

struct AppState {
  std::filesystem::path root;  // the data root; never changes after start-up
  std::shared_ptr<IoLock> io_lock = std::make_shared<IoLock>();
  std::shared_ptr<LiveGuardWorker> live_guard_worker;
  // Never null; the program installs its own at setup, tests replace members.
  std::shared_ptr<Services> services = make_default_services();
};

// The state of a program working on `data_root`: its I/O lock is shared with every
// other process on that data root (through the lock file ".locks/io.lock"). Default
// services; the caller installs its own.
std::shared_ptr<AppState> make_app_state(const std::filesystem::path& data_root);

}  // namespace kelvo
