// Starting the program again, as the desktop shell's commands see it. The desktop
// program installs one with services->provide<ProgramRestart>() (the application
// framework's restart, posted to the main thread); without one (kelvo-invoke, tests)
// relaunch_application answers "relaunch_unavailable".
#pragma once

#include <functional>

namespace kelvo::desktop_shell {

struct ProgramRestart {
  // Asks for the restart; returns at once, the current process ends soon after.
  std::function<void()> restart;
};

}  // namespace kelvo::desktop_shell
