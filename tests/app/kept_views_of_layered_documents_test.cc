// Histories of Photoshop documents kept between reads, after real captures with the
// program's services (the layer analysis installed). A capture analyses its content
// once; a read then finds nothing left to derive, whatever that content held (layers,
// a document the reader cannot read, bytes that are no document): it writes nothing
// back, the next read is the view kept, the first read after a further capture is
// made without reading the document again, and each view is what a fresh load gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/kept_views_world.h"
#include "app/program_services.h"
#include "base/file_stamp.h"
#include "base/record_kit/record_io.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "core/history_root.h"
#include "history/documents/document_get.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/kept_views.h"
#include "settings/app_preferences.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using history::LocalHistoryGetOptions;

constexpr LocalHistoryGetOptions kTimelineReader{
    .backfill_from_index = true, .resolve_pool_refs = true, .fold_near_duplicates = true};
constexpr LocalHistoryGetOptions kHostReader{
    .backfill_from_index = true, .resolve_pool_refs = true, .resolve_thumb_refs = false};

// A Photoshop document of one text layer whose text is `text`.
std::string psd_with_text(const std::string& text) {
  testing::PsdTextLayer layer{.name = "Title", .text = text + "\r", .font_set = {"ArialMT"}, .runs = {}};
  testing::PsdCompositeSpec spec;
  spec.width = 4;
  spec.height = 3;
  spec.layer_data = testing::psd_test_text_layer_section({layer});
  return testing::make_test_psd_composite(spec);
}

bool holds_op(const history::LocalHistoryVersion& v, const std::string& op_type, const std::string& source) {
  if (!v.semantic_operations) return false;
  for (const nlohmann::json& op : *v.semantic_operations) {
    if (op.value("opType", "") == op_type && op.value("source", "") == source) return true;
  }
  return false;
}

class KeptViewsOfLayeredDocuments : public ::testing::Test {
 protected:
  ~KeptViewsOfLayeredDocuments() override { history::history_journal_set_min_versions_for_testing(0); }

  void start() { testing::start_kept_views_world(root_, state_, views_); }

  void capture(const std::string& content) {
    capture::RecordVersionRequest request;
    request.drive_id = drive_;
    request.file_name = file_;
    request.reason = "saved";
    request.content = content;
    auto recorded = capture::record_local_version(*state_, request);
    ASSERT_TRUE(recorded.ok()) << recorded.error().message;
    ASSERT_TRUE(recorded->is_new);
  }

  // The stamps of the stored document and its journal.
  std::vector<std::optional<FileStamp>> document_stamps() const {
    const fs::path doc = *history::history_rel_to_abs(history_root(root_->path()),
                                                      history::local_history_rel_path(drive_, file_));
    return {file_stamp_at(doc), file_stamp_at(history::history_journal_path(doc))};
  }

  std::string fresh_reply(LocalHistoryGetOptions options) const {
    auto doc = history::local_history_get(*state_, drive_, file_, options);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? kit::to_json_compact(*doc) : std::string();
  }

  // One read through the kept views: the view, and the documents it parsed.
  struct Read {
    std::shared_ptr<const history::LocalHistory> view;
    uint64_t parses = 0;
  };
  Read read(LocalHistoryGetOptions options) {
    const uint64_t before = history::local_history_parses_on_this_thread();
    auto view = history::local_history_get_shared(*state_, drive_, file_, options);
    EXPECT_TRUE(view.ok());
    return {view.ok() ? *view : nullptr, history::local_history_parses_on_this_thread() - before};
  }

  std::unique_ptr<testing::TempFolder> root_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<history::KeptHistoryViews> views_;
  const std::string drive_ = "drive_local_1";
  const std::string file_ = "art/poster.psd";
};

TEST_F(KeptViewsOfLayeredDocuments, AReadDerivesNothingAgainAndTheViewAfterACaptureReadsNoDocument) {
  struct Case {
    const char* what;
    std::function<std::string(int)> content;
    bool layers;  // the analysis finds the text layer
  };
  const std::vector<Case> cases = {
      {"a document with a text layer", [](int n) { return psd_with_text("Spring sale " + std::to_string(n)); },
       true},
      {"a document the reader cannot read",
       [](int n) { return "8BPS" + std::string("\x00\x01\xff damaged ", 12) + std::to_string(n) + std::string(64, 'd'); },
       false},
      {"bytes that are no document", [](int n) { return "poster bytes " + std::to_string(n) + std::string(64, 'p'); },
       false},
  };
  for (const Case& c : cases) {
    for (const LocalHistoryGetOptions options : {LocalHistoryGetOptions{}, kTimelineReader, kHostReader}) {
      SCOPED_TRACE(std::string(c.what) + ", options " + std::to_string(options.backfill_from_index) +
                   std::to_string(options.resolve_thumb_refs));
      start();
      int n = 0;
      // More versions than a read analyses.
      for (; n < 8; ++n) ASSERT_NO_FATAL_FAILURE(capture(c.content(n)));

      const auto stamps = document_stamps();
      const Read first = read(options);
      ASSERT_TRUE(first.view);
      EXPECT_EQ(document_stamps(), stamps) << "the first read wrote the document";
      EXPECT_EQ(kit::to_json_compact(*first.view), fresh_reply(options));
      const Read second = read(options);
      EXPECT_EQ(second.view, first.view) << "the second read is not the view kept";

      ASSERT_NO_FATAL_FAILURE(capture(c.content(n++)));
      const auto captured = document_stamps();
      const Read after = read(options);
      ASSERT_TRUE(after.view);
      EXPECT_EQ(after.parses, 0u) << "the read after a capture read the document again";
      EXPECT_EQ(document_stamps(), captured) << "the read after a capture wrote the document";
      EXPECT_EQ(kit::to_json_compact(*after.view), fresh_reply(options));
      EXPECT_EQ(read(options).view, after.view) << "the view after the capture is not kept";

      size_t with_layers = 0;
      for (const auto& v : after.view->versions) {
        if (holds_op(v, "text_snippet_hint", "psd_adapter")) ++with_layers;
      }
      EXPECT_EQ(with_layers, c.layers ? after.view->versions.size() : 0u);
    }
  }
}

}  // namespace
}  // namespace kelvo
