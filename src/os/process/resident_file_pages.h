// Handing the kernel back the pages of mapped files a background process holds.
//
// The desktop program runs all day with no window shown. The code of the window's
// libraries (the web engine, the toolkit, the graphics driver) stays resident after the
// window closes, though nothing runs it until the window opens again. Reclaiming a
// page of a private file mapping never changes what the memory holds: a page touched
// again is read back from its file, and a page the process has written (its own copy)
// is never given up, as there is no file to read it back from.
//
// The code and read-only data of the loaded programs and libraries are only unmapped
// from the process: their pages stay in the kernel's page cache (as long as memory
// allows), so a window opened again later starts from memory and not from the disk,
// and the pages other processes map too leave this process's resident set as well.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace kelvo {

struct PagedOutFileMappings {
  size_t mappings = 0;  // the private file mappings the kernel was asked to reclaim
  size_t bytes = 0;     // the address space they cover (not what was resident)
  size_t code_segments = 0;  // read-only segments of loaded objects unmapped from the process
  size_t code_bytes = 0;     // the address space they cover
};

// Whether a line of /proc/<pid>/maps is a private mapping of a file whose resident
// pages may be reclaimed: a regular file (an inode, a path outside /dev), private, not a
// deleted file. Shared mappings (a database's shared memory, the display's shared images) are
// never chosen: their pages are the memory of other processes too. Pure.
bool reclaimable_file_mapping(std::string_view maps_line);

// First drops from the process's page tables (MADV_DONTNEED) the read-only segments of
// every loaded program and library that has no text relocations (the virtual DSO
// aside), while the dynamic loader's list is held so that none is unloaded meanwhile:
// their pages were never written, so the next use reads them from the page cache,
// where they stay. Then asks the kernel (MADV_PAGEOUT) to reclaim the resident pages of
// every other private file mapping of this process (fonts, data files, the writable
// segments). The kernel leaves pages that other processes map as well, and pages the
// process wrote. Errors: "unsupported" where the kernel has no such request (before
// Linux 5.4); an unreadable /proc/self/maps is its I/O error code. Any thread;
// mappings made or removed meanwhile are skipped.
Result<PagedOutFileMappings> page_out_file_mappings();

// The first step of page_out_file_mappings alone: the read-only segments of the loaded
// objects unmapped from the process (counted in code_segments and code_bytes).
PagedOutFileMappings drop_loaded_code_pages();

}  // namespace kelvo
