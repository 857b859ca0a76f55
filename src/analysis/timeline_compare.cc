/*
 * Compares two project versions by turning each into a list of clips and a list of media paths and
 * matching these across the versions. A clip is looked up by its key first and, when the other
 * version lacks that key, by its name, which decides what kind of block it gives. Block counts are
 * taken while the blocks are made, before the block list is cut to its limit.
 * timeline_change_operations runs the same comparison and turns its blocks and warnings into JSON
 * objects.
 */
#include "analysis/timeline_compare.h"

#include <unordered_map>
#include <unordered_set>

#include "analysis/file_extension.h"
#include "analysis/timeline_project_scan.h"
#include "base/json_object_list.h"
#include "base/utf8.h"

namespace kelvo::analysis {
namespace {

// Track, label and media come from `c`, so for a pair of clips the before clip describes the block
// and `d` supplies just the right-hand times. For "add", `c` is the after clip and fills the right
// side. Times not set here stay null.
TimelineBlock timeline_block(std::string kind, const TimelineClip& c, const TimelineClip* d = nullptr) {
  TimelineBlock b;
  b.kind = std::move(kind);
  b.track_label = c.track;
  b.label = c.name;
  b.media_path = c.media;
  auto ms = [](int64_t v) { return static_cast<double>(v); };
  if (b.kind == "add") {
    b.right_start_ms = ms(c.start_ms);
    b.right_duration_ms = ms(c.duration_ms);
  } else {
    b.left_start_ms = ms(c.start_ms);
    b.left_duration_ms = ms(c.duration_ms);
    if (d) {
      b.right_start_ms = ms(d->start_ms);
      b.right_duration_ms = ms(d->duration_ms);
    }
  }
  return b;
}

// Clips by name, the last clip of a name winning.
std::unordered_map<std::string_view, const TimelineClip*> clips_by_name(const std::vector<TimelineClip>& clips) {
  // The names and pointers refer into `clips`, so that vector must outlive the map and must not be
  // resized while the map is in use.
  std::unordered_map<std::string_view, const TimelineClip*> out;
  for (const auto& c : clips) out[c.name] = &c;
  return out;
}

std::unordered_set<std::string_view> clip_keys(const std::vector<TimelineClip>& clips) {
  std::unordered_set<std::string_view> out;
  for (const auto& c : clips) out.insert(c.key);
  return out;
}

void add_media_warnings(TimelineCompareResult& result, const std::vector<std::string>& from,
                        const std::vector<std::string>& other, const char* kind, const char* label) {
  const std::unordered_set<std::string_view> present(other.begin(), other.end());
  for (const auto& path : from) {
    // The limit also counts warnings from an earlier call, so both directions share the 64 places
    // and the first call may use them all. A path repeated in `from` is warned about each time.
    if (result.media_warnings.size() >= kMaxTimelineMediaWarnings) return;
    if (!present.contains(path)) result.media_warnings.push_back({kind, path, label});
  }
}

}  // namespace

bool is_timeline_compare_file(std::string_view file_name) {
  auto ext = file_name_extension(file_name);
  return ext && (*ext == "prproj" || *ext == "fcpxml");
}

std::optional<TimelineCompareResult> timeline_compare_result(std::string_view file_name, std::string_view before,
                                                             std::string_view after) {
  if (before.empty() || after.empty() || !is_timeline_compare_file(file_name)) return std::nullopt;
  TimelineCompareResult result;
  // The check above lets two extensions through, so whatever is not fcpxml is prproj.
  result.format = file_name_extension(file_name) == "fcpxml" ? "fcpxml" : "prproj";
  const auto before_text = timeline_document_text(before);
  if (!before_text) return std::nullopt;
  const auto after_text = timeline_document_text(after);
  if (!after_text) return std::nullopt;

  // Both vectors stay unchanged until the blocks are built, because the key sets and name maps
  // below hold views and pointers into them.
  const std::vector<TimelineClip> old_clips = timeline_clips_from_xml(result.format, *before_text);
  const std::vector<TimelineClip> new_clips = timeline_clips_from_xml(result.format, *after_text);
  const auto old_keys = clip_keys(old_clips);
  const auto new_keys = clip_keys(new_clips);
  const auto old_by_name = clips_by_name(old_clips);
  const auto new_by_name = clips_by_name(new_clips);

  std::vector<TimelineBlock> blocks;
  for (const TimelineClip& b : old_clips) {
    // An equal key means the clip is unchanged, so it gives no block.
    if (new_keys.contains(b.key)) continue;
    const auto same_name = new_by_name.find(b.name);
    if (same_name == new_by_name.end()) {
      blocks.push_back(timeline_block("remove", b));
      ++result.stats.removed;
      continue;
    }
    const TimelineClip& a = *same_name->second;
    if (a.start_ms == b.start_ms && a.duration_ms == b.duration_ms && a.media == b.media) {
      blocks.push_back(timeline_block("remove", b));  // the same clip on another track
      ++result.stats.removed;
    } else {
      // For example, "Intro" starting at 0 before and at 2000 after gives one "move" with left
      // start 0 and right start 2000. If several after clips share the name, the last one is the
      // partner.
      blocks.push_back(timeline_block("move", b, &a));
      ++result.stats.moved;
    }
  }
  for (const TimelineClip& a : new_clips) {
    // The name test keeps a moved clip from being reported a second time as an addition.
    if (old_keys.contains(a.key) || old_by_name.contains(a.name)) continue;
    blocks.push_back(timeline_block("add", a));
    ++result.stats.added;
  }
  // A clip whose media was replaced under the same name.
  for (const TimelineClip& b : old_clips) {
    if (new_keys.contains(b.key)) continue;
    const auto same_name = new_by_name.find(b.name);
    if (same_name == new_by_name.end()) continue;
    const TimelineClip& a = *same_name->second;
    if (a.key == b.key || a.media == b.media) continue;
    TimelineBlock block = timeline_block("modify", b, &a);
    // timeline_block filled in the before clip's media; this block shows the replacement instead.
    block.media_path = a.media;
    blocks.push_back(std::move(block));
    ++result.stats.changed;
  }
  // With 300 blocks, 256 stay in the result while the statistics still add up to 300.
  if (blocks.size() > kMaxTimelineBlocks) blocks.resize(kMaxTimelineBlocks);
  result.blocks = std::move(blocks);

  const auto old_paths = timeline_media_paths(result.format, *before_text);
  const auto new_paths = timeline_media_paths(result.format, *after_text);
  add_media_warnings(result, old_paths, new_paths, "removed_media", "기준 버전에만 있는 미디어 경로");
  add_media_warnings(result, new_paths, old_paths, "added_media", "비교 버전에만 있는 미디어 경로");
  result.stats.media_warnings = static_cast<uint32_t>(result.media_warnings.size());
  return result;
}

std::optional<std::vector<nlohmann::json>> timeline_change_operations(std::string_view file_name,
                                                                      std::string_view before,
                                                                      std::string_view after) {
  const auto result = timeline_compare_result(file_name, before, after);
  if (!result || (result->blocks.empty() && result->media_warnings.empty())) return std::nullopt;
  auto operation = [](const std::string& kind, const std::string& label) {
    nlohmann::json op = nlohmann::json::object();
    op["schema"] = 1;
    op["opType"] = "timeline_change";
    op["source"] = "timeline_compare_save";
    op["kind"] = kind;
    op["label"] = label;
    return op;
  };
  std::vector<nlohmann::json> operations;
  // Blocks take the places first: 10 blocks and 5 warnings give 10 block operations and 2 warning
  // operations.
  for (const TimelineBlock& b : result->blocks) {
    if (operations.size() >= kMaxTimelineChangeOperations) break;
    nlohmann::json op = operation(b.kind, b.label);
    // A time missing on one side leaves its key out, so "add" has no beforeStartMs and "remove" no
    // afterStartMs.
    if (b.left_start_ms) op["beforeStartMs"] = *b.left_start_ms;
    if (b.right_start_ms) op["afterStartMs"] = *b.right_start_ms;
    const std::string_view media = trim_unicode_whitespace(b.media_path);
    if (!media.empty()) op["mediaPath"] = std::string(media);
    operations.push_back(std::move(op));
  }
  for (const TimelineMediaWarning& w : result->media_warnings) {
    if (operations.size() >= kMaxTimelineChangeOperations) break;
    nlohmann::json op = operation(w.kind, w.label);
    op["mediaPath"] = w.path;
    operations.push_back(std::move(op));
  }
  return json_object_list_bounded(std::move(operations));
}

}  // namespace kelvo::analysis
