/*
 * Gives back memory held through file mappings, in two passes. page_out_file_mappings opens
 * /proc/self/maps, then has drop_loaded_code_pages walk the loaded objects and drop their
 * read-only segments with MADV_DONTNEED. After that it reads the maps line by line and passes the
 * mappings that reclaimable_file_mapping accepts to MADV_PAGEOUT. Both passes count into one
 * PagedOutFileMappings, and a range the kernel refuses is skipped rather than ending the walk.
 */
#include "os/process/resident_file_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

#include "base/io_error.h"

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace kelvo {

namespace {

// The fields of one maps line: "start-end perms offset dev inode path".
struct MapsLine {
  uintptr_t start = 0, end = 0;
  std::string_view perms, inode, path;
};

std::string_view next_field(std::string_view& rest) {
  size_t skip = rest.find_first_not_of(' ');
  rest = skip == std::string_view::npos ? std::string_view() : rest.substr(skip);
  size_t end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return field;
}

// The views in `out` point into `line`, whose text must outlive them. The path is the whole
// remainder, so spaces inside it survive.
bool parse_maps_line(std::string_view line, MapsLine& out) {
  std::string_view rest = line;
  std::string_view range = next_field(rest);
  out.perms = next_field(rest);
  (void)next_field(rest);  // offset
  (void)next_field(rest);  // device
  out.inode = next_field(rest);
  size_t path_start = rest.find_first_not_of(' ');
  out.path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || out.perms.size() != 4 || out.inode.empty()) return false;
  // Each number must fill its side of the dash: 1000-3000 reads as 0x1000 and 0x3000, while
  // 10x0-3000 is turned down.
  auto first = std::from_chars(range.data(), range.data() + dash, out.start, 16);
  auto last = std::from_chars(range.data() + dash + 1, range.data() + range.size(), out.end, 16);
  return first.ec == std::errc() && last.ec == std::errc() && first.ptr == range.data() + dash &&
         last.ptr == range.data() + range.size() && out.start < out.end;
}

// Whether the loaded object asks for its code to be written at load time (text
// relocations): its read-only segments may then hold pages of its own.
bool has_text_relocations(const dl_phdr_info& info) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + segment.p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

// What drop_object_code gets through its void pointer: the vDSO address and page size it reads,
// and the counts it adds to.
struct CodeDrop {
  uintptr_t vdso = 0;
  uintptr_t page = 4096;
  PagedOutFileMappings dropped;
};

// For each loaded object (called by dl_iterate_phdr, which holds the loader's list: an
// object is neither unmapped nor replaced while its call runs): unmaps the whole pages
// of its read-only segments from the process.
int drop_object_code(dl_phdr_info* info, size_t, void* data) {
  auto& drop = *static_cast<CodeDrop*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    // The vDSO comes from the kernel with no file behind it, so the object whose segment holds its
    // address is passed over. Returning 0 lets dl_iterate_phdr go on to the next object.
    if (segment.p_type == PT_LOAD && drop.vdso >= start && drop.vdso < start + segment.p_memsz) return 0;
  }
  // MADV_DONTNEED throws away private copies, so code patched at load time would come back from
  // the file without its relocations.
  if (has_text_relocations(*info)) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    // Only the pages wholly inside the segment's file bytes.
    const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    // Rounds the start up and the end down: with 4096-byte pages, a segment at 0x1100 with 0x3000
    // file bytes gives 0x2000 to 0x4000, so 0x2000 bytes are dropped.
    const uintptr_t first = (begin + drop.page - 1) & ~(drop.page - 1);
    const uintptr_t last = (begin + std::min(segment.p_filesz, segment.p_memsz)) & ~(drop.page - 1);
    if (first >= last) continue;
    if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) continue;
    ++drop.dropped.code_segments;
    drop.dropped.code_bytes += last - first;
  }
  return 0;
}

}  // namespace

PagedOutFileMappings drop_loaded_code_pages() {
  CodeDrop drop;
  drop.vdso = static_cast<uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) drop.page = static_cast<uintptr_t>(page);
  ::dl_iterate_phdr(drop_object_code, &drop);
  return drop.dropped;
}

bool reclaimable_file_mapping(std::string_view maps_line) {
  MapsLine line;
  if (!parse_maps_line(maps_line, line)) return false;
  // Parsing has made sure that perms has four characters, so index 3 exists. Inode 0 marks memory
  // with no file.
  if (line.perms[3] != 'p' || line.inode == "0") return false;
  if (line.path.empty() || line.path.front() != '/' || line.path.starts_with("/dev/")) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  return !(line.path.size() >= kDeleted.size() && line.path.substr(line.path.size() - kDeleted.size()) == kDeleted);
}

Result<PagedOutFileMappings> page_out_file_mappings() {
  std::ifstream maps("/proc/self/maps");
  if (!maps) return failure(io_error_code(IoError::from_errno(errno)));
  PagedOutFileMappings paged = drop_loaded_code_pages();
  size_t refused = 0;
  std::string text;
  while (std::getline(maps, text)) {
    MapsLine line;
    if (!reclaimable_file_mapping(text) || !parse_maps_line(text, line)) continue;
    if (::madvise(reinterpret_cast<void*>(line.start), line.end - line.start, MADV_PAGEOUT) != 0) {
      // A kernel without MADV_PAGEOUT answers EINVAL, but so does a locked range, so the verdict
      // waits until the end.
      if (errno == EINVAL) ++refused;
      continue;  // unmapped meanwhile, or locked
    }
    ++paged.mappings;
    paged.bytes += line.end - line.start;
  }
  // One accepted mapping is proof that the kernel knows the request.
  if (paged.mappings == 0 && refused > 0) return failure("unsupported");
  return paged;
}

}  // namespace kelvo
