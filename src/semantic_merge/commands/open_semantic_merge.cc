/*
 * Prepares a layer merge of two Photoshop versions and opens the target, then the reference copy,
 * in one chosen desktop application. The command wrapper packs its parameters into
 * OpenSemanticMergeArgs and passes the real preparation function; the core checks them, settles
 * the application, builds a SemanticMergeRequest and runs the preparation. Choosing the
 * application before preparing means that a missing one leaves nothing to undo. The
 * SemanticMergeBranches value is shared between the preparation, which fills it, and
 * undo_preparation, which reads it after a failure.
 */
#include "semantic_merge/commands/open_semantic_merge.h"

#include <algorithm>
#include <array>

#include "analysis/psd/psd_layer_analysis.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/argument_types.h"
#include "history/branches/branches.h"
#include "history/documents/pending_semantic_merge_file.h"
#include "history/location/storage_pools_config.h"
#include "history_commands/open/open_commands.h"
#include "os/applications/file_applications.h"
#include "semantic_merge/merge_inputs.h"

namespace kelvo::semantic_merge {
namespace {

// Counted in bytes after trimming, not in characters, so a preset of Korean text in UTF-8 reaches
// the limit at about a third as many letters.
constexpr size_t kPresetMaxBytes = 8192;

// The trimmed text, none when blank; "invalid_input" beyond `limit` bytes.
Result<std::optional<std::string>> optional_trimmed_arg(const std::optional<std::string>& text, size_t limit) {
  // Absent and blank input both become a successful result holding none, so callers test the
  // result for failure first and the optional inside it second.
  if (!text) return std::optional<std::string>{};
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::optional<std::string>{};
  // The limit applies to the trimmed text: with a limit of 8192, 8190 bytes followed by ten spaces
  // are accepted.
  if (trimmed.size() > limit) return failure("invalid_input");
  return std::optional<std::string>(std::string(trimmed));
}

// Undoes what a preparation left: the pending session and a created branch.
void undo_preparation(AppState& state, const SemanticMergeRequest& request, const SemanticMergeBranches& branches) {
  // The lock is taken here because the caller holds none when a step fails. Without it the
  // function returns before touching the session file or the branches.
  auto guard = state.io_lock->lock();
  if (!guard) return;
  (void)clear_pending_semantic_merge(state.root);
  // With no created branch the active branch needs no change, and clearing the session is the
  // whole undo.
  if (!branches.created) return;
  // The switch back comes before the deletion, so that the created branch is no longer the active
  // one when it is removed. Results are discarded because the caller reports the error that led
  // here, not one from the undo.
  const history::HistoryStoragePoolsConfig config = history::load_history_storage_pools_config(state.root);
  (void)history::history_branch_switch_core(state, request.drive_id, request.file_name, branches.previous,
                                            config);
  (void)history::history_branch_delete_core(state, request.drive_id, request.file_name, *branches.created,
                                            config);
}

}  // namespace

// A value that reads as no list becomes an empty one, so after a successful read items cannot tell
// the two apart. A read failure is passed on with its own error.
Result<LayerSelectionInputs> LayerSelectionInputs::from_json(const nlohmann::json& value) {
  auto read = read_layer_selection_inputs(value);
  if (!read.ok()) return std::move(read).take_failure();
  return LayerSelectionInputs{std::move(read).value().value_or(std::vector<MergeSemanticLayerSelectionInput>{})};
}

nlohmann::json open_semantic_merge_result_value(const OpenSemanticMergeResult& r) {
  // Makes a missing id an explicit JSON null, so the reply has the same four keys whatever the
  // merge produced.
  const auto text = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
  nlohmann::json out = nlohmann::json::object();
  out["backupVersionId"] = text(r.backup_version_id);
  out["branchId"] = text(r.branch_id);
  out["saveMode"] = r.save_mode;
  out["referenceOpened"] = r.reference_opened;
  return out;
}

// Only the last path component is used for both the opener's listing and the match, so
// "drafts/cover.psd" is looked up as "cover.psd".
std::optional<DesktopApplication> find_photoshop_app(DesktopOpener& opener, const std::filesystem::path& file_name) {
  auto found = photoshop_application(opener.apps_for(file_name.filename()), file_name.filename());
  if (!found) return std::nullopt;
  return DesktopApplication{std::move(found->bundle_path), std::move(found->display_name)};
}

// Errors up to the application lookup return directly, since nothing has been prepared yet. From
// the call of prepare onwards, a failure of the preparation or of opening the target has to pass
// through undo_preparation before it is returned.
Result<OpenSemanticMergeResult> open_semantic_merge_in_photoshop(AppState& state, OpenSemanticMergeArgs args,
                                                                 const SemanticMergePreparer& prepare) {
  auto save_mode = semantic_merge_save_mode_parse(args.save_mode);
  if (!save_mode.ok()) return failure("invalid_input");
  // These views point into args, which is a local value of this function; its id and name strings
  // must not be moved or changed before the request copies them.
  const std::string_view drive_id = trim_unicode_whitespace(args.drive_id);
  const std::string_view file_name = trim_unicode_whitespace(args.file_name);
  if (drive_id.empty() || drive_id.size() > kMaxIdBytes || file_name.empty() || file_name.size() > kMaxPathBytes)
    return failure("invalid_input");
  auto source = HistoryItemIdRule::check(args.source_version_id);
  if (!source.ok()) return failure("invalid_input");
  auto target = HistoryItemIdRule::check(args.target_version_id);
  if (!target.ok()) return failure("invalid_input");
  // The file type is tested before the preset, application and candidates, so for another type its
  // message wins over an error in those.
  if (!analysis::psd::is_psd_adapter_file(file_name)) return failure(std::string(kSemanticMergePsdOnlyText));
  auto preset = optional_trimmed_arg(args.selection_preset, kPresetMaxBytes);
  if (!preset.ok()) return failure("invalid_input");
  auto application = optional_trimmed_arg(args.application, kMaxPathBytes);
  if (!application.ok()) return failure("invalid_input");
  std::optional<std::vector<MergeSemanticLayerSelectionInput>> candidates;
  // The list is moved out of args, leaving candidates as the single holder until the request takes
  // it over. An absent argument stays none and is checked in that form too.
  if (args.candidates) candidates = std::move(args.candidates->items);
  if (auto checked = check_layer_selection_inputs(candidates); !checked.ok()) return std::move(checked).take_failure();

  // The application: a desktop entry the opener lists for the type, never a path.
  DesktopOpener* opener = state.services ? state.services->find<DesktopOpener>() : nullptr;
  std::string app_id;
  // A named application must be one the opener knows for this file; a mismatch is an error and
  // does not fall back to the Photoshop search, which runs only when no name was given.
  if (application.value()) {
    if (opener == nullptr || !desktop_app_known_for(*opener, std::string(file_name), *application.value()))
      return failure("invalid_input");
    app_id = *application.value();
  } else {
    const auto found = opener ? find_photoshop_app(*opener, std::string(file_name)) : std::nullopt;
    if (!found) return failure(std::string(kPhotoshopNotFoundText));
    app_id = found->desktop_id;
  }

  // The region count is limited while still 64 bits wide and narrowed afterwards: 100 becomes 32,
  // an absent count 0, and 4294967297 also becomes 32 instead of wrapping to 1.
  SemanticMergeRequest request{
      .drive_id = std::string(drive_id),
      .file_name = std::string(file_name),
      .source_version_id = source.value(),
      .target_version_id = target.value(),
      .save_mode = save_mode.value(),
      .preview_region_count =
          uint32_t(std::min<uint64_t>(args.preview_region_count.value_or(0), kPreviewRegionCountMax)),
      .selection_preset = preset.value(),
      .candidates = std::move(candidates),
      .auto_apply_requested = args.auto_apply_requested.value_or(false)};
  // Kept outside the preparation's result and passed by reference, so a branch recorded before a
  // failure is still known to the undo.
  SemanticMergeBranches branches;
  // The preparer takes the request by value, so it works on its own copy and request remains
  // usable for the opening and for the undo.
  auto prepared = prepare(state, request, branches);
  if (!prepared.ok()) {
    undo_preparation(state, request, branches);
    return std::move(prepared).take_failure();
  }
  // The ids come from the request, where they are already trimmed and checked, and app_id is the
  // same one used for the reference, so both documents go to one application.
  auto opened = history_commands::open_history_version_in_default_app(
      state, request.drive_id, request.file_name, request.target_version_id, app_id, std::nullopt, std::nullopt,
      std::nullopt, std::nullopt);
  if (!opened.ok()) {
    undo_preparation(state, request, branches);
    return std::move(opened).take_failure();
  }
  bool reference_opened = false;
  // The merge can be worked on without the reference, so a failure here only leaves the flag
  // false; the session and branch are kept.
  if (prepared->reference_path && opener != nullptr) {
    reference_opened = opener->open_with_desktop_id(*prepared->reference_path, app_id).ok();
  }
  return OpenSemanticMergeResult{prepared->backup_version_id, prepared->branch_id, request.save_mode,
                                 reference_opened};
}

Result<JsonText> history_open_semantic_merge_in_default_app(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& source_version_id,
    const std::string& target_version_id, const std::optional<std::string>& save_mode,
    const std::optional<std::string>& selection_preset, const std::optional<LayerSelectionInputs>& candidates,
    const std::optional<uint64_t>& preview_region_count, const std::optional<bool>& auto_apply_requested,
    const std::optional<std::string>& application_bundle_path) {
  OpenSemanticMergeArgs args{.drive_id = drive_id,
                             .file_name = file_name,
                             .source_version_id = source_version_id,
                             .target_version_id = target_version_id,
                             .save_mode = save_mode,
                             .selection_preset = selection_preset,
                             .candidates = candidates,
                             .preview_region_count = preview_region_count,
                             .auto_apply_requested = auto_apply_requested,
                             .application = application_bundle_path};
  // Passing the preparation as a function pointer is the one choice made here; the checks and the
  // undo belong to the core function.
  auto opened = open_semantic_merge_in_photoshop(state, std::move(args), &prepare_semantic_merge);
  if (!opened.ok()) return std::move(opened).take_failure();
  return JsonText{open_semantic_merge_result_value(opened.value()).dump()};
}

}  // namespace kelvo::semantic_merge
