// Whole-file reads into memory that nothing sets before the read fills it, for the
// large documents read often: a std::string is zeroed first, a second write of every
// page of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/atomic_file.h"
#include "base/io_error.h"

namespace kelvo {

// A file's bytes read whole into memory that nothing sets before the read fills it
// (a std::string would be zeroed first, a second write of every page of a large file).
class ReadBytes {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  // Room for `n` more bytes after the present ones, their content unset; the size
  // grows by what take(n) then says was written there.
  char* room_for(size_t n);
  void take(size_t n) { size_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// read_file_capped_at's content, judged and read the same way (the same errors, a
// file that grew or was cut short since it was examined read as it is at the end),
// into ReadBytes.
IoResult<ReadBytes> read_file_capped_unzeroed_at(const std::filesystem::path& path, uint64_t cap = kReadFileCap);

}  // namespace kelvo
