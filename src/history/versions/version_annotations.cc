#include "history/versions/version_annotations.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "base/clock.h"
#include "base/utf8.h"

namespace kelvo::history {
namespace {

void sort_annotations(std::vector<VersionAnnotationEntry>& annotations) {
  std::stable_sort(annotations.begin(), annotations.end(),
                   [](const VersionAnnotationEntry& a, const VersionAnnotationEntry& b) {
                     if (a.created_at != b.created_at) return a.created_at < b.created_at;
                     return a.id < b.id;
                   });
}

}  // namespace

void version_derive_note_tags(LocalHistoryVersion& version) {
  if (version.annotations.empty()) return;
  sort_annotations(version.annotations);
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen;
  std::string note;
  for (const auto& a : version.annotations) {
    for (const auto& tag : a.tags) {
      std::string t(trim_unicode_whitespace(tag));
      if (!t.empty() && seen.insert(t).second) tags.push_back(std::move(t));
    }
    const std::string_view n = trim_unicode_whitespace(a.note);
    if (!n.empty()) note = std::string(n);
  }
  version.tags = std::move(tags);
  version.summary = note.empty() ? std::nullopt : std::optional<std::string>(note);
  version.note = std::move(note);
}

void version_normalize_annotations(LocalHistoryVersion& version) {
  if (version.annotations.empty()) {
    const std::string_view note = trim_unicode_whitespace(version.note);
    std::vector<std::string> tags;
    for (const auto& tag : version.tags) {
      const std::string_view t = trim_unicode_whitespace(tag);
      if (!t.empty()) tags.emplace_back(t);
    }
    if (note.empty() && tags.empty()) return;
    VersionAnnotationEntry legacy;
    legacy.id = "ann_legacy_" + version.id;
    legacy.note = std::string(note);
    legacy.tags = std::move(tags);
    legacy.created_at = version.timestamp_ms != 0 ? version.timestamp_ms : now_ms();
    version.annotations.push_back(std::move(legacy));
  }
  version_derive_note_tags(version);
}

void annotations_remove_id(std::vector<VersionAnnotationEntry>& annotations,
                           std::string_view annotation_id) {
  std::erase_if(annotations, [&](const VersionAnnotationEntry& a) { return a.id == annotation_id; });
}

}  // namespace kelvo::history
