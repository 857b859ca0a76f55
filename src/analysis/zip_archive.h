// A ZIP archive held in memory, read-only: its entry names and the text of an entry.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::analysis {

// Most bytes of one entry read as text (4 MiB).
inline constexpr size_t kMaxZipTextEntryBytes = 4 * 1024 * 1024;

class ZipArchive {
 public:
  // The archive in `data`, which must outlive it; none when `data` is not a
  // readable ZIP archive.
  static std::optional<ZipArchive> open(std::string_view data);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // The names of the entries as stored (raw bytes), in archive order.
  std::vector<std::string> entry_names() const;

  // The decompressed content of the entry named exactly `name`; none when there is no
  // such entry or it holds more than `max_bytes`. At most `max_bytes` + 1 bytes are
  // decompressed, whatever the entry declares. A read error ends the reading; what was
  // read until then is used.
  std::optional<std::string> read_entry(std::string_view name, size_t max_bytes) const;

  // read_entry's content as text: none as well when it is not valid UTF-8.
  std::optional<std::string> read_text_entry(std::string_view name, size_t max_bytes = kMaxZipTextEntryBytes) const;

 private:
  struct Handle;
  explicit ZipArchive(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace kelvo::analysis
