// How the program's allocator keeps freed memory.
//
// A history document of tens of MiB is loaded again for most operations, and its copies
// in the storage pools with it. glibc's malloc gives large freed blocks back to the
// kernel (blocks over its mmap threshold, and a free heap top over its trim threshold);
// the next load then writes fresh pages, and the first write of each page costs far
// more than the parse of its bytes. Left alone, malloc raises those thresholds only
// up to 32 MiB blocks, which one document with its copies exceeds. What is kept is
// given back once the history work has stopped for a while, and when the window
// closes (give_back_freed_memory): a program protecting in the background keeps no
// memory for work it is not doing. From that give-back until the next long history
// work the allocator keeps little by itself: a block of kReuseWorthBytes or more is a
// mapping of its own, unmapped when freed, and a free heap top over 4 MiB shrinks at
// once (the pictures of versions drawn one after another while a folder of small files
// is browsed free tens of MiB a second; kept, they spread the heap).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo {

// Sets glibc's malloc to serve blocks up to 64 MiB from its heaps, to keep up to
// 128 MiB of free heap for reuse, and to serve every thread from its one main arena
// (an arena of a thread's own keeps what its work freed, and its free top is never
// given back).
// Call once at program start, before other threads run. False where the allocator is
// not glibc's or refused a setting.
bool keep_freed_memory_for_reuse();

// Puts the allocator's settings for a program where no long history work has run yet
// (as after a give-back): little is kept until note_reuse_work counts some. Call once
// after keep_freed_memory_for_reuse at program start.
void keep_little_until_long_work();

// The shortest document text whose work the kept memory pays for: below it a load
// writes few fresh pages (and populate_heap_for does nothing).
inline constexpr size_t kReuseWorthBytes = size_t{1} << 20;

// Notes that history work on a document of `text_bytes` (loaded or merged) runs now.
// Only a long one (kReuseWorthBytes or more) counts: the freed memory it leaves is worth
// keeping for the next such work. The work of short documents (browsing a folder of
// small files) keeps nothing back: what it freed goes at the next idle give-back.
// True when it counted; the first long work after a give-back puts the settings of
// keep_freed_memory_for_reuse back in force. One relaxed store, and the allocator's
// settings when that mode changes; any thread.
bool note_reuse_work(size_t text_bytes);

// Asks for one more give-back once kReuseIdleGiveBackMs have passed with no long
// history work: what is freed a moment later (a page's ending after its window's close)
// goes back too. One relaxed store; any thread.
void give_back_again_when_idle();

// How long no long history work should have run before the kept memory goes back, and
// how often it goes back while none runs.
inline constexpr int64_t kReuseIdleGiveBackMs = 60000;

// Whether an idle give-back is due at `now_ms`: `idle_ms` have passed since both the
// last long history work and the last give-back (all on one steady clock, in ms). So
// the memory goes back a minute after the last long work, and then once a minute while
// none runs (what short work freed in between). Pure.
bool idle_give_back_due(int64_t now_ms, int64_t last_work_ms, int64_t last_give_back_ms, int64_t idle_ms);

// Gives the free memory the allocator keeps back to the system (glibc's malloc_trim:
// the free pages inside the arena's chunks and the heap's free top; the huge pages
// populate_for_writing asked for are withdrawn first, so that the kernel does not fill
// them again) when `force`, or when idle_give_back_due, and from then on keeps little
// until the next long history work (note_reuse_work). True when it gave back. Where
// the allocator is not glibc's, nothing is done. Any thread.
bool give_back_freed_memory(bool force, int64_t idle_ms = kReuseIdleGiveBackMs);

// How often at most the work that runs while no window is shown (the thumbnails of a
// walk's backlog) gives the freed memory back.
inline constexpr int64_t kBackgroundGiveBackMs = 2000;

// Called after a piece of work that runs while no window is shown (a thumbnail drawn,
// through Services::background_work_done): unless long history work has run since the
// last give-back (what it keeps is kept for its next load), gives the freed memory back
// once `every_ms` have passed since the last give-back. Such work carves its blocks out
// of the free chunks all through the heap and writes them, so that within a minute the
// freed memory a give-back took is resident again; given back after it, it stays
// within what some seconds of it touch. True when it gave back. Any thread.
bool give_back_after_background_work(int64_t every_ms = kBackgroundGiveBackMs);

// Makes the pages of a block about to be written whole (a file's text, a large array of
// records) present in one step: memory new to the process costs a page fault at the
// first write of each 4 KiB page, which for tens of MiB costs more than the parse that
// fills them. The whole 2 MiB pages inside the block are asked as huge pages (where the
// kernel gives them on request), then every page inside it is made present and
// writable at once. The content is left as it is. Blocks under 1 MiB are left alone, and
// so is everything where the kernel refuses (nothing fails). Only for memory this
// thread owns and keeps for the block's life.
void populate_for_writing(void* data, size_t bytes);

// Makes about `bytes` of this thread's heap present before many small blocks are
// allocated there (the strings of a large document being read): a block of that size
// is taken, made present as populate_for_writing does, and freed again, so that the
// allocator carves the small blocks out of pages already there. Only while freed
// memory is kept for reuse (keep_freed_memory_for_reuse, and long history work since
// the last give-back: a block that size comes from the heap and stays there once
// freed); otherwise, and under 1 MiB, nothing is done.
void populate_heap_for(size_t bytes);

}  // namespace kelvo
