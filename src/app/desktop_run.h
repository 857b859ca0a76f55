// The desktop program: assembling the DesktopApp and running it.
#pragma once

namespace kelvo {

// Builds the desktop application (single instance, the main window, setup, window
// and command handling) and runs it until it exits; returns the process exit code.
// On failures before the loop runs: 101 when the static configuration cannot be
// created, 1 when the application cannot be built. Main thread; once per process.
int run(int argc, char** argv);

}  // namespace kelvo
