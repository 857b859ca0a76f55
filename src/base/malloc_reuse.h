// How the program's allocator keeps freed memory.
//
// A history document of tens of MiB is loaded again for most operations, and its copies
// in the storage pools with it. glibc's malloc gives large freed blocks back to the
// kernel (blocks over its mmap threshold, and a free heap top over its trim threshold);
// the next load then writes fresh pages, and the first write of each page costs far
// more than the parse of its bytes. Left alone, malloc raises those thresholds only
// up to 32 MiB blocks, which one document with its copies exceeds.
#pragma once

namespace kelvo {

// Sets glibc's malloc to serve blocks up to 64 MiB from its heaps and to keep up to
// 128 MiB of free heap for reuse. Call once at program start, before other threads
// run. False where the allocator is not glibc's or refused a setting.
bool keep_freed_memory_for_reuse();

}  // namespace kelvo
