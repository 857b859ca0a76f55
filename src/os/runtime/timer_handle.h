// TimerHandle: control over a timer started with Runtime::schedule_after or Runtime::every.
//
// Handles are cheap to copy; all copies control the same timer. Dropping every handle does
// not stop the timer (a one-shot timer still fires, an interval timer runs until the runtime
// shuts down). A handle may outlive its runtime; it is inactive then.
#pragma once

#include <memory>

namespace kelvo {

namespace detail {
struct TimerState;
}

class TimerHandle {
 public:
  // A handle on no timer: inactive, cancel() does nothing.
  TimerHandle() = default;
  // A handle on a timer's shared state; made by the runtime.
  explicit TimerHandle(std::shared_ptr<detail::TimerState> state);

  // Stops the timer: once this returns, no run of its task starts any more. When a run is
  // in progress on another thread, waits until it has finished; called from inside the
  // timer's own task, returns at once (the current run completes normally). Safe to call
  // repeatedly, from any thread, and after the runtime has stopped.
  void cancel() const;

  // True while the timer may still run its task: it has not been cancelled, a one-shot
  // timer has not fired yet, and the runtime has not stopped it.
  bool active() const;

 private:
  std::shared_ptr<detail::TimerState> state_;
};

}  // namespace kelvo
