// One load and normalisation of a history document in a process of its own, as the
// program's first load after its start: the allocator set as the program sets it,
// nothing allocated before. Run by the history document bench
// (BM_HistoryDocumentLoadAndNormalizeFreshProcess); prints the milliseconds of the
// load and normalisation alone, or nothing when they failed.
//
//   kelvo_bench_load_once DATA_ROOT DRIVE_ID FILE_NAME EXPECTED_VERSIONS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/malloc_reuse.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  (void)kelvo::keep_freed_memory_for_reuse();
  const auto start = std::chrono::steady_clock::now();
  auto doc = kelvo::history::local_history_load(argv[1], argv[2], argv[3]);
  if (!doc.ok()) return 1;
  kelvo::history::local_history_normalize(*doc);
  const auto end = std::chrono::steady_clock::now();
  if (doc->versions.size() != std::strtoull(argv[4], nullptr, 10)) return 1;
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(end - start).count());
  std::fflush(stdout);
  // The document's memory goes with the process, as nothing measured waits for it.
  std::_Exit(0);
}
