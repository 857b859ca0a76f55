// The names of the copies that stand for a tracked file: atomic-save temporaries and
// isolated siblings ("<stem>_kelvo_new" or "<stem>_kelvo_new_<digits>", same
// extension), made beside a live file or by a prefetch of a version.
//
// Pure text functions: "/" separates folders, nothing touches a file, nothing fails.
// A name's stem and extension are split at its last "."; a name without a "." or whose
// only "." is its first character is all stem; a name ending in "." has an empty
// extension; "." and ".." have neither.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::history {

// True when the file name of `candidate` is a save temporary of the file name of
// `saved`: both valid UTF-8, their extensions equal ignoring ASCII letter case (a
// missing one counts as empty), the saved stem not empty, and the candidate's stem the
// saved stem (byte for byte) followed by "_kelvo_new", or by "_kelvo_new_" and one or
// more ASCII digits. The folders are not compared.
//   ("C:/w/poster.psd", "D:/x/poster_kelvo_new.PSD") -> true
//   ("poster.psd", "poster_kelvo_new_12a.psd") -> false
bool is_save_temp_sibling_of(std::string_view saved, std::string_view candidate);

// The path of the file that an isolated sibling or prefetch copy stands for: with
// backslashes read as "/", when the last component's stem ends in "_kelvo_new" (and is
// longer than that) or in "_kelvo_new_" plus ASCII digits (not at the start of the
// stem), that marker is removed; the folder and extension stay and "/" separates
// them ("/x_kelvo_new.psd" -> "x.psd": a lone leading "/" is lost). Any other path
// comes back unchanged, backslashes kept.
//   "art\\poster_kelvo_new_3.psd" -> "art/poster.psd"
std::string source_path_for_kelvo_new_copy(std::string_view path);

}  // namespace kelvo::history
