// The names of the temporary files the program writes into a user's drive folder
// beside a file it restores or opens, until they are renamed into place: made here,
// and told apart from every other name (the watcher passes them over, the start-up
// clean-up removes those a killed writer left).
//
//   a restore's content:       "<stem>.restore-tmp.<pid>.<ms>"       (restore_commands.h)
//   an open's staging file:    ".kelvo-open-<pid>-<n>.part"          (opened_copy_files.h)
//   the content rebuilt into either (history/chunks/delta_materialise.h create_temp_beside:
//   atomic_temp_name of its name, with ".<k>" when that name was taken):
//                              "<stem>.restore-tmp.<pid>.tmp.<pid2>.<ms>[.<k>]"
//                              ".kelvo-open-<pid>-<n>.tmp.<pid2>.<ms>[.<k>]"
//
// <stem> is any non-empty text, the numbers decimal digits (a pid 1 to 2147483647
// without a leading zero, <ms> and <n> at most 20 digits, <k> 1 to 64). Pure string
// functions; no disk access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::history {

// The longest stem a restore's temporary name keeps: with ".restore-tmp.", a pid and
// a time (44 bytes at most), and the ".tmp.<pid2>.<ms>.<k>" of content rebuilt into it
// (39), the name fits in 255 bytes whatever the file's name.
inline constexpr size_t kRestoreStemMaxBytes = 172;

// "<stem>.restore-tmp.<pid>.<ms>", the stem cut to kRestoreStemMaxBytes (on a UTF-8
// boundary).
std::string restore_temp_name(std::string_view stem, int pid, uint64_t ms);

// ".kelvo-open-<pid>-<n>.part".
std::string open_staging_name(int pid, uint64_t n);

// A name of the forms above: the pids of the processes that wrote it (one, or two for
// rebuilt content: the pid its base name carries, then the rebuild's).
struct DriveFolderTempName {
  std::vector<int> writer_pids;
};

// The name's writers when `name` (a file name, no folder) is exactly of one of the
// forms above; none for every other name, also one that only looks like them (another
// word, a letter among the digits, a part missing, anything after the last number).
std::optional<DriveFolderTempName> parse_drive_folder_temp_name(std::string_view name);

}  // namespace kelvo::history
