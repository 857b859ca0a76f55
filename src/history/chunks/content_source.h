// Where the content of a version being stored comes from: bytes in memory or an open
// file, read by offset. The chunkers stream through it with a bounded window, and the
// delta writer reads back only the pieces it has to store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/sha256.h"
#include "history/chunks/chunk_workers.h"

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

// A source that computes the SHA-256 of the content from the reads made through it, so
// a store that streams the content once also names it without a second read: the bytes
// of every read that reaches past where the hashed part ends, without a gap, are hashed
// (the part not hashed yet), any other read is passed through. The hash is therefore of the
// very bytes the reader was handed, in order; `finish` reads and hashes what no read
// covered.
class HashingContentSource final : public ContentSource {
 public:
  explicit HashingContentSource(ContentSource& inner) : inner_(inner) {}
  ~HashingContentSource() override;
  HashingContentSource(const HashingContentSource&) = delete;
  HashingContentSource& operator=(const HashingContentSource&) = delete;

  // The bytes read are hashed from a copy on a thread of their own, in order.
  IoResult<size_t> read_at(uint64_t offset, char* out, size_t max) override;
  std::optional<std::string_view> contiguous() const override { return inner_.contiguous(); }

  // As read_at, but the bytes are hashed on a thread of their own while the caller uses
  // them (a store writing them out): `out` must stay unchanged until the next call on
  // this source returns, so a caller alternates two buffers (the next read lands in the
  // other buffer while the previous one is hashed).
  IoResult<size_t> read_at_hashing_behind(uint64_t offset, char* out, size_t max);

  // The SHA-256 of the whole content as 64 lower-case hex characters: the hashed reads,
  // then the rest read here; the read error when the rest cannot be read.
  IoResult<std::string> finish();

  // How many bytes from the start have been hashed so far.
  uint64_t hashed_bytes() const { return hashed_; }

 private:
  void wait_behind();
  bool continues_hashed(uint64_t offset, size_t n) const;

  ContentSource& inner_;
  Sha256 hasher_;
  uint64_t hashed_ = 0;
  std::string copy_;  // the bytes of the last read_at, while they are hashed
  detail::ChunkWorkers behind_{1};  // one thread, the hashes in order; none: here
};

}  // namespace kelvo::history
