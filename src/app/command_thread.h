// CommandThread: one dedicated thread that runs jobs one at a time, in the order
// they were posted. The program runs its synchronous commands here so that the main
// thread (the window toolkit's loop) never waits for one.
#pragma once

#include <functional>
#include <memory>

namespace kelvo {

class CommandThread {
 public:
  // Starts the thread.
  CommandThread();
  // Lets the job in progress finish, drops the jobs not yet started, joins the thread.
  // Must not run on the command thread itself.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues `job`; never blocks the caller. Any thread. An exception escaping a job is
  // reported on standard error ("[commands] command thread job failed: ...") and the
  // thread carries on. Jobs posted after destruction has begun are dropped.
  void post(std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo
