// Developer switch KELVO_OPENING_TRACE=1: the steps of opening a window, from the launch
// the core takes to the page's own marks, each one line on standard error
//   [opening] <milliseconds since the epoch> <process> <step>
// so that the lines of the core, its window process and the page (read from the page's
// performance timeline, opening_trace_page_script()) sort into one account. Off by
// default; a test or a bench sets it in the environment of the core, which hands it to
// the window process.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::desktop {

// Whether KELVO_OPENING_TRACE is set to anything but "" or "0" (read once).
bool opening_trace_on();

// The process named in this process's lines ("core" unless set; the window process sets
// "window"). Before any line is written.
void opening_trace_name_process(std::string_view name);

// Writes `step` with the wall clock's time now, when opening_trace_on().
void opening_trace(std::string_view step);

// Writes `step` at `epoch_ms` (milliseconds since the epoch) rather than now.
void opening_trace_at(double epoch_ms, std::string_view step);
// The same for a line of another process (the page: "page").
void opening_trace_at(double epoch_ms, std::string_view process, std::string_view step);

// The mark the page sets once its view is painted: the last of the opening's marks.
inline constexpr std::string_view kOpeningLastMark = "history:view-painted";

// The script a window process runs in its page to read the page's marks: a JSON text
// {"origin": timeOrigin, "done": bool, "entries": [[type, name, time], …]} of the
// navigation's steps, the paints and the page's own opening marks and measures (those
// named "app:…" or "history:…", as ui/core.js markOpening sets them; no other). "done"
// once the page set kOpeningLastMark.
const std::string& opening_trace_page_script();

}  // namespace kelvo::desktop
