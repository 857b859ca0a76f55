// What a Photoshop document's text layers say, read from its raw bytes without parsing
// its structure: the fonts their text uses, short plain texts of them and their
// Unicode layer names. The tagged blocks of the first 32 MiB are walked
// (psd_tagged_blocks.h); a text layer's block ("TySh", "Txt2", either first-letter
// case) keeps its engine data in "tdta" items (the descriptor's "EngineData") and
// "TEXT" items. Pure functions: they never fail, and data with no text block gives
// nothing. Each scan searches at most kEngineItemBytesPerScan of items, so crafted
// overlapping items cost no more than that.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::analysis::psd {

inline constexpr size_t kPsdFontsMax = 256;
inline constexpr size_t kPsdSnippetsMax = 64;

// The fonts the text layers use, sorted by bytes, without repeats, at most 256 (the
// smallest of those found before the walk stopped, which it does once 256 are known).
// Per block, from each item holding "/FontSet": the "/Name" strings of the "/FontSet"
// array that look like font names (is_plausible_font_name), narrowed to those the
// "/Font" indices of the style run's "/RunArray" point at (the first "/RunArray" after
// "/StyleRun", else the item's first; no index in range: all of them). A block whose
// items give none falls back to the strings of items near its "fontName", "FontName",
// "fontPostScriptName" and "FntN" keys.
std::vector<std::string> psd_document_fonts(std::string_view document);

// Short texts of the text layers: each "/Text" string with its white space runs made
// one space, longer than 96 characters cut to 93 and "...", kept when 2 to 96
// characters with a letter or number in it. Sorted by bytes, without repeats, at most
// 64 (a block gives at most 64; the first blocks fill the list, a later block still
// adds its first new ones while there is room).
std::vector<std::string> psd_text_layer_snippets(std::string_view document);

// The Unicode names ("luni" blocks: a count and that many UTF-16 big-endian units,
// unpaired surrogates replaced, trailing NULs dropped) of the text layers: a text block
// takes the "luni" name of its own layer record (the blocks lying back to back with
// it, before or after it), trimmed, when not empty. Sorted by bytes, without repeats.
std::vector<std::string> psd_unicode_layer_names(std::string_view document);

}  // namespace kelvo::analysis::psd
