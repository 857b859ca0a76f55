/*
 * Pure string work that turns a drive id and a file name into folder segments, joins those into
 * relative paths, and places a stored relative path under a root. A name is normalised to its key,
 * mapped character by character, trimmed and cut; the path builders only join the results. No
 * state is kept between calls, so their order is free. A changed mapping rule gives existing files
 * another folder name, and histories stored under the old one are then not found at that path.
 */
#include "history/documents/document_paths.h"

#include <algorithm>
#include <array>

#include <openssl/evp.h>
#include <stdint.h>
#include <unicode/utf8.h>

#include "base/relative_path.h"
#include "base/utf8.h"
#include "history/documents/file_key.h"

namespace kelvo::history {
namespace {

constexpr size_t kMaxSegmentBytes = 255;          // the longest file name Linux file systems take
constexpr size_t kHashSuffixChars = 17;           // "~" and 16 hex digits
constexpr size_t kHashedPrefixChars = kMaxSegmentChars - kHashSuffixChars;
constexpr size_t kHashedPrefixBytes = kMaxSegmentBytes - kHashSuffixChars;

// Calls `each(c, bytes)` for every character of `text`; an ill-formed sequence comes
// as one character with c < 0.
template <class F>
void for_each_char(std::string_view text, F&& each) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = int32_t(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence it reads, at least one byte, so the loop ends and start to
    // i spans exactly the bytes of c.
    U8_NEXT(s, i, length, c);
    each(c, text.substr(size_t(start), size_t(i - start)));
  }
}

constexpr bool is_ascii_segment_char(UChar32 c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == ' ' || c == '(' || c == ')' || c == '-' || c == '.' || c == '[' || c == ']' || c == '_';
}

bool is_replaced_in_file_segment(UChar32 c) {
  return c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '|';
}

// `from` must not be empty, or pos would never advance. Matches are taken from the left and the
// text put in is not scanned again: "___" with "__" to "/" gives "/_".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Trim, ".." to "_", empty to "_": the steps both segment rules end with.
std::string finish_segment(std::string_view mapped) {
  std::string out = replace_all(trim_unicode_whitespace(mapped), "..", "_");
  if (out.empty()) out = "_";
  return out;
}

// The first `max_chars` characters of `text`, fewer when they would pass `max_bytes`.
std::string first_chars(std::string_view text, size_t max_chars, size_t max_bytes) {
  size_t end = 0;
  size_t chars = 0;
  bool full = false;
  for_each_char(text, [&](UChar32, std::string_view bytes) {
    // Once a character is refused, the later ones are too. Otherwise, at 237 of 238 bytes, a
    // refused three-byte character followed by "a" would move end to 238, into the middle of the
    // refused one.
    if (full || chars == max_chars || end + bytes.size() > max_bytes) {
      full = true;
      return;
    }
    end += bytes.size();
    ++chars;
  });
  return std::string(text.substr(0, end));
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for_each_char(text, [&](UChar32, std::string_view) { ++n; });
  return n;
}

// A readable name that already has this shape, such as "a~0123456789abcdef", is suffixed as well,
// so it can't be taken for another file's hashed segment.
bool ends_like_hash_suffix(std::string_view segment) {
  if (segment.size() < kHashSuffixChars) return false;
  const std::string_view tail = segment.substr(segment.size() - kHashSuffixChars);
  if (tail[0] != '~') return false;
  return tail.substr(1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string sha256_hex16(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) length = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8; ++i) {
    const unsigned char b = i < length ? digest[i] : 0;
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// The key `segment` stands for when it is used unsuffixed: "__" read back as "/".
std::string key_read_back(std::string_view segment) { return replace_all(segment, "__", "/"); }

// The readable file segment of a key: "/" as "__", unsafe characters as "_", trimmed,
// ".." as "_", never empty; not yet cut.
std::string readable_file_segment(std::string_view key) {
  std::string mapped;
  mapped.reserve(key.size() + 8);
  for_each_char(key, [&](UChar32 c, std::string_view bytes) {
    if (c == '/') {
      mapped.append("__");
    } else if (is_replaced_in_file_segment(c)) {
      mapped.push_back('_');
    } else {
      mapped.append(bytes);
    }
  });
  return finish_segment(mapped);
}

}  // namespace

std::string sanitize_ascii_path_segment(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for_each_char(text, [&](UChar32 c, std::string_view) {
    mapped.push_back(is_ascii_segment_char(c) ? char(c) : '_');
  });
  std::string out = finish_segment(mapped);
  // Each character gave one ASCII byte, so size() counts characters and the cut can't split one.
  if (out.size() > kMaxSegmentChars) out.resize(kMaxSegmentChars);
  return out;
}

bool is_ascii_path_segment(std::string_view text) {
  // Only a space needs testing at the ends: the table below refuses other white space, and bytes
  // from 0x80 up, so non-ASCII text fails without being decoded.
  if (text.empty() || text.size() > kMaxSegmentChars || text.front() == ' ' || text.back() == ' ') return false;
  // By a table of the bytes is_ascii_segment_char keeps (every id of a long history is
  // asked, some of them more than once a load).
  static constexpr auto kKept = [] {
    std::array<bool, 256> kept{};
    for (int c = 0; c < 256; ++c) kept[static_cast<size_t>(c)] = is_ascii_segment_char(c);
    return kept;
  }();
  char before = '\0';
  for (const char c : text) {
    if (!kKept[static_cast<unsigned char>(c)] || (c == '.' && before == '.')) return false;
    before = c;
  }
  return true;
}

std::string drive_path_segment(std::string_view drive_id) {
  return sanitize_ascii_path_segment(normalize_file_key(drive_id));
}

std::string sanitize_file_path_segment(std::string_view file_name) {
  const std::string key = normalize_file_key(file_name);
  const std::string readable = readable_file_segment(key);
  // Both limits count: 100 Hangul syllables are within 120 characters but take 300 bytes, so 79 of
  // them (237 bytes) are kept and the suffix makes 254.
  const bool fits = readable.size() <= kMaxSegmentBytes && char_count(readable) <= kMaxSegmentChars;
  // Key "a/b" gives "a__b", which reads back as the key and is used as it is; key "a__b" gives the
  // same text but reads back as "a/b", so it gets the suffix.
  if (fits && !ends_like_hash_suffix(readable) && key_read_back(readable) == key) return readable;
  // The hash is of the key, not of the readable form, since differing keys can share that form.
  return first_chars(readable, kHashedPrefixChars, kHashedPrefixBytes) + "~" + sha256_hex16(key);
}

std::string unsuffixed_file_path_segment(std::string_view file_name) {
  return first_chars(readable_file_segment(normalize_file_key(file_name)), kMaxSegmentChars, SIZE_MAX);
}

std::string legacy_file_path_segment(std::string_view file_name) {
  // The slash is replaced first, since the ASCII rule alone would make it a single "_": "a/b"
  // becomes "a__b", not "a_b".
  return sanitize_ascii_path_segment(replace_all(normalize_file_key(file_name), "/", "__"));
}

std::string local_history_dir_rel_path(std::string_view drive_id, std::string_view file_name) {
  return "History/local/" + drive_path_segment(drive_id) + "/" + sanitize_file_path_segment(file_name);
}

std::string local_history_rel_path(std::string_view drive_id, std::string_view file_name) {
  return local_history_dir_rel_path(drive_id, file_name) + "/history.json";
}

std::string local_history_unsuffixed_rel_path(std::string_view drive_id, std::string_view file_name) {
  return "History/local/" + drive_path_segment(drive_id) + "/" + unsuffixed_file_path_segment(file_name) +
         "/history.json";
}

std::string local_history_legacy_rel_path(std::string_view drive_id, std::string_view file_name) {
  return "History/local/" + drive_path_segment(drive_id) + "/" + legacy_file_path_segment(file_name) +
         "/history.json";
}

std::string cloud_upload_staging_dir(std::string_view drive_id, std::string_view file_name) {
  return "Metadata/cloud_upload_staging/" + drive_path_segment(drive_id) + "/" +
         sanitize_file_path_segment(file_name) + "/chunks";
}

IoResult<std::filesystem::path> history_rel_to_abs(const std::filesystem::path& root,
                                                   std::string_view stored_rel) {
  std::string_view rest = stored_rel;
  // The prefix goes before the checks, so they see what is really joined: "History//x" leaves
  // "/x", which is refused as absolute. Joining an absolute path with operator/ would drop the
  // root.
  if (rest.starts_with("History/")) rest.remove_prefix(8);
  const auto refused = failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_path"));
  if (rest.find('\0') != std::string_view::npos || !relative_path_is_safe(rest)) return refused;
  const std::filesystem::path relative{std::string(rest)};
  bool names_something = false;
  for (const auto& part : relative) {
    // A trailing slash yields an empty part, so "./" has only the parts "." and "" and names just
    // the root.
    if (!part.empty() && part != ".") names_something = true;
  }
  if (!names_something) return refused;
  return root / relative;
}

}  // namespace kelvo::history
