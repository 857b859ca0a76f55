// Choosing the cut for one delta write. "auto" evaluates both cuts against what the
// chunk folder already holds and takes FastCDC only when it would store strictly
// fewer new bytes, within a budget: the fixed pass must take less than 200 ms and
// the content be at most 512 MiB for the FastCDC pass to run at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io_error.h"
#include "history/chunks/chunk_plan.h"

namespace kelvo::history {

inline constexpr uint64_t kAutoChunkingBudgetMs = 200;
inline constexpr uint64_t kAutoChunkingSizeCapBytes = 536870912;

// What the automatic choice decided and why; the capture reports it.
struct AutoChunkingChoice {
  ChunkingMode chosen = ChunkingMode::fixed_4m;
  uint64_t fixed_new_bytes = 0;
  std::optional<uint64_t> fastcdc_new_bytes;  // only when FastCDC was evaluated
  uint64_t evaluation_ms = 0;                 // from the start to the decision
  // "zero_new_fixed", "budget" or "size_cap" when FastCDC was not evaluated; absent
  // when it was.
  std::optional<std::string> reason;
  uint64_t content_bytes = 0;
};

struct AutoChunkingResult {
  AutoChunkingChoice choice;
  ChunkPlan plan;  // the chosen cut, hashed: the writer stores it as it is
};

// The automatic choice, in this order: the fixed cut adds nothing: fixed,
// "zero_new_fixed"; the fixed pass took 200 ms or more: fixed, "budget"; the content
// is over 512 MiB: fixed, "size_cap"; otherwise FastCDC when its new bytes are
// strictly fewer (equal: fixed). `clock` times the evaluation (the services' clock).
// Read and path errors are returned. The cuts are hashed on `pipeline`.
IoResult<AutoChunkingResult> choose_chunking_mode_auto(const std::filesystem::path& root,
                                                       std::string_view chunk_dir_rel, ContentSource& source,
                                                       const Clock& clock,
                                                       const ChunkPipeline& pipeline = default_chunk_pipeline());

// True when the trimmed, ASCII-lower-cased text is "cdc", "fastcdc" or "fastcdc_v1".
bool is_cdc_mode_name(std::string_view text);

struct ChunkingSelection {
  ChunkingMode mode = ChunkingMode::fixed_4m;
  std::optional<AutoChunkingChoice> choice;  // only for "auto" that evaluated
  std::optional<ChunkPlan> plan;             // the chosen cut when "auto" made one
};

// The cut of one write from the effective mode text: "auto" (trimmed, any ASCII case)
// runs the automatic choice, whose failure falls back to fixed pieces with no
// choice; a FastCDC name gives FastCDC; anything else fixed pieces.
ChunkingSelection chunking_mode_select(std::string_view mode_text, const std::filesystem::path& root,
                                       std::string_view chunk_dir_rel, ContentSource& source, const Clock& clock,
                                       const ChunkPipeline& pipeline = default_chunk_pipeline());

}  // namespace kelvo::history
