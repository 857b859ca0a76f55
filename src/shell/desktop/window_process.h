// Starting a window process: the program kelvo-window, installed beside kelvon, started
// with the internal flag --window-process=<fd> (window_protocol.h), its end of a fresh socket pair inherited
// as that descriptor and every other descriptor of ours closed in it (all are
// close-on-exec). The child is reaped from the main loop when it ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kelvo::desktop {

// The window process's program: kelvo-window, found beside the running program.
inline constexpr std::string_view kWindowProgramName = "kelvo-window";

// The path of kelvo-window in the folder of the running program (/proc/self/exe).
std::string window_program_beside_this_one();

// Starts `program` (empty: window_program_beside_this_one()) as a window process,
// `argv0` its first argument. Returns this process's end of the pair (close-on-exec).
// Main thread (the child is reaped from the default main context). Errors:
// "socket_failed", "spawn_failed".
Result<int> spawn_window_process(const std::string& argv0, const std::string& program = {});

// Names the calling thread (the process, when called from main) after the last part of
// `argv0` (at most 15 bytes; nothing for an empty one): a program started as
// /proc/self/exe (a window process, a restart) shows in process lists as "kelvon",
// not "exe".
void name_process_after(std::string_view argv0);

// Makes this process's GTK open the display without GL (GDK_GL=disable): GDK then
// looks for no GLX visual, and no graphics driver is loaded here. The environment's own
// GDK_GL (or its absence) is kept for every process started from here (window
// processes, a restart, the programs the opener starts). For the core, whose windows
// all live in window processes; call it first in main(), before any thread runs.
void open_display_without_gl();

// This process's environment as it was given (GDK_GL as before
// open_display_without_gl(), a window process's drawing switches as the user gave
// them: environment_for_started_programs), "NAME=value" each: what the processes it starts get,
// as posix_spawn takes it (envp(), ended by a null). Not copied: envp() points into it.
class EnvironmentAsGiven {
 public:
  EnvironmentAsGiven();
  // What a window process is started with: window_process_environment() of the given one.
  static EnvironmentAsGiven for_window_process();
  EnvironmentAsGiven(const EnvironmentAsGiven&) = delete;
  EnvironmentAsGiven& operator=(const EnvironmentAsGiven&) = delete;

  char* const* envp() const { return pointers_.data(); }

 private:
  explicit EnvironmentAsGiven(std::vector<std::string> entries);

  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// How the pages of windows are drawn, from the developer switch
// KELVO_WEBVIEW_ACCELERATION (`value`; null or anything else: never): without GL unless
// it says "always" or "on-demand".
enum class WebviewAcceleration { never, on_demand, always };
WebviewAcceleration webview_acceleration(const char* value);

// The environment a window process is started with, from `given` ("NAME=value" each):
// where its pages are drawn without GL (webview_acceleration of the KELVO_WEBVIEW_ACCELERATION
// in `given` is never), GDK_GL=disable in place of any GDK_GL given, so that GTK opens the
// display there without probing the graphics driver for GL visuals it would never use
// (a start of the driver saved at every opening of a window), and
// WEBKIT_DISABLE_DMABUF_RENDERER=1 in place of any given, so that the web context does
// not open an EGL display for a renderer the pages never use (the driver and its
// compiler loaded and started: some 70 ms of every opening); otherwise `given` as it is.
// The user's own values of both (or their absence) go with it in private variables
// (KELVO_GIVEN_GDK_GL, KELVO_GIVEN_WEBKIT_DISABLE_DMABUF_RENDERER: "=value", or empty
// for none), so that every program the window process opens gets what the user gave
// (environment_for_started_programs). Only the window process and the web engine's
// processes started from it draw with these switches.
std::vector<std::string> window_process_environment(std::vector<std::string> given);

// The environment a program started from a process whose environment is `own` gets:
// `own` with the drawing switches a window process was given back to what the user
// gave (set to the given value, or unset when none was given) and the private
// variables that carried them left out; `own` as it is in any other process.
std::vector<std::string> environment_for_started_programs(std::vector<std::string> own);

// The variables a launch context must set (a value) or unset (none) for the program it
// starts to get the drawing switches as given (EnvironmentAsGiven), the private
// variables among them (unset).
std::vector<std::pair<std::string, std::optional<std::string>>> drawing_settings_as_given();

// The descriptor a --window-process=<fd> argument names, or -1 when `arg` is not one.
int window_process_fd(std::string_view arg);

}  // namespace kelvo::desktop
