// Opening a layer-level merge of two versions of a Photoshop document in Photoshop:
// the arguments checked, the Photoshop application found among the desktop entries
// the opener lists for the file's type, the merge prepared, then the target version
// and the reference copy of the source version opened with that application. When
// the preparation or the target's opening fails, what the preparation left (the
// pending session, a branch it created) is undone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "core/command_table.h"
#include "core/desktop_opener.h"
#include "semantic_merge/layer_selection_input.h"
#include "semantic_merge/merge_preparation.h"

namespace kelvo::semantic_merge {

inline constexpr uint32_t kPreviewRegionCountMax = 32;

inline constexpr std::string_view kSemanticMergePsdOnlyText =
    "PSD semantic merge는 현재 PSD 파일에서만 이어 작업할 수 있어요.";
inline constexpr std::string_view kPhotoshopNotFoundText =
    "Adobe Photoshop을 찾지 못했어요. Photoshop을 설치하거나, 버전 메뉴의 ‘외부 앱으로 열기’에서 Photoshop을 "
    "선택한 뒤 다시 시도해 주세요.";

// The "semanticLayerCandidates" argument as the command binding reads it
// (read_layer_selection_inputs; an unreadable list rejects the call).
struct LayerSelectionInputs {
  std::vector<MergeSemanticLayerSelectionInput> items;
  static Result<LayerSelectionInputs> from_json(const nlohmann::json& value);
};

// The merge preparation (backup, reference copy, operations, pending session), run
// under the I/O lock by itself: prepare_semantic_merge in the program, a stand-in in tests.
using SemanticMergePreparer =
    std::function<Result<SemanticMergePreparation>(AppState&, SemanticMergeRequest, SemanticMergeBranches&)>;

struct OpenSemanticMergeResult {
  std::optional<std::string> backup_version_id;
  std::optional<std::string> branch_id;
  std::string save_mode;
  bool reference_opened = false;
};

// The reply: {"backupVersionId", "branchId", "saveMode", "referenceOpened"}, absent
// values null.
nlohmann::json open_semantic_merge_result_value(const OpenSemanticMergeResult& result);

// The Photoshop entry the application lookup (os/applications/file_applications.h)
// finds among the applications the opener lists for `file_name`'s type: the first
// whose id or name holds "photoshop" (ASCII case ignored) and neither "elements",
// "express" nor "lightroom". None when the desktop lists none (an Adobe installation
// without a desktop entry cannot be started with the document).
std::optional<DesktopApplication> find_photoshop_app(DesktopOpener& opener, const std::filesystem::path& file_name);

// The command's arguments as sent.
struct OpenSemanticMergeArgs {
  std::string drive_id;
  std::string file_name;
  std::string source_version_id;
  std::string target_version_id;
  std::optional<std::string> save_mode;
  std::optional<std::string> selection_preset;
  std::optional<LayerSelectionInputs> candidates;
  std::optional<uint64_t> preview_region_count;
  std::optional<bool> auto_apply_requested;
  std::optional<std::string> application;  // "applicationBundlePath"
};

// The command. Before anything is written: "invalid_input" for a bad save mode, an
// empty or oversized drive id (8192 bytes), file name (262144) or version id (8192, or
// one starting "path:"), an oversized preset (8192) or application (262144), an
// application that is not a desktop-entry id the opener lists for the file's type
// (never a path or a command line), or candidates breaking check_layer_selection_inputs
// ("invalid_data" when they cannot be written); kSemanticMergePsdOnlyText for a file
// that is neither psd nor psb; kPhotoshopNotFoundText without a Photoshop entry. Then
// `prepare`; then the target version opens through open_history_version_in_default_app
// with the application, the reference copy through the opener. A failed preparation or
// target opening is undone under the I/O lock (the pending session file removed, a
// created branch left for the previous one and deleted; skipped when the lock is
// broken) and its error returned; a failed reference opening only answers
// reference_opened false.
Result<OpenSemanticMergeResult> open_semantic_merge_in_photoshop(AppState& state, OpenSemanticMergeArgs args,
                                                                 const SemanticMergePreparer& prepare);

// The command as the interface calls it: open_semantic_merge_in_photoshop with the
// program's preparation (prepare_semantic_merge), answering
// open_semantic_merge_result_value.
Result<JsonText> history_open_semantic_merge_in_default_app(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& source_version_id,
    const std::string& target_version_id, const std::optional<std::string>& save_mode,
    const std::optional<std::string>& selection_preset, const std::optional<LayerSelectionInputs>& candidates,
    const std::optional<uint64_t>& preview_region_count, const std::optional<bool>& auto_apply_requested,
    const std::optional<std::string>& application_bundle_path);

}  // namespace kelvo::semantic_merge
