/*
 * Decides which branch a new version belongs to and which version is its parent. The branch comes
 * from the context the document was opened in, if that names a known branch, else from the active
 * branch, else "main"; the parent is then the head of that branch. Separately, the version the
 * document was opened from can serve as default parent, with a placeholder added when the history
 * lacks it. That default applies only to a version without parents, so after
 * new_version_fill_branch it has an effect only where no parent was set.
 */
#include "history/branches/new_version_branch.h"

#include <algorithm>

#include "base/utf8.h"
#include "history/branches/branch_ids.h"
#include "history/documents/document_normalize.h"
#include "history/documents/semantic_mode.h"
#include "history/opened_copies/open_context.h"
#include "history/versions/save_reasons.h"

namespace kelvo::history {
namespace {

std::string active_or_main(const LocalHistory& doc) {
  if (doc.active_branch_id) {
    const std::string_view id = trim_unicode_whitespace(*doc.active_branch_id);
    if (!id.empty()) return std::string(id);
  }
  return "main";
}

LocalHistoryVersion opened_version_placeholder(const std::string& id, uint64_t child_timestamp_ms) {
  LocalHistoryVersion v;
  v.id = id;
  v.cloud_version_id = id;
  // The placeholder is dated just before its child: 1000 gives 999. For 0 and 1 the result is 1,
  // which also keeps the unsigned subtraction from wrapping at 0.
  v.timestamp_ms = child_timestamp_ms > 1 ? child_timestamp_ms - 1 : 1;
  v.reason = "saved";
  v.reason_label = std::string(save_reason_label("saved"));
  v.source = "cloud";
  v.storage = RecentItemStorage{"cloud", std::nullopt, std::nullopt};
  v.branch_id = "main";
  v.commit_kind = "snapshot";
  v.semantic_mode = "none";
  return v;
}

}  // namespace

std::optional<std::string> open_context_branch_for(const std::filesystem::path& data_root,
                                                   const LocalHistory& doc) {
  auto context = open_context_for_document(data_root, doc);
  if (!context) return std::nullopt;
  const std::string_view branch = trim_unicode_whitespace(context->branch_id);
  if (branch.empty()) return std::nullopt;
  const std::string wanted = normalize_branch_id(branch);
  // Main counts as known even without a table entry. A context naming a branch that is no longer
  // in the table gives none, so the caller falls back to the active branch.
  const bool known = wanted == "main" || std::any_of(doc.branches.begin(), doc.branches.end(), [&](const auto& b) {
                       return normalize_branch_id(b.branch_id) == wanted;
                     });
  if (!known) return std::nullopt;
  return std::string(branch);
}

void new_version_fill_branch(const std::filesystem::path& data_root, const LocalHistory& doc,
                             LocalHistoryVersion& version) {
  version_fill_defaults(version);
  version_infer_semantic_mode(doc.file_name, version);
  const std::string active = active_or_main(doc);
  const std::string target = open_context_branch_for(data_root, doc).value_or(active);
  // Parents already given are kept only when the version stays on the active branch. With "main"
  // active and a context on "take/a", they are cleared and the head of "take/a" takes their place
  // below.
  if (normalize_branch_id(target) != normalize_branch_id(active)) version.parent_ids.clear();
  version.branch_id = target;
  if (version.parent_ids.empty()) {
    auto head = branch_head_version_id(doc, target);
    // The document may already hold this version as the head, and a version must not become its
    // own parent.
    if (head && *head != version.id) version.parent_ids.push_back(std::move(*head));
  }
}

std::optional<DefaultParent> version_default_parent(const std::filesystem::path& data_root, const LocalHistory& doc,
                                                    const LocalHistoryVersion& version) {
  if (!version.parent_ids.empty()) return std::nullopt;
  auto context = open_context_for_document(data_root, doc);
  if (!context) return std::nullopt;
  std::string opened(trim_unicode_whitespace(context->opened_from_version_id));
  if (opened.empty() || opened == version.id) return std::nullopt;
  // Presence is worked out before `opened` is moved into the result.
  const bool present = std::any_of(doc.versions.begin(), doc.versions.end(),
                                   [&](const LocalHistoryVersion& v) { return v.id == opened; });
  return DefaultParent{std::move(opened), !present};
}

void version_apply_default_parent(LocalHistory* doc, LocalHistoryVersion& version, const DefaultParent& parent) {
  // Without a document the parent id is still set, but no placeholder is stored. `version` must
  // not be an element of doc->versions: the push_back may relocate the elements, and `version` is
  // written afterwards.
  if (parent.needs_placeholder && doc != nullptr)
    doc->versions.push_back(opened_version_placeholder(parent.id, version.timestamp_ms));
  version.parent_ids.push_back(parent.id);
}

void version_set_default_parent(const std::filesystem::path& data_root, LocalHistory& doc,
                                LocalHistoryVersion& version) {
  if (auto parent = version_default_parent(data_root, doc, version)) version_apply_default_parent(&doc, version, *parent);
}

}  // namespace kelvo::history
