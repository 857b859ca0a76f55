// The last history index the process parsed, kept with the exact text it was parsed
// from, so that a load finding the same bytes again skips the parse.
//
// The index file is read on every load (the bytes decide, never the file's size or
// times, so a rewrite within one clock tick is never mistaken for the old file); only
// the parse and normalisation of an unchanged text are saved. One entry per process,
// for the last path parsed, of at most kIndexParseCacheMaxBytes (its text and the parse,
// kit::memory_bytes); its mutex is a leaf, held only to compare, copy or fill.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "history/records/history_index.h"

namespace kelvo::history {

inline constexpr size_t kIndexParseCacheMaxBytes = size_t{32} << 20;

// A copy of the normalised index parsed from `text` at `path`, when that is the text
// the cache holds for that path; none otherwise.
std::optional<HistoryIndex> history_index_parse_cache_find(const std::filesystem::path& path,
                                                           const std::string& text);

// The same entry shared, without a copy (readers that only look at the index); none
// when the cache holds another text.
std::shared_ptr<const HistoryIndex> history_index_parse_cache_find_shared(const std::filesystem::path& path,
                                                                          const std::string& text);

// Keeps `index` (the normalised parse of `text`) as the entry for `path`, replacing
// the one held before; an entry over kIndexParseCacheMaxBytes is not kept (the cache is
// then empty).
void history_index_parse_cache_keep(const std::filesystem::path& path, std::string text, HistoryIndex index);
void history_index_parse_cache_keep(const std::filesystem::path& path, std::string text,
                                    std::shared_ptr<const HistoryIndex> index);

// Drops the entry (the next load parses the index again).
void history_index_parse_cache_drop();

// The memory the entry holds now: 0 when there is none.
size_t history_index_parse_cache_bytes();

}  // namespace kelvo::history
