// AppState: the one in-memory state of the running program that every command gets.
//
// It carries what a command needs to find and guard the core's files; everything
// else lives in files under the data root and is loaded per operation. The lock and
// the worker handle are shared with the host bridge and the deep-link workers.
#pragma once

#include <filesystem>
#include <memory>

#include "foundation/io_lock.h"

namespace kelvo {

// The Live Guard worker; its operations come with the host bridge.
class LiveGuardWorker;

struct AppState {
  std::filesystem::path root;  // the data root; never changes after start-up
  std::shared_ptr<IoLock> io_lock = std::make_shared<IoLock>();
  std::shared_ptr<LiveGuardWorker> live_guard_worker;
};

}  // namespace kelvo
