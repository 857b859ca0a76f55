// The memory the program keeps only while someone looks or history work runs. The
// program protects all day, mostly with no window shown: while the window is closed
// it keeps no page (shell/desktop: WindowConfig::release_page_when_hidden), no
// document parsed for browsing, and no freed memory waiting for the next long history.
#pragma once

#include "base/malloc_reuse.h"
#include "core/services.h"
#include "os/runtime/timer_handle.h"

namespace kelvo {

// How often the idle give-back looks whether history work has stopped.
inline constexpr int64_t kIdleGiveBackCheckMs = 30000;

// The main window was closed: the caches that grow with use are dropped (the long
// documents kept parsed between saves, the last history index parsed, the archive
// catalogue's snapshots, the branch heads, the WebDAV item stores, the prefetched copies' records,
// the week report),
// and the freed memory goes back to the system (base/malloc_reuse.h), now and again at
// the next idle give-back (what the page's ending frees). Any thread.
void shed_memory_for_background(Services& services);

// Every kIdleGiveBackCheckMs, gives the freed memory back once no long history work
// has run for kReuseIdleGiveBackMs, and again each kReuseIdleGiveBackMs while none runs
// (what the work of short documents freed, as a page browsing small files leaves it).
// Stops with its handle or the runtime.
TimerHandle start_idle_memory_give_back();

// After a piece of background work (Services::background_work_done: a thumbnail drawn,
// the worker going through a walk's backlog while the window is browsed or long after
// it closed): the freed memory goes back at most every kBackgroundGiveBackMs
// (base/malloc_reuse.h: give_back_after_background_work, never while long history work
// keeps memory for its next load), so that what the work writes through the heap's free
// chunks does not stay resident. True when it gave back. Any thread.
bool after_background_work(int64_t every_ms = kBackgroundGiveBackMs);

// How long after the main window closed the code only the window runs is handed back:
// a window opened again within it finds that code still resident.
inline constexpr int64_t kWindowCodeHandBackDelayMs = 60000;

// The window has stayed closed since its close: the caches of the process that grow with
// use are dropped again (what the tray's refresh and the page's last calls filled since
// the close; the next reader fills them as it needs), the freed memory goes back, and so do
// the resident pages of the mapped libraries and data files (os/process/
// resident_file_pages.h), the web engine's, the toolkit's and the graphics driver's
// code above all; what the protection still runs is read back as it runs. Any thread
// (it takes some milliseconds).
void hand_back_window_code();

}  // namespace kelvo
