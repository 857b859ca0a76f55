// Where the content of a version being stored comes from: bytes in memory or an open
// file, read by offset. The chunkers stream through it with a bounded window, and the
// delta writer reads back only the pieces it has to store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/io_error.h"

namespace kelvo::history {

class ContentSource {
 public:
  virtual ~ContentSource() = default;

  // Copies up to `max` bytes from `offset` into `out` and returns how many: possibly
  // fewer than asked (a short read), 0 only at the end of the content.
  virtual IoResult<size_t> read_at(uint64_t offset, char* out, size_t max) = 0;

  // The whole content when it lies in memory, so readers can use it without copying.
  virtual std::optional<std::string_view> contiguous() const { return std::nullopt; }
};

// Reads `want` bytes from `offset` into `out`, across short reads; fewer only at the
// end of the content. Interrupted reads are retried by the source.
IoResult<size_t> read_fully(ContentSource& source, uint64_t offset, char* out, size_t want);

class MemoryContentSource final : public ContentSource {
 public:
  explicit MemoryContentSource(std::string_view bytes) : bytes_(bytes) {}
  IoResult<size_t> read_at(uint64_t offset, char* out, size_t max) override;
  std::optional<std::string_view> contiguous() const override { return bytes_; }

 private:
  std::string_view bytes_;
};

// What tells one state of an open file from another: its device and inode, its size
// and its modification and change times in nanoseconds. A file replaced or written to
// between two stamps (outside one timestamp tick) gives a different stamp, also when
// its modification time was set back (the change time cannot be).
struct FileContentStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileContentStamp&) const = default;
};

// A regular file opened read-only, non-blocking and without following a final link
// (anything else fails with "not_a_regular_file"); closed when the source ends.
class FileContentSource final : public ContentSource {
 public:
  static IoResult<FileContentSource> open(const std::filesystem::path& path);
  // A source over the file a caller holds open as `fd` (the source reads a duplicate of
  // the descriptor by offset, so `fd` stays the caller's, open or closed as it likes):
  // the file the caller judged, whatever its path names meanwhile. The same errors as
  // open for what is not a regular file.
  static IoResult<FileContentSource> of_open_file(int fd);
  FileContentSource(FileContentSource&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileContentSource& operator=(FileContentSource&&) = delete;
  ~FileContentSource() override;
  IoResult<size_t> read_at(uint64_t offset, char* out, size_t max) override;
  // The open file's stamp now (fstat); its error when the file cannot be looked at.
  IoResult<FileContentStamp> stamp() const;

 private:
  explicit FileContentSource(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelvo::history
