// Reading a video-editing project (Premiere Pro prproj, Final Cut Pro XML) as text,
// without an XML parser: its clips and media references, found by fixed markers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::analysis {

// Most clips read from one project.
inline constexpr size_t kMaxTimelineClips = 256;
// Most bytes of the text a gzip-compressed project may decompress to.
inline constexpr size_t kMaxTimelineTextBytes = 256u * 1024 * 1024;

// One clip found in a project.
struct TimelineClip {
  std::string key;    // its identity for matching
  std::string name;   // the element's, or a made-up "VideoClip-3", "clip-2"
  std::string track;  // prproj: the element name; fcpxml: "sequence" (asset clip) or "spine" (clip)
  std::string media;  // fcpxml asset clips: their "ref"; otherwise empty
  int64_t start_ms = 0;
  int64_t duration_ms = 0;

  bool operator==(const TimelineClip&) const = default;
};

// The project's text: a gzip stream (starting 1F 8B) decompressed, or the content
// itself; none when it is not valid UTF-8, is blank (uncompressed), cannot be
// decompressed or decompresses to more than kMaxTimelineTextBytes.
std::optional<std::string> timeline_document_text(std::string_view content);

// The clips of a project's text, at most 256. `format` "fcpxml" reads asset-clip and
// clip elements; anything else reads VideoClip, AudioClip, Clip and MasterClip elements.
std::vector<TimelineClip> timeline_clips_from_xml(std::string_view format, std::string_view text);

// The media paths of a project's text in order of appearance, repeats kept: prproj
// PathURL and FilePath contents, then ObjectRef values; fcpxml src values. Each is
// cleaned by media_path_clean; empty ones are dropped.
std::vector<std::string> timeline_media_paths(std::string_view format, std::string_view text);

// The value of the first `name="..."` in `tag_text` (a longer name ending in `name`
// matches as well), trimmed and unescaped; none when absent or not closed.
std::optional<std::string> timeline_xml_attribute_value(std::string_view tag_text, std::string_view name);

// Every value after `marker` (an attribute name, "=" and the opening quote) that has
// its closing quote, trimmed and unescaped, in order.
std::vector<std::string> timeline_xml_attribute_values(std::string_view text, std::string_view marker);

// The contents of every <name>...</name> in order, trimmed and unescaped.
std::vector<std::string> timeline_xml_element_texts(std::string_view text, std::string_view name);

// Final Cut Pro time in milliseconds: a plain signed integer divided by 1,000, a
// decimal number followed by "s" read as seconds; anything else (a rational "1001/30000s"
// too), absent or empty gives 0. Truncated toward zero, held within 64 bits.
int64_t fcpxml_time_ms(const std::optional<std::string>& value);

// &amp; &lt; &gt; &quot; &#x2f; replaced in one left-to-right pass; nothing else.
std::string timeline_xml_unescape(std::string_view text);

// `path` trimmed and without a leading "file://"; possibly empty.
std::string media_path_clean(std::string_view path);

}  // namespace kelvo::analysis
