// The values a version's archive rows are made of: the annotation rule, the tags JSON,
// the materialization, the full-text texts and the file-level values.
#include "archive/archive_writers.h"

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "drives/drive_registry.h"
#include "history/location/stable_file_ids.h"
#include "history/versions/adapter_hint_summary.h"

namespace kelvo::archive {

// Tags are compared as text, not parsed: " [] " counts as no tags, but "[ ]" counts as annotated.
// Callers should pass the compact form that archive_tags_json writes.
bool archive_version_annotated(bool pinned, std::string_view note, std::string_view tags_json) {
  if (pinned || !is_blank(note)) return true;
  const std::string_view tags = trim_unicode_whitespace(tags_json);
  return !tags.empty() && tags != "[]";
}

std::string archive_tags_json(const std::vector<std::string>& tags) {
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing it, so one such tag turns
    // the whole list into "[]".
    return nlohmann::json(tags).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return "[]";  // a tag that is not valid UTF-8
  }
}

std::string archive_materialization(const history::LocalHistoryVersion& version) {
  const bool cloud = version.cloud_version_id && !is_blank(*version.cloud_version_id);
  // Without a cloud id the snapshot path is not looked at, so a version with neither is
  // "local_blob" as well.
  if (!cloud) return "local_blob";
  return is_blank(version.snapshot_rel) ? "cloud_only" : "local_and_cloud";
}

std::string archive_fts_tags_text(std::string_view tags_json) {
  // With exceptions off, malformed text parses to a discarded value, which is not an array and so
  // takes the same exit as valid JSON of another type.
  auto parsed = nlohmann::json::parse(tags_json.begin(), tags_json.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  std::string text;
  bool first = true;
  for (const auto& tag : parsed) {
    // One element that is not a string empties the whole result: ["a",1] gives "", not "a".
    if (!tag.is_string()) return {};
    // The flag, not text.empty(), decides on the space, so an empty first tag still gets its
    // separator: ["","b"] gives " b".
    if (!first) text.push_back(' ');
    first = false;
    text.append(tag.get_ref<const std::string&>());
  }
  return text;
}

// Collects the non-blank parts first and joins them afterwards, so an absent part leaves no double
// space. Summary " Cut ", no change summary and the label lines "Trim" and "Fade" give "Cut Trim
// Fade".
std::string archive_fts_summary_text(const history::LocalHistoryVersion& version) {
  std::vector<std::string> parts;
  auto add_trimmed = [&](const kit::OptionalBox<std::string>& text) {
    if (text && !is_blank(*text)) parts.emplace_back(trim_unicode_whitespace(*text));
  };
  add_trimmed(version.summary);
  add_trimmed(version.change_summary);
  if (version.semantic_operations) {
    std::string labels;
    for (const auto& line : history::adapter_hint_label_lines(*version.semantic_operations)) {
      if (!labels.empty()) labels.push_back(' ');
      labels.append(line);
    }
    if (!labels.empty()) parts.push_back(std::move(labels));
  }
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text.push_back(' ');
    text.append(part);
  }
  return text;
}

ArchiveFileInfo archive_file_info(const AppState& state, std::string_view drive_id, std::string_view file_name) {
  // The temporary object's cache is gone after this call, so a loop over files should keep one
  // ArchiveFileInfos instead.
  return ArchiveFileInfos(state).of(drive_id, file_name);
}

ArchiveFileInfo ArchiveFileInfos::of(std::string_view drive_id, std::string_view file_name) {
  ArchiveFileInfo info{std::string(drive_id), std::string(file_name), std::nullopt, std::nullopt};
  if (!stable_ids_) stable_ids_ = history::load_cloud_history_file_ids(state_.root);
  if (auto it = stable_ids_->find(history::stable_file_id_key(drive_id, file_name)); it != stable_ids_->end())
    info.stable_file_id = it->second;
  auto named = drive_names_.find(drive_id);
  if (named == drive_names_.end()) {
    std::optional<std::string> drive_name;
    if (auto drive = find_drive(state_.root, drive_id); drive.ok() && drive->has_value()) {
      const std::string_view name = trim_unicode_whitespace((*drive)->name);
      if (!name.empty()) drive_name = std::string(name);
    }
    // An unknown drive, a blank name and a failed lookup are all kept as "no name", so that drive
    // is not looked up again by this object.
    named = drive_names_.emplace(std::string(drive_id), std::move(drive_name)).first;
  }
  info.drive_name = named->second;
  return info;
}

}  // namespace kelvo::archive
