// Choosing the cut for one delta write. "auto" evaluates both cuts against what the
// chunk folder already holds and takes FastCDC only when it would store strictly
// fewer new bytes. The fixed pass runs first; the FastCDC pass, whatever the size of
// the content, only when the fixed pass kept within its budget, and it stops as soon
// as it can no longer win.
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

// The fixed pass's budget: 200 ms, or the time the content takes at 512 MiB/s when
// that is longer (1 GiB: 2 s). A pass slower than that read a slow source or ran on
// a busy processor, and the FastCDC pass would cost as much again.
inline constexpr uint64_t kAutoChunkingBudgetMs = 200;
inline constexpr uint64_t kAutoChunkingBudgetBytesPerSecond = 536870912;

// The budget of the fixed pass over `content_bytes`, in whole milliseconds.
uint64_t auto_chunking_budget_ms(uint64_t content_bytes);

// How far past the end of the first stored fixed piece (or past the start, when none
// is stored) the FastCDC pass looks for one of its own pieces stored before it gives
// up: a history cut by FastCDC shows some of its pieces within a stretch that long.
inline constexpr uint64_t kAutoChunkingFastCdcLookBytes = 67108864;

// What the automatic choice decided and why; the capture reports it.
struct AutoChunkingChoice {
  ChunkingMode chosen = ChunkingMode::fixed_4m;
  uint64_t fixed_new_bytes = 0;
  std::optional<uint64_t> fastcdc_new_bytes;  // only when FastCDC was evaluated
  // Why the FastCDC pass stopped before the end of the content, when it did:
  // "not_fewer" (its new bytes reached the fixed cut's) or "none_stored" (none of its
  // pieces was stored so far); fastcdc_new_bytes is then what it had counted.
  std::optional<std::string> fastcdc_stopped;
  uint64_t evaluation_ms = 0;                 // from the start to the decision
  // "zero_new_fixed", "nothing_stored" or "budget" when FastCDC was not evaluated;
  // absent when it was.
  std::optional<std::string> reason;
  uint64_t content_bytes = 0;
};

struct AutoChunkingResult {
  AutoChunkingChoice choice;
  ChunkPlan plan;  // the chosen cut, hashed: the writer stores it as it is
};

// The automatic choice, in this order:
// 1. the fixed cut (the whole content streamed once, hashed on `pipeline`) adds
//    nothing: fixed, "zero_new_fixed";
// 2. the chunk folder holds nothing at all: each cut would store every byte, so
//    fixed, "nothing_stored";
// 3. the fixed pass took its budget or more (auto_chunking_budget_ms): fixed,
//    "budget";
// 4. otherwise the FastCDC cut streams over the content through its 32 MiB window,
//    its pieces hashed and probed on `pipeline`, and stops reading (fixed) as soon as
//    its new bytes reach the fixed cut's ("not_fewer"), or once its pieces, in order
//    from the start, cover 64 MiB past the end of the first stored fixed piece (past
//    the start when none is) without one of them stored ("none_stored");
// 5. FastCDC when that pass ran to the end with strictly fewer new bytes, fixed
//    otherwise (equal: fixed).
// The content's size sets only the budget. "not_fewer" never changes the decision,
// since the count only grows. "none_stored" is a bet, and it leans to fixed pieces:
// a history cut by FastCDC shows its pieces wherever the content is unchanged, so
// the pass goes on only while it might still find some; it gives up wrongly only
// for a FastCDC history whose every piece in that stretch changed, and then stores
// what the fixed cut does. FastCDC is taken only on the evidence of chunks it would
// reuse, which only a history stored with FastCDC before holds: a history that began
// with fixed pieces keeps them. `clock` times the evaluation (the services' clock).
// Read and path errors are returned.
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
