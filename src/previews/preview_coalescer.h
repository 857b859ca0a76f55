// Concurrent requests for one picture share one render: a table from a request key to
// the render in flight for it. A request that finds a render of its key in flight
// waits for that render's outcome (the same bytes or the same error text) instead of
// starting another; the entry leaves the table when its render is done, so the table
// keeps no pictures and an error is never kept for the next request.
//
// Locks: the table's mutex only around a look-up, an insertion or a removal; an
// entry's mutex only around storing or reading its outcome. The table's mutex is never
// taken while an entry's mutex is held, and no lock is held during a render.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::previews {

class PreviewCoalescer {
 public:
  using Render = std::function<Result<std::string>()>;

  // Runs `render` unless a render of `key` is in flight, in which case it waits for
  // that one and returns a copy of its outcome. Two renders of one key never run at
  // the same time: an entry that already holds its outcome hands it out and is never
  // rendered again, and the finished render removes the key only while the key still
  // maps to its own entry. A render that throws gives "preview_coalesce_done" to its
  // caller and every waiter (and a line on standard error).
  Result<std::string> run(std::string_view key, const Render& render);

  // Keys with a render in flight (for tests and diagnostics).
  size_t in_flight() const;

 private:
  struct Entry;
  mutable std::mutex table_mutex_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> table_;
};

}  // namespace kelvo::previews
