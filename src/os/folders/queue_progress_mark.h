// How far kelvon's queue has carried out the placeholder provider's changes, written by
// kelvon as the seed manifest's first line and read by the provider: a place a change
// of the mount left stays empty there until the change is done on the server, whatever
// a listing taken before it says.
//
// The provider numbers its records (the sequence, rising) and writes each change record
// whole before it numbers the next. `seen` is the highest sequence the queue has been
// given (an inbox file, an entry of its pending list, or the mark it wrote before);
// `first_waiting` the lowest sequence of a creation, change or deletion still waiting
// (in the inbox or the pending list), none when nothing waits. A change numbered s is
// carried out (or dropped for good) when s <= seen and s is below first_waiting.
//
// The line: "#queue", TAB, seen, TAB, first_waiting (empty when none), LF. It has fewer
// than five fields, so a manifest reader that does not know it passes over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

struct QueueProgressMark {
  uint64_t seen = 0;
  std::optional<uint64_t> first_waiting;

  // Whether the change numbered `sequence` is carried out by this mark.
  bool carried_out(uint64_t sequence) const {
    return sequence <= seen && (!first_waiting || sequence < *first_waiting);
  }
};

// The mark's line, LF included.
std::string queue_progress_line(const QueueProgressMark& mark);

// The mark of a manifest's text (its first line, with or without its LF); none when the
// text does not begin with one.
std::optional<QueueProgressMark> queue_progress_of_manifest(std::string_view manifest_text);

}  // namespace kelvo
