#include "history/chunks/chunking_choice.h"

#include <algorithm>
#include <chrono>

#include "base/saturating.h"
#include "settings/sections/chunking_mode.h"

namespace kelvo::history {

namespace {

uint64_t elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point start) {
  const auto d = clock.steady_now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

uint64_t auto_chunking_budget_ms(uint64_t content_bytes) {
  // content_bytes * 1000 / rate without overflow for any 64-bit size.
  const uint64_t whole = content_bytes / kAutoChunkingBudgetBytesPerSecond;
  const uint64_t rest = content_bytes % kAutoChunkingBudgetBytesPerSecond;
  const uint64_t at_rate = whole * 1000 + rest * 1000 / kAutoChunkingBudgetBytesPerSecond;
  return std::max(kAutoChunkingBudgetMs, at_rate);
}

IoResult<AutoChunkingResult> choose_chunking_mode_auto(const std::filesystem::path& root,
                                                       std::string_view chunk_dir_rel, ContentSource& source,
                                                       const Clock& clock, const ChunkPipeline& pipeline) {
  const auto start = clock.steady_now();
  auto fixed = plan_chunks(source, ChunkingMode::fixed_4m, pipeline);
  if (!fixed.ok()) return std::move(fixed).take_failure();
  auto fixed_count = count_new_chunk_bytes(root, chunk_dir_rel, *fixed);
  if (!fixed_count.ok()) return std::move(fixed_count).take_failure();

  AutoChunkingResult out;
  AutoChunkingChoice& choice = out.choice;
  choice.content_bytes = fixed->content_bytes;
  choice.fixed_new_bytes = fixed_count->new_bytes;
  choice.evaluation_ms = elapsed_ms(clock, start);
  const auto keep_fixed = [&](const char* reason) {
    choice.chosen = ChunkingMode::fixed_4m;
    choice.reason = reason;
    out.plan = std::move(fixed).value();
    return std::move(out);
  };
  if (choice.fixed_new_bytes == 0) return keep_fixed("zero_new_fixed");
  if (chunk_folder_is_empty(root, chunk_dir_rel)) {
    choice.evaluation_ms = elapsed_ms(clock, start);
    return keep_fixed("nothing_stored");
  }
  choice.evaluation_ms = elapsed_ms(clock, start);
  if (choice.evaluation_ms >= auto_chunking_budget_ms(choice.content_bytes)) return keep_fixed("budget");

  CountLimits limits;
  limits.new_bytes = choice.fixed_new_bytes;
  limits.none_stored_by = add_saturating(fixed_count->first_stored_end, kAutoChunkingFastCdcLookBytes);
  auto cdc = plan_chunks_counting_new(root, chunk_dir_rel, source, ChunkingMode::fastcdc_v1, limits, pipeline);
  if (!cdc.ok()) return std::move(cdc).take_failure();
  choice.fastcdc_new_bytes = cdc->count.new_bytes;
  if (cdc->stopped == CountStop::new_bytes) choice.fastcdc_stopped = "not_fewer";
  if (cdc->stopped == CountStop::none_stored) choice.fastcdc_stopped = "none_stored";
  choice.evaluation_ms = elapsed_ms(clock, start);
  if (cdc->stopped == CountStop::none && cdc->count.new_bytes < choice.fixed_new_bytes) {
    choice.chosen = ChunkingMode::fastcdc_v1;
    out.plan = std::move(cdc->plan);
  } else {
    choice.chosen = ChunkingMode::fixed_4m;
    out.plan = std::move(fixed).value();
  }
  return out;
}

bool is_cdc_mode_name(std::string_view text) { return parse_chunking_mode(text) == "fastcdc_v1"; }

ChunkingSelection chunking_mode_select(std::string_view mode_text, const std::filesystem::path& root,
                                       std::string_view chunk_dir_rel, ContentSource& source, const Clock& clock,
                                       const ChunkPipeline& pipeline) {
  ChunkingSelection out;
  const std::string canonical = parse_chunking_mode(mode_text);
  if (canonical == "auto") {
    auto chosen = choose_chunking_mode_auto(root, chunk_dir_rel, source, clock, pipeline);
    if (!chosen.ok()) return out;
    out.mode = chosen->choice.chosen;
    out.choice = std::move(chosen->choice);
    out.plan = std::move(chosen->plan);
    return out;
  }
  out.mode = canonical == "fastcdc_v1" ? ChunkingMode::fastcdc_v1 : ChunkingMode::fixed_4m;
  return out;
}

}  // namespace kelvo::history
