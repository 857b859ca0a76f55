// Which file a stored history document names, told from the few bytes that say it:
// for a look over many documents that needs only that (the orphan look-up asks it of
// every history folder of a drive), without parsing their versions.
#pragma once

#include <optional>
#include <string_view>

namespace kelvo::history {

// Whether the document "history.json" in the open history folder `folder_fd` names the
// file-name key `key` (its fileName, read as a key, is `key`), and so does every line of
// the journal beside it. True or false only when that can be told from the fileName
// fields as the store prints them, read in the first 4 KiB of the base and in a journal
// of at most 16 MiB; none when it cannot (an escape in the name, a field not where the
// store puts it, a file that cannot be opened or read, a link) and the document must be
// loaded. Opens nothing through a link. Reads no version and parses nothing.
std::optional<bool> history_document_names_key(int folder_fd, std::string_view key);

// True when the document in `folder_fd` is told, as above, to name `key` and to hold a
// version: its printed versions list, in the first 4 KiB of the base, is not empty, and
// its journal (which may add or replace versions) drops none. False when that cannot be
// told so (the document must then be loaded to know). Parses nothing. When the summary
// beside it speaks for the document as it is now (history_summary_read_in), it answers
// instead, from the document's name and true count, and no journal line is read.
bool history_document_shows_versions(int folder_fd, std::string_view key);

}  // namespace kelvo::history
