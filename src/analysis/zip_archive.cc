/*
 * Reads ZIP archives from bytes in memory through libzip. The open method wraps the library's
 * archive in a Handle that the ZipArchive owns, and the reading methods work on that handle;
 * read_text_entry adds a UTF-8 check to read_entry. The bytes are used in place, not copied, so
 * they must stay valid as long as the object.
 */
#include "analysis/zip_archive.h"

#include <zip.h>

#include <algorithm>

#include "base/utf8.h"

namespace kelvo::analysis {

struct ZipArchive::Handle {
  zip_t* archive = nullptr;
  ~Handle() {
    // zip_discard closes without writing anything back and also releases the source the archive
    // took over.
    if (archive) zip_discard(archive);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here, where Handle is a complete type that unique_ptr can delete. A moved-from archive
// holds a null handle, so it may only be assigned to or destroyed.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::optional<ZipArchive> ZipArchive::open(std::string_view data) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    // A failed zip_open_from_source leaves the source with the caller, so it is freed here.
    zip_source_free(source);
    return std::nullopt;
  }
  auto handle = std::make_unique<Handle>();
  handle->archive = archive;  // owns the source from here on
  return ZipArchive(std::move(handle));
}

std::vector<std::string> ZipArchive::entry_names() const {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(handle_->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name) names.emplace_back(name);
  }
  return names;
}

std::optional<std::string> ZipArchive::read_entry(std::string_view name, size_t max_bytes) const {
  const std::string wanted(name);
  const zip_int64_t index = zip_name_locate(handle_->archive, wanted.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_file_t* file = zip_fopen_index(handle_->archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) return std::nullopt;
  // One byte past the limit tells an oversized entry; nothing further is read, since
  // such an entry gives nothing whatever follows.
  std::string content;
  char buffer[8192];
  while (content.size() <= max_bytes) {
    // With max_bytes 10000, full reads ask for 8192 and then 1809 bytes; reaching 10001 ends the
    // loop and the entry is refused, while exactly 10000 passes.
    const size_t wanted_bytes = std::min(sizeof buffer, max_bytes + 1 - content.size());
    const zip_int64_t got = zip_fread(file, buffer, wanted_bytes);
    if (got <= 0) break;  // the end, or a read error: what was read is used
    content.append(buffer, static_cast<size_t>(got));
  }
  zip_fclose(file);
  if (content.size() > max_bytes) return std::nullopt;
  return content;
}

std::optional<std::string> ZipArchive::read_text_entry(std::string_view name, size_t max_bytes) const {
  auto content = read_entry(name, max_bytes);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return content;
}

}  // namespace kelvo::analysis
