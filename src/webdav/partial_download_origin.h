// The record beside a download's partial file, "<partial>.origin": which answer the
// partial file's bytes came from, so that a later try resumes only the same file.
//
// A download starting at byte 0 writes it as soon as the answer's head has come, when
// that answer names a strong ETag (not "W/..."); a resume sends "If-Range: <etag>"
// beside its Range and appends only a 206 of that same ETag, so the head of one
// version of the server's file is never joined to the tail of another. A partial file
// without the record (none written, an answer with a weak or no ETag, the record
// lost) is never resumed: the download starts again from byte 0.
//
// It also tells how much of the partial file can be trusted after a crash: the first
// `synced_bytes` bytes are on the disk (the try that kept the partial file synced it
// before saying so), and the bytes beyond them were written in the boot
// `written_in_boot` (the kernel's boot id): whole while that boot still runs (the page
// cache holds them, also after the process was killed), perhaps cut short or zeros
// after another boot, when a resume starts at `synced_bytes` instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/io_error.h"

namespace kelvo::webdav {

inline constexpr uint64_t kPartialOriginMaxBytes = 16384;
inline constexpr size_t kPartialOriginMaxEtagBytes = 8192;

struct PartialDownloadOrigin {
  std::string etag;                           // the strong ETag, exactly as the server sent it
  std::optional<uint64_t> total;              // the whole file's length, when the answer told it
  uint64_t synced_bytes = 0;                  // leading bytes of the partial file on the disk
  std::optional<std::string> written_in_boot;  // the boot the bytes beyond them were written in
};

// "<partial>.origin" beside `partial`.
std::filesystem::path partial_download_origin_path(const std::filesystem::path& partial);

// Whether a resume may be keyed on `etag`: not empty, not weak ("W/" in any case), at
// most 8192 bytes of TAB and 0x20..0x7E.
bool is_strong_etag(std::string_view etag);

// The record beside `partial`, or none when it is missing, not a regular file, larger
// than 16 KiB, not a record or names no strong ETag.
std::optional<PartialDownloadOrigin> partial_download_origin_read(const std::filesystem::path& partial);

// Writes the record beside `partial` atomically (0600), synced unless `durability`
// leaves that out (a record that a crash loses or cuts short only costs a restart).
IoStatus partial_download_origin_write(const std::filesystem::path& partial, const PartialDownloadOrigin& origin,
                                       Durability durability);

// Removes the record beside `partial` (a missing one is fine); with `durably`, the
// removal is on the disk before this returns (its folder synced).
void partial_download_origin_remove(const std::filesystem::path& partial, bool durably = false);

// How many leading bytes of a partial file of `size` bytes that `origin` describes
// are known to be whole now: all of them while the boot they were written in still
// runs, else its synced bytes.
uint64_t partial_download_trusted_bytes(const PartialDownloadOrigin& origin, uint64_t size);

}  // namespace kelvo::webdav
