/*
 * Reads clips and media paths out of project files by searching the text for markers, without
 * building an XML tree. timeline_document_text comes first: it unpacks gzip content and checks the
 * encoding, and its result is what the clip and path readers take as `text`. Both clip readers cut
 * the text into pieces behind a tag opening, read attributes up to the first '>' and build a key
 * from the clip's values. Times become whole milliseconds, with 0 for a missing or unreadable one.
 * Attribute values and element texts are trimmed and unescaped on the way out.
 */
#include "analysis/timeline_project_scan.h"

#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"

namespace kelvo::analysis {
namespace {

// Inflates a gzip stream (members one after another), or none.
std::optional<std::string> gunzip(std::string_view content) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  std::string out;
  std::array<char, 32 * 1024> buffer;
  bool ok = false;
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    // The output is taken before the status is looked at, because the call that ends a member can
    // still deliver bytes.
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    // Checked after each chunk of at most 32 KiB, so a small input that expands enormously is
    // given up shortly past the limit; `ok` is still false then.
    if (out.size() > kMaxTimelineTextBytes) break;
    if (status == Z_STREAM_END) {
      // The content is complete when a member ends exactly at the end of the input. Remaining
      // bytes must form another member, otherwise the next inflate call fails and nothing is
      // returned.
      if (stream.avail_in == 0) {
        ok = true;
        break;
      }
      if (inflateReset(&stream) != Z_OK) break;  // the next member
      continue;
    }
    // When the input runs out in the middle of a member, inflate can make no progress and reports
    // Z_BUF_ERROR, which ends the loop here.
    if (status != Z_OK) break;  // a damaged or truncated stream
  }
  inflateEnd(&stream);
  if (!ok) return std::nullopt;
  return out;
}

// A whole signed 64-bit decimal integer: an optional sign and digits only.
std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, which reaches the minimum.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value
    // -922337203685477580, a next digit 8 reaches the minimum exactly and is accepted, while 9 is
    // refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart: "9223372036854775808" gives none, but with a minus
  // sign it is valid.
  if (value == kMin) return std::nullopt;
  return -value;
}

// A floating-point number in decimal notation (sign, digits with an optional point,
// an optional exponent), or inf, infinity or nan.
std::optional<double> parse_decimal(std::string_view text) {
  // The syntax is checked by hand because strtod alone would also take leading blanks, hexadecimal
  // numbers and a valid start followed by other text.
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  std::string lower;
  for (char c : rest) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool special = lower == "inf" || lower == "infinity" || lower == "nan";
  if (!special) {
    size_t i = 0, digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
    }
    // At least one digit is needed before or after the point: "1." and ".5" pass, "." does not.
    if (digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
      ++i;
      if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
      const size_t exponent_start = i;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
      if (i == exponent_start) return std::nullopt;
    }
    if (i != rest.size()) return std::nullopt;
  }
  // strtod needs a terminating null, which a string_view does not promise.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

int64_t truncated_ms(double value) {
  if (std::isnan(value)) return 0;
  // Converting an out-of-range double to an integer is undefined, so such values, infinities
  // included, are clamped first. 2^63 is exact as a double, whereas the largest int64_t is not,
  // hence the comparison with >=.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);  // truncates toward zero
}

// Premiere Pro time: milliseconds times 1,000 up to 10^12, ticks of 1/254,016,000,000
// second above.
int64_t premiere_time_ms(const std::optional<std::string>& value) {
  const std::optional<int64_t> v = value ? parse_i64(trim_unicode_whitespace(*value)) : std::nullopt;
  if (!v) return 0;
  constexpr int64_t kMillisecondLimit = 1'000'000'000'000;
  // For example, 5,000,000 gives 5000 ms here, and 2,540,160,000,000 is above the limit and gives
  // 10,000 ms below.
  if (*v <= kMillisecondLimit && *v >= -kMillisecondLimit) return *v / 1000;
  return *v / 254'016'000;
}

// The pieces of `text` after each occurrence of `marker`, numbered from 1 by their
// position; the text before the first occurrence is not a piece.
template <class F>
void for_each_piece(std::string_view text, std::string_view marker, F&& visit) {
  // A piece runs up to the next marker or the end of the text. `visit` returns false to stop the
  // walk.
  size_t at = text.find(marker);
  size_t number = 1;
  while (at != std::string_view::npos) {
    const size_t start = at + marker.size();
    const size_t next = text.find(marker, start);
    const std::string_view piece = text.substr(start, (next == std::string_view::npos ? text.size() : next) - start);
    if (!visit(piece, number++)) return;
    at = next;
  }
}

std::string_view up_to_first_gt(std::string_view piece) {
  const size_t gt = piece.find('>');
  return gt == std::string_view::npos ? piece : piece.substr(0, gt);
}

// Makes one pass over the text per element name, so clips are grouped by element rather than in
// document order, and numbering restarts with each pass. Media is not set here, so media never
// tells two Premiere clips apart in the comparison.
std::vector<TimelineClip> premiere_clips(std::string_view text) {
  std::vector<TimelineClip> clips;
  for (const std::string_view element : {"VideoClip", "AudioClip", "Clip", "MasterClip"}) {
    // The leading '<' keeps "Clip" from matching inside "<VideoClip".
    const std::string marker = "<" + std::string(element);
    for_each_piece(text, marker, [&](std::string_view piece, size_t number) {
      const std::string tag = marker + std::string(up_to_first_gt(piece));
      TimelineClip c;
      c.name = timeline_xml_attribute_value(tag, "Name").value_or(std::string(element) + "-" + std::to_string(number));
      c.start_ms = premiere_time_ms(timeline_xml_attribute_value(tag, "Start"));
      c.duration_ms = premiere_time_ms(timeline_xml_attribute_value(tag, "Duration"));
      c.track = std::string(element);
      // The track is part of the key, so the same clip under another element gets another key, for
      // example "Intro|VideoClip|5000|2000".
      c.key = c.name + "|" + c.track + "|" + std::to_string(c.start_ms) + "|" + std::to_string(c.duration_ms);
      clips.push_back(std::move(c));
      // Returning false ends this pass at the limit; the check after it ends the outer loop too.
      return clips.size() < kMaxTimelineClips;
    });
    if (clips.size() >= kMaxTimelineClips) break;
  }
  return clips;
}

std::vector<TimelineClip> fcpxml_clips(std::string_view text) {
  std::vector<TimelineClip> clips;
  // Shared by both passes. Unlike the Premiere key, this key leaves out the track; asset clips add
  // their media reference instead, so replacing the reference changes the key.
  auto read = [&](std::string_view tag, size_t number, std::string track, bool asset) {
    TimelineClip c;
    c.name = timeline_xml_attribute_value(tag, "name").value_or("clip-" + std::to_string(number));
    c.start_ms = fcpxml_time_ms(timeline_xml_attribute_value(tag, "offset"));
    c.duration_ms = fcpxml_time_ms(timeline_xml_attribute_value(tag, "duration"));
    if (asset) c.media = timeline_xml_attribute_value(tag, "ref").value_or("");
    c.track = std::move(track);
    c.key = c.name + "|" + std::to_string(c.start_ms) + "|" + std::to_string(c.duration_ms);
    if (asset) c.key += "|" + c.media;
    clips.push_back(std::move(c));
    return clips.size() < kMaxTimelineClips;
  };
  for_each_piece(text, "<asset-clip", [&](std::string_view piece, size_t number) {
    return read(up_to_first_gt(piece), number, "sequence", true);
  });
  // `read` appends before it tests the limit, so starting this pass with a full list would add one
  // clip too many.
  if (clips.size() < kMaxTimelineClips) {
    for_each_piece(text, "<clip ", [&](std::string_view piece, size_t number) {
      return read("<clip " + std::string(up_to_first_gt(piece)), number, "spine", false);
    });
  }
  return clips;
}

}  // namespace

std::optional<std::string> timeline_document_text(std::string_view content) {
  // 0x1F 0x8B opens every gzip stream. The casts matter where char is signed, because 0x8B would
  // then compare as a negative number.
  if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0x1F &&
      static_cast<unsigned char>(content[1]) == 0x8B) {
    std::optional<std::string> text = gunzip(content);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return text;
  }
  if (!is_valid_utf8(content) || trim_unicode_whitespace(content).empty()) return std::nullopt;
  return std::string(content);
}

std::vector<TimelineClip> timeline_clips_from_xml(std::string_view format, std::string_view text) {
  return format == "fcpxml" ? fcpxml_clips(text) : premiere_clips(text);
}

// Keeps duplicates and the order of the searches, and drops values that are empty after cleaning.
std::vector<std::string> timeline_media_paths(std::string_view format, std::string_view text) {
  std::vector<std::string> raw;
  auto append = [&](std::vector<std::string> values) {
    for (auto& v : values) raw.push_back(std::move(v));
  };
  if (format == "fcpxml") {
    append(timeline_xml_attribute_values(text, "src=\""));
  } else {
    append(timeline_xml_element_texts(text, "PathURL"));
    append(timeline_xml_element_texts(text, "FilePath"));
    append(timeline_xml_attribute_values(text, "ObjectRef=\""));
  }
  std::vector<std::string> paths;
  for (const auto& value : raw) {
    std::string clean = media_path_clean(value);
    if (!clean.empty()) paths.push_back(std::move(clean));
  }
  return paths;
}

// Finds the first place where the name is directly followed by =" and reads to the next double
// quote. An attribute that is present but empty gives an empty string, not none, so callers'
// fallback names apply just when it is absent or unclosed.
std::optional<std::string> timeline_xml_attribute_value(std::string_view tag_text, std::string_view name) {
  const std::string needle = std::string(name) + "=\"";
  const size_t at = tag_text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + needle.size();
  const size_t end = tag_text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return timeline_xml_unescape(trim_unicode_whitespace(tag_text.substr(start, end - start)));
}

std::vector<std::string> timeline_xml_attribute_values(std::string_view text, std::string_view marker) {
  std::vector<std::string> values;
  // An empty marker would be found at the same position again and again, and the loop would never
  // end.
  if (marker.empty()) return values;
  for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size())) {
    const size_t start = at + marker.size();
    const size_t end = text.find('"', start);
    if (end == std::string_view::npos) break;  // no later value can be closed either
    values.push_back(timeline_xml_unescape(trim_unicode_whitespace(text.substr(start, end - start))));
  }
  return values;
}

std::vector<std::string> timeline_xml_element_texts(std::string_view text, std::string_view name) {
  // Matches the opening tag only when it is written without attributes.
  const std::string opening = "<" + std::string(name) + ">";
  const std::string closing = "</" + std::string(name) + ">";
  std::vector<std::string> values;
  for (size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + opening.size())) {
    const size_t start = at + opening.size();
    const size_t end = text.find(closing, start);
    // Without a closing tag after this point, no later element can be closed either.
    if (end == std::string_view::npos) break;
    values.push_back(timeline_xml_unescape(trim_unicode_whitespace(text.substr(start, end - start))));
  }
  return values;
}

int64_t fcpxml_time_ms(const std::optional<std::string>& value) {
  if (!value) return 0;
  const std::string_view v = trim_unicode_whitespace(*value);
  if (v.empty()) return 0;
  // A bare integer is divided by 1000, so "5000" gives 5; a trailing "s" means seconds, so "1.5s"
  // gives 1500.
  if (auto integer = parse_i64(v)) return *integer / 1000;
  if (v.back() != 's') return 0;
  const std::optional<double> seconds = parse_decimal(v.substr(0, v.size() - 1));
  return seconds ? truncated_ms(*seconds * 1000.0) : 0;
}

// Works in a single pass and never looks at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<". References outside the table are copied unchanged.
std::string timeline_xml_unescape(std::string_view text) {
  struct Reference {
    std::string_view name;
    char value;
  };
  static constexpr std::array<Reference, 5> kReferences = {
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#x2f;", '/'}}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const Reference& r : kReferences) {
        if (text.substr(i, r.name.size()) == r.name) {
          out += r.value;
          i += r.name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string media_path_clean(std::string_view path) {
  std::string_view p = trim_unicode_whitespace(path);
  if (p.starts_with("file://")) p.remove_prefix(7);
  return std::string(p);
}

}  // namespace kelvo::analysis
