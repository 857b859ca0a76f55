// The loaded and normalised form of a rich stored document, pinned byte for byte: the
// document carries every kind of field a version can hold, and is loaded under a name
// of each semantic mode (layered document, text with and without a format, opaque).
// The digests were taken from the loader as it stood before its hot paths were
// reworked; a change to any of them is a change of what callers see.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/json.h"

#include "base/record_kit/record_io.h"
#include "core/data_files.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "support/temp_folder.h"

namespace kelvo::history {
namespace {

constexpr std::string_view kRichDrive = "drive_local_1";

uint64_t rich_doc_digest(std::string_view text) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a, 64 bits
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

nlohmann::json rich_doc_op(std::string_view type, std::string_view label = "") {
  nlohmann::json op{{"opType", type}, {"schema", 1}};
  if (!label.empty()) op["label"] = label;
  return op;
}

// Versions in every shape normalising meets: absent and stored semantic fields, lists
// that hold labels, a format hint already, non-objects and an oversized entry; blank
// summaries, a milestone title equal to the note, legacy notes and annotations, stored
// branches with stale heads, parents, several branches, pool and cloud fields.
LocalHistory rich_doc_make(std::string_view file_name, size_t count) {
  LocalHistory doc = new_local_history(std::string(kRichDrive), std::string(file_name));
  doc.active_branch_id = count % 2 == 0 ? "take/alt" : " gone ";
  LocalHistoryBranch stale;
  stale.branch_id = " take/alt ";
  stale.branch_type = " ";
  stale.head_version_id = "ev_missing";
  stale.title = "대안";
  doc.branches.push_back(stale);
  LocalHistoryBranch exp;
  exp.branch_id = "exp/one";
  exp.branch_type = "experiment";
  doc.branches.push_back(exp);
  for (size_t i = 0; i < count; ++i) {
    LocalHistoryVersion v;
    v.id = "ev_" + std::to_string(1700000000000 + i * 1000) + "_" + std::string(20, "0123456789abcdef"[i % 16]);
    v.timestamp_ms = 1700000000000 + (i % 9 == 4 ? i * 1000 - 5000 : i * 1000);
    v.reason = i % 7 == 0 ? "manual_backup" : (i % 11 == 0 ? "cloud_pull" : "auto_saved");
    v.reason_label = i % 7 == 0 ? "수동 백업" : "";
    v.risk_detail = i % 13 == 0 ? "크기 급변" : "";
    v.size_bytes = 10485760 + i;
    v.snapshot_rel = "History/local/drive_local_1/f/" + v.id + (i % 3 == 0 ? ".manifest.json" : ".bin");
    v.pinned = i % 17 == 0;
    if (i % 5 == 0) v.note = i % 10 == 0 ? "검토용 " + std::to_string(i) : "  ";
    if (i % 6 == 0) v.tags = {"client", "review", i % 12 == 0 ? "client" : "final"};
    if (i % 8 == 0) v.annotations = {{"ann_" + std::to_string(i), 1700000000000 + i, "메모", {"a", "b"}}};
    if (i % 19 == 0) v.thumb_rel = "thumbs/" + v.id + ".png";
    if (i % 23 == 0) v.fonts_snapshot = std::vector<std::string>{"Noto Sans", "Inter"};
    if (i % 29 == 0) v.linked_assets = std::vector<LinkedAssetInfo>{{"assets/a.png", std::string(64, 'b')}, {"b.tif", {}}};
    if (i % 31 == 0) v.cloud_version_id = "cv_" + std::to_string(i);
    if (i % 4 == 1) v.source = i % 8 == 1 ? "catalog_stub" : "local";
    if (i % 37 == 0) v.storage = RecentItemStorage{"cloud", "dev1", "hot"};
    if (i > 0) v.parent_ids = {doc.versions.back().id};
    if (i % 14 == 3) v.parent_ids.push_back(doc.versions.front().id);
    switch (i % 10) {
      case 0: v.branch_id = "take/alt"; break;
      case 3: v.branch_id = "exp/one"; break;
      case 6: v.branch_id = "  "; break;
      default: break;
    }
    if (i % 9 == 2) v.commit_kind = "merge";
    if (i % 6 == 1) v.semantic_mode = i % 12 == 1 ? "full" : "";
    if (i % 6 == 4) v.semantic_mode = "adapter";
    if (i % 7 == 2) v.summary = i % 14 == 2 ? "   " : "요약";
    if (i % 15 == 0) v.change_summary = "old summary";
    if (i % 16 == 0) v.ai_summary = "ai";
    if (i % 10 == 0) {
      v.is_milestone = true;
      v.milestone_title = i % 20 == 0 ? v.note : "마일스톤";
    }
    switch (i % 8) {
      case 1: v.semantic_operations = SemanticOperations{}; break;
      case 2:
        v.semantic_operations = SemanticOperations{rich_doc_op("text_change", "제목"), rich_doc_op("font_change", "글꼴"),
                                                   rich_doc_op("layer_change", "레이어"), rich_doc_op("color_change", "색")};
        break;
      case 3: {
        nlohmann::json hint = rich_doc_op("structured_data_hint");
        hint["format"] = "markdown";
        v.semantic_operations = SemanticOperations{hint, 7, "text"};
        break;
      }
      case 5: {
        nlohmann::json big = rich_doc_op("text_change", "큰 항목");
        big["body"] = std::string(9000, 'x');
        v.semantic_operations = SemanticOperations{big, rich_doc_op("asset_change", " 자산 ")};
        break;
      }
      case 6: v.semantic_operations = SemanticOperations{nullptr, nlohmann::json::array()}; break;
      default: break;
    }
    if (i % 12 == 5) v.storage_pool_id = "pool_" + std::to_string(i % 3);
    if (i % 4 == 0) v.content_hash = std::string(64, 'a');
    if (i % 21 == 0) v.cloud_upload_state = "pending";
    doc.versions.push_back(std::move(v));
  }
  return doc;
}

TEST(LocalHistoryLoadResult, RichDocumentsLoadAndNormaliseToPinnedText) {
  struct Case {
    std::string file_name;
    size_t versions;
    size_t bytes;
    uint64_t digest;
  };
  const Case cases[] = {
      {"작업/포스터 최종.psd", 240, 143704, 1810774615167781103ull},
      {"notes/README.md", 240, 160042, 11034635424314815456ull},
      {"tools/run.py", 240, 141769, 11844277367102835275ull},
      {"art/clip.bin", 240, 129439, 3331422833348408752ull},
      {"no_extension", 7, 4643, 6457587713363955454ull},
      {"art/layers.PSB", 1, 1538, 4165366343326750173ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    testing::TempFolder root;
    const std::string rel = local_history_rel_path(kRichDrive, c.file_name);
    ASSERT_TRUE(write_file_atomic(root.path(), rel, kit::to_json_pretty(rich_doc_make(c.file_name, c.versions))).ok());
    auto doc = local_history_load(root.path(), kRichDrive, c.file_name);
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    local_history_normalize(*doc);
    const std::string text = kit::to_json_compact(*doc);
    EXPECT_EQ(text.size(), c.bytes);
    EXPECT_EQ(rich_doc_digest(text), c.digest) << text.substr(0, 4000);
  }
}

}  // namespace
}  // namespace kelvo::history
