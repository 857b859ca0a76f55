// Choosing the cut for one delta write. "auto" evaluates the cuts against what the
// chunk folder already holds and takes the one that stores the fewest new bytes,
// reading no more than it must: a new file is cut by the second FastCDC generation
// (1 MiB pieces) in one pass; a history cut that way is recognised in its first
// 32 MiB and then needs one full pass and a short look at fixed pieces; any other
// history is evaluated as before, fixed pieces first, then, within the fixed pass's
// budget, the first FastCDC generation, which stops as soon as it can no longer win.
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
// is stored) the first-generation FastCDC pass looks for one of its own pieces stored
// before it gives up: a history cut by FastCDC shows some of its pieces within a
// stretch that long. The fixed pass after a second-generation pass looks as far past
// that pass's first stored piece for one of the fixed pieces.
inline constexpr uint64_t kAutoChunkingFastCdcLookBytes = 67108864;

// How far from the start the second-generation pass, which runs first, looks for one
// of its pieces stored: about 32 of them, each of which a history cut that way keeps
// wherever the content is unchanged.
inline constexpr uint64_t kAutoChunkingCdcV2LookBytes = 33554432;

// What the automatic choice decided and why; the capture reports it. Each pass that
// ran gives its new bytes (what it had counted when it stopped early) and, when it
// stopped before the end of the content, why: "not_fewer" (its new bytes reached
// those of the cut it was measured against) or "none_stored" (none of its pieces
// was stored so far).
struct AutoChunkingChoice {
  ChunkingMode chosen = ChunkingMode::fixed_4m;
  std::optional<uint64_t> cdc_v2_new_bytes;
  std::optional<std::string> cdc_v2_stopped;  // only "none_stored"
  std::optional<uint64_t> fixed_new_bytes;
  std::optional<std::string> fixed_stopped;
  std::optional<uint64_t> fastcdc_new_bytes;  // the first generation
  std::optional<std::string> fastcdc_stopped;
  uint64_t evaluation_ms = 0;  // from the start to the decision
  // Why the passes that could still follow did not run: "nothing_stored",
  // "zero_new_cdc_v2", "zero_new_fixed" or "budget"; absent when every pass that
  // could matter ran.
  std::optional<std::string> reason;
  uint64_t content_bytes = 0;
};

struct AutoChunkingResult {
  AutoChunkingChoice choice;
  ChunkPlan plan;  // the chosen cut, hashed: the writer stores it as it is
};

// The automatic choice, in this order:
// 1. the chunk folder holds nothing at all: every cut would store every byte, so the
//    content is cut once by the second FastCDC generation, "nothing_stored" (the cut
//    whose later versions store the least; empty content gives an empty fixed plan,
//    "zero_new_fixed");
// 2. the second-generation pass streams over the content, its pieces hashed and
//    probed on `pipeline`, and gives up once its pieces cover 32 MiB from the start
//    without one of them stored ("none_stored": not a history cut that way). When it
//    ran to the end having found some of its pieces stored:
//    a. it adds nothing: second generation, "zero_new_cdc_v2";
//    b. the evaluation took its budget (auto_chunking_budget_ms) or more: second
//       generation, "budget";
//    c. otherwise the fixed pass runs, and stops once its new bytes reach the second
//       generation's ("not_fewer") or once it covers 64 MiB past the end of the
//       first stored second-generation piece without a fixed piece stored
//       ("none_stored"); fixed only when it ran to the end with strictly fewer new
//       bytes, else the second generation;
// 3. otherwise the history was cut by fixed pieces or the first generation: the fixed
//    cut over the whole content; it adds nothing: fixed, "zero_new_fixed"; the
//    evaluation took its budget or more: fixed, "budget";
// 4. the first-generation pass, which stops reading as soon as its new bytes reach
//    the fixed cut's ("not_fewer"), or once its pieces cover 64 MiB past the end of
//    the first stored fixed piece (past the start when none is) without one of them
//    stored ("none_stored");
// 5. the first generation when that pass ran to the end with strictly fewer new
//    bytes, fixed otherwise (equal: fixed).
// A FastCDC cut is taken over a stored history only on the evidence of chunks it
// would reuse, which only a history cut that way holds: a history that began with
// fixed pieces (or the first generation) keeps its cut, and only new files start on
// the second generation. The give-ups are bets that lean to the history's own cut: a
// history cut by FastCDC shows its pieces wherever the content is unchanged, so a
// pass goes on only while it might still find some. `clock` times the evaluation
// (the services' clock). Read and path errors are returned.
IoResult<AutoChunkingResult> choose_chunking_mode_auto(const std::filesystem::path& root,
                                                       std::string_view chunk_dir_rel, ContentSource& source,
                                                       const Clock& clock,
                                                       const ChunkPipeline& pipeline = default_chunk_pipeline());

// True when the trimmed, ASCII-lower-cased text names the content-defined cut ("cdc",
// "fastcdc", "fastcdc_v1" or "fastcdc_v2").
bool is_cdc_mode_name(std::string_view text);

struct ChunkingSelection {
  ChunkingMode mode = ChunkingMode::fixed_4m;
  std::optional<AutoChunkingChoice> choice;  // only for "auto" that evaluated
  std::optional<ChunkPlan> plan;             // the chosen cut when "auto" made one
};

// The cut of one write from the effective mode text: "auto" (trimmed, any ASCII case)
// runs the automatic choice, whose failure falls back to fixed pieces with no
// choice; a content-defined name gives the second FastCDC generation, the cut new
// content-defined versions are stored by; anything else fixed pieces.
ChunkingSelection chunking_mode_select(std::string_view mode_text, const std::filesystem::path& root,
                                       std::string_view chunk_dir_rel, ContentSource& source, const Clock& clock,
                                       const ChunkPipeline& pipeline = default_chunk_pipeline());

// The text a mode is reported by: "fixed_4m", "fastcdc_v1" or "fastcdc_v2".
std::string_view chunking_mode_report_text(ChunkingMode mode);

}  // namespace kelvo::history
