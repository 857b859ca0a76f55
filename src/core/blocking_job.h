// Running one piece of blocking work on the services' pool and waiting for it, for an
// asynchronous command whose work reads or writes for long (so the runtime's task
// threads stay free).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "core/services.h"

namespace kelvo {

// Runs `work` on `services.spawn_blocking` and returns its answer. When the work
// throws, or the pool drops it without running it (the program shutting down), the
// answer is failure(`failed_code`) instead: the caller never waits for ever.
template <class T>
Result<T> run_blocking_job(const Services& services, std::function<Result<T>()> work,
                           std::string failed_code = "join_error") {
  auto answer = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> done = answer->get_future();
  // Only the job holds the promise, so a job dropped unrun breaks it.
  services.spawn_blocking([answer = std::move(answer), work = std::move(work), failed_code] {
    try {
      answer->set_value(work());
    } catch (...) {
      answer->set_value(failure(failed_code));
    }
  });
  try {
    return done.get();
  } catch (const std::future_error&) {
    return failure(std::move(failed_code));
  }
}

}  // namespace kelvo
