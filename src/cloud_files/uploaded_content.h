// What a write-back last put on the server for an item (os/folders/uploaded_content_record.h
// holds the record, its place and its reader, shared with the provider), and its writer.
//
// A download fills the cache from the local history only through this record: the
// newest local version is the server's current content only when the item store's
// ETag is the one recorded here and the version's content hash is the one recorded
// beside it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/io_error.h"
#include "os/folders/uploaded_content_record.h"

namespace kelvo::cloud_files {

using kelvo::UploadedContent;
using kelvo::uploaded_content_path;
using kelvo::uploaded_content_read;
using kelvo::sent_content_path;
using kelvo::sent_content_read;
using kelvo::sent_content_usable;

// Records `content` for the item (its folder created); "invalid_input" for a weak or
// empty ETag or a hash that is not 64 hex digits.
IoStatus uploaded_content_write(const std::filesystem::path& cloud_files_root, std::string_view domain_id,
                                std::string_view item_id, const UploadedContent& content);

// Records what the item's last write-back sent ("sent:content", any ETag or none);
// "invalid_input" for a hash that is not 64 hex digits.
IoStatus sent_content_write(const std::filesystem::path& cloud_files_root, std::string_view domain_id,
                            std::string_view item_id, const UploadedContent& content);

}  // namespace kelvo::cloud_files
