/*
 * Picks how a write's content is cut by comparing how many new bytes the cuts would add to the
 * chunk folder. The automatic choice runs up to three passes over the same source, so the source
 * must allow repeated streaming. Each pass sets limits for the next from its new bytes and its
 * first stored piece, and the winning plan is moved into the result so it need not be hashed
 * again. chunking_mode_select wraps this for a mode text and turns a failed evaluation into fixed
 * pieces.
 */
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

// A pass that reached the end gives no text, so its stopped field stays absent.
std::optional<std::string> stop_text(CountStop stop) {
  if (stop == CountStop::new_bytes) return "not_fewer";
  if (stop == CountStop::none_stored) return "none_stored";
  return std::nullopt;
}

}  // namespace

uint64_t auto_chunking_budget_ms(uint64_t content_bytes) {
  // content_bytes * 1000 / rate without overflow for any 64-bit size.
  const uint64_t whole = content_bytes / kAutoChunkingBudgetBytesPerSecond;
  const uint64_t rest = content_bytes % kAutoChunkingBudgetBytesPerSecond;
  // Splitting keeps both products small: `rest` is below the rate, so rest * 1000 fits easily. For
  // 768 MiB, whole is 1 and rest is 256 MiB, giving 1000 + 500 = 1500 ms.
  const uint64_t at_rate = whole * 1000 + rest * 1000 / kAutoChunkingBudgetBytesPerSecond;
  // The 200 ms floor applies up to about 102 MiB; 50 MiB alone would get only 97 ms.
  return std::max(kAutoChunkingBudgetMs, at_rate);
}

IoResult<AutoChunkingResult> choose_chunking_mode_auto(const std::filesystem::path& root,
                                                       std::string_view chunk_dir_rel, ContentSource& source,
                                                       const Clock& clock, const ChunkPipeline& pipeline) {
  const auto start = clock.steady_now();
  AutoChunkingResult out;
  AutoChunkingChoice& choice = out.choice;
  // Ends the evaluation and may run only once, because it moves `out` away. The byte counts in
  // `choice` must be filled in before the call.
  const auto decided = [&](ChunkingMode mode, ChunkPlan plan, const char* reason) {
    choice.chosen = mode;
    if (reason != nullptr) choice.reason = reason;
    choice.evaluation_ms = elapsed_ms(clock, start);
    out.plan = std::move(plan);
    // `out` is captured by reference, so returning it without the move would copy the whole plan.
    return std::move(out);
  };

  if (chunk_folder_is_empty(root, chunk_dir_rel)) {
    auto v2 = plan_chunks(source, ChunkingMode::fastcdc_v2, pipeline);
    if (!v2.ok()) return std::move(v2).take_failure();
    choice.content_bytes = v2->content_bytes;
    if (v2->content_bytes == 0) {
      choice.fixed_new_bytes = 0;
      ChunkPlan empty;
      empty.mode = ChunkingMode::fixed_4m;
      return decided(ChunkingMode::fixed_4m, std::move(empty), "zero_new_fixed");
    }
    // With an empty folder all bytes are new, so no piece needs probing.
    choice.cdc_v2_new_bytes = v2->content_bytes;
    return decided(ChunkingMode::fastcdc_v2, std::move(v2).value(), "nothing_stored");
  }

  // A history cut by the second generation shows its pieces early.
  CountLimits v2_limits;
  // new_bytes keeps its maximum, as there is no other cut to measure against yet.
  v2_limits.none_stored_by = kAutoChunkingCdcV2LookBytes;
  auto v2 = plan_chunks_counting_new(root, chunk_dir_rel, source, ChunkingMode::fastcdc_v2, v2_limits, pipeline);
  if (!v2.ok()) return std::move(v2).take_failure();
  choice.cdc_v2_new_bytes = v2->count.new_bytes;
  choice.cdc_v2_stopped = stop_text(v2->stopped);
  // Reaching the end is not enough: 10 MiB with no stored piece never covers the 32 MiB look, so
  // it ends with stopped none and first_stored_end 0, and goes on to the fixed pass.
  if (v2->stopped == CountStop::none && v2->count.first_stored_end != 0) {
    choice.content_bytes = v2->plan.content_bytes;
    if (v2->count.new_bytes == 0) return decided(ChunkingMode::fastcdc_v2, std::move(v2->plan), "zero_new_cdc_v2");
    if (elapsed_ms(clock, start) >= auto_chunking_budget_ms(choice.content_bytes)) {
      return decided(ChunkingMode::fastcdc_v2, std::move(v2->plan), "budget");
    }
    // Fixed pieces win only in a history that holds them too.
    CountLimits fixed_limits;
    // Stopping at equality is right because fixed pieces must be strictly fewer to win.
    fixed_limits.new_bytes = v2->count.new_bytes;
    fixed_limits.none_stored_by = add_saturating(v2->count.first_stored_end, kAutoChunkingFastCdcLookBytes);
    auto fixed = plan_chunks_counting_new(root, chunk_dir_rel, source, ChunkingMode::fixed_4m, fixed_limits, pipeline);
    if (!fixed.ok()) return std::move(fixed).take_failure();
    choice.fixed_new_bytes = fixed->count.new_bytes;
    choice.fixed_stopped = stop_text(fixed->stopped);
    // A stopped pass has only a partial count. With a first stored end of 1 MiB the fixed pass may
    // give up after 68 MiB, which is less than a second-generation count of 100 MiB but proves
    // nothing.
    if (fixed->stopped == CountStop::none && fixed->count.new_bytes < v2->count.new_bytes) {
      return decided(ChunkingMode::fixed_4m, std::move(fixed->plan), nullptr);
    }
    return decided(ChunkingMode::fastcdc_v2, std::move(v2->plan), nullptr);
  }

  // This plan is made whole, without limits, because it is also the fallback if the next pass
  // loses.
  auto fixed = plan_chunks(source, ChunkingMode::fixed_4m, pipeline);
  if (!fixed.ok()) return std::move(fixed).take_failure();
  auto fixed_count = count_new_chunk_bytes(root, chunk_dir_rel, *fixed);
  if (!fixed_count.ok()) return std::move(fixed_count).take_failure();
  choice.content_bytes = fixed->content_bytes;
  choice.fixed_new_bytes = fixed_count->new_bytes;
  if (fixed_count->new_bytes == 0) return decided(ChunkingMode::fixed_4m, std::move(fixed).value(), "zero_new_fixed");
  // The time runs from the start of the evaluation, so the second-generation look counts too. For
  // 1 GiB the limit is 2000 ms.
  if (elapsed_ms(clock, start) >= auto_chunking_budget_ms(choice.content_bytes)) {
    return decided(ChunkingMode::fixed_4m, std::move(fixed).value(), "budget");
  }

  CountLimits limits;
  limits.new_bytes = fixed_count->new_bytes;
  // With no fixed piece stored, first_stored_end is 0 and the look ends 64 MiB from the start.
  limits.none_stored_by = add_saturating(fixed_count->first_stored_end, kAutoChunkingFastCdcLookBytes);
  auto cdc = plan_chunks_counting_new(root, chunk_dir_rel, source, ChunkingMode::fastcdc_v1, limits, pipeline);
  if (!cdc.ok()) return std::move(cdc).take_failure();
  choice.fastcdc_new_bytes = cdc->count.new_bytes;
  choice.fastcdc_stopped = stop_text(cdc->stopped);
  if (cdc->stopped == CountStop::none && cdc->count.new_bytes < fixed_count->new_bytes) {
    return decided(ChunkingMode::fastcdc_v1, std::move(cdc->plan), nullptr);
  }
  return decided(ChunkingMode::fixed_4m, std::move(fixed).value(), nullptr);
}

bool is_cdc_mode_name(std::string_view text) { return parse_chunking_mode(text) == "fastcdc_v1"; }

ChunkingSelection chunking_mode_select(std::string_view mode_text, const std::filesystem::path& root,
                                       std::string_view chunk_dir_rel, ContentSource& source, const Clock& clock,
                                       const ChunkPipeline& pipeline) {
  ChunkingSelection out;
  const std::string canonical = parse_chunking_mode(mode_text);
  if (canonical == "auto") {
    auto chosen = choose_chunking_mode_auto(root, chunk_dir_rel, source, clock, pipeline);
    // The error is dropped here; `out` still has its fixed default, with no choice and no plan.
    if (!chosen.ok()) return out;
    out.mode = chosen->choice.chosen;
    out.choice = std::move(chosen->choice);
    out.plan = std::move(chosen->plan);
    return out;
  }
  // The parser's one name for content-defined cuts maps to the second generation; the first is
  // reached only through "auto". No plan is made on this path.
  out.mode = canonical == "fastcdc_v1" ? ChunkingMode::fastcdc_v2 : ChunkingMode::fixed_4m;
  return out;
}

std::string_view chunking_mode_report_text(ChunkingMode mode) {
  switch (mode) {
    case ChunkingMode::fastcdc_v1:
      return "fastcdc_v1";
    case ChunkingMode::fastcdc_v2:
      return "fastcdc_v2";
    // Leaves the switch for the shared return, which also covers a value outside the enum.
    case ChunkingMode::fixed_4m:
      break;
  }
  return "fixed_4m";
}

}  // namespace kelvo::history
