// Running one piece of blocking work on the services' pool and waiting for it, for an
// asynchronous command whose work reads or writes for long (so the runtime's task
// threads stay free).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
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

// The number a blocking job is known by in its failure texts (1, 2, ... in this process).
inline uint64_t next_blocking_task_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// Runs `work` on `services.spawn_blocking` and waits for it at most `bound` from now.
// When the work is done by then (looked at before the deadline, so a job that ends
// at the deadline wins), its answer; when the deadline passes first, failure(
// `timeout_code`) and the work goes on to its end unobserved (it must own what it
// uses). A job that throws answers `join_prefix` + "task N panicked with message
// \"<what>\"" (or "task N panicked"); one the pool drops unrun `join_prefix` + "task N
// was cancelled".
template <class T>
Result<T> run_blocking_job_within(const Services& services, std::function<Result<T>()> work,
                                  std::chrono::steady_clock::duration bound, std::string timeout_code,
                                  std::string join_prefix) {
  const uint64_t id = next_blocking_task_id();
  const std::string task = "task " + std::to_string(id);
  auto answer = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> done = answer->get_future();
  services.spawn_blocking([answer = std::move(answer), work = std::move(work), join_prefix, task] {
    try {
      answer->set_value(work());
    } catch (const std::exception& e) {
      answer->set_value(failure(join_prefix + task + " panicked with message " + nlohmann::json(std::string(e.what())).dump(
                                    -1, ' ', false, nlohmann::json::error_handler_t::replace)));
    } catch (...) {
      answer->set_value(failure(join_prefix + task + " panicked"));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (done.wait_until(deadline) != std::future_status::ready) return failure(std::move(timeout_code));
  try {
    return done.get();
  } catch (const std::future_error&) {
    return failure(join_prefix + task + " was cancelled");
  }
}

}  // namespace kelvo
