// One running copy of the desktop program per user.
//
// The first copy takes an exclusive lock on `kelvon.lock` in the private temporary
// folder (private_temp_dir.h) and listens on the socket `kelvon.sock` beside it. A
// later launch finds the lock taken, sends its command line and working folder to the
// running copy as one JSON message and ends (os/process/launch_handover.h: the message
// and that side, which kelvon runs itself for a launch without options). The lock
// belongs to the open file, so a copy that dies releases it at once; the socket file it
// leaves behind is replaced by the next copy that gets the lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/process/launch_handover.h"

namespace kelvo::desktop {

enum class InstanceRole {
  primary,      // this process is the running copy
  handed_over,  // the running copy took our arguments; this process should exit with 0
};

class SingleInstance {
 public:
  // Receives each later launch's command line (program path first) and working folder
  // (empty when that launch could not tell it), and says whether it took it: true when
  // the launch will be served (its window shown), false when it cannot be any more (the
  // program is ending). Only a launch taken is answered; one not taken is left without an
  // answer, and tries again until this copy has let the lock go, then becomes the
  // program. Runs on the guard's listener thread, one launch at a time; it should only
  // hand the work elsewhere (to the main thread), and must not call release(). Without a
  // handler every launch is answered.
  using LaunchHandler = std::function<bool(std::vector<std::string> args, std::string cwd)>;

  explicit SingleInstance(LaunchHandler on_launch);
  // Releases the guard (see release()).
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the running copy, or hands `args` (this launch's command line, program path
  // first) and the working folder to the copy that already runs. While the lock holder
  // is still starting (no socket yet) or just ending (nobody listening, or the launch
  // not taken), tries again for up to 5 s.
  // Arguments that are not valid UTF-8 travel with U+FFFD in place of bad bytes.
  // Errors: the folder's I/O error codes; "invalid_input" for more than
  // kInstanceMessageMaxArgs arguments or a message over kInstanceMessageMaxBytes;
  // "connection_failed" when the running copy cannot be reached or refuses the message;
  // "timeout" when it does not answer within 5 s. Calling it again as the running copy
  // answers primary.
  Result<InstanceRole> acquire(const std::vector<std::string>& args);

  // As the running copy: stops the listener thread, closes and removes the socket, and
  // then gives up the lock, so a new copy (a restart) can start. Nothing otherwise.
  void release();

  bool is_primary() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelvo::desktop
