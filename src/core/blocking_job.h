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
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "core/services.h"

namespace kelvo {

// How a blocking job that did not give its answer is told: it threw (`what` its
// message when it had one), or the pool dropped it unrun (`cancelled`); `task` is the
// job's number (next_blocking_task_id).
struct BlockingJobFault {
  uint64_t task = 0;
  bool cancelled = false;
  std::optional<std::string> what;
};
using BlockingJobFaultText = std::function<std::string(const BlockingJobFault&)>;

// The number a blocking job is known by in its failure texts (1, 2, ... in this process).
inline uint64_t next_blocking_task_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// The one way a command waits for blocking work: `work` runs on
// `services.spawn_blocking`; without a `bound` the caller waits for its end, with one
// at most until now + bound. The work's answer when it is done by then (looked at
// before the deadline, so a job done at the deadline wins); failure(`timeout_code`)
// when the deadline passes first, the work then going on to its end unobserved (it
// must own what it uses: its effects stay, its answer is dropped); failure(
// `fault_text(...)`) when it threw or was dropped unrun. Never waits for ever on a
// dropped job.
template <class T>
Result<T> await_blocking_job(const Services& services, std::function<Result<T>()> work,
                             std::optional<std::chrono::steady_clock::duration> bound, std::string timeout_code,
                             BlockingJobFaultText fault_text) {
  const uint64_t id = next_blocking_task_id();
  auto answer = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> done = answer->get_future();
  // Only the job holds the promise, so a job dropped unrun breaks it.
  services.spawn_blocking([answer = std::move(answer), work = std::move(work), fault_text, id] {
    try {
      answer->set_value(work());
    } catch (const std::exception& e) {
      answer->set_value(failure(fault_text({id, false, std::string(e.what())})));
    } catch (...) {
      answer->set_value(failure(fault_text({id, false, std::nullopt})));
    }
  });
  if (bound) {
    const auto deadline = std::chrono::steady_clock::now() + *bound;
    if (done.wait_until(deadline) != std::future_status::ready) return failure(std::move(timeout_code));
  }
  try {
    return done.get();
  } catch (const std::future_error&) {
    return failure(fault_text({id, true, std::nullopt}));
  }
}

// A fault told by one fixed code ("join_error").
inline BlockingJobFaultText fixed_fault_text(std::string code) {
  return [code = std::move(code)](const BlockingJobFault&) { return code; };
}

// Runs `work` on `services.spawn_blocking` and returns its answer. When the work
// throws, or the pool drops it without running it (the program shutting down), the
// answer is failure(`failed_code`) instead: the caller never waits for ever.
template <class T>
Result<T> run_blocking_job(const Services& services, std::function<Result<T>()> work,
                           std::string failed_code = "join_error") {
  return await_blocking_job<T>(services, std::move(work), std::nullopt, {}, fixed_fault_text(std::move(failed_code)));
}

// Runs `work` as await_blocking_job does within `bound`. A job that throws answers
// `join_prefix` + "task N panicked with message \"<what>\"" (or "task N panicked"); one
// the pool drops unrun `join_prefix` + "task N was cancelled".
template <class T>
Result<T> run_blocking_job_within(const Services& services, std::function<Result<T>()> work,
                                  std::chrono::steady_clock::duration bound, std::string timeout_code,
                                  std::string join_prefix) {
  auto describe = [join_prefix = std::move(join_prefix)](const BlockingJobFault& fault) {
    const std::string task = join_prefix + "task " + std::to_string(fault.task);
    if (fault.cancelled) return task + " was cancelled";
    if (!fault.what) return task + " panicked";
    return task + " panicked with message " +
           nlohmann::json(*fault.what).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return await_blocking_job<T>(services, std::move(work), bound, std::move(timeout_code), std::move(describe));
}

}  // namespace kelvo
