// Merging one large folder listing into a full item store: 100 000 listed children of
// one folder (1 000 of them new, 1 000 of the recorded ones gone, 5 000 changed) into
// a map of 500 000 records, the index built for the merge included.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "webdav/items/item_identity.h"
#include "webdav/items/listing_merge.h"

namespace {

using kelvo::webdav::ItemMap;
using kelvo::webdav::PropfindEntry;

constexpr int kListed = 100000;
constexpr int kStoreRecords = 500000;
const std::string kBigFolderId = kelvo::webdav::webdav_item_id("", "big");

std::vector<PropfindEntry> big_listing(int first, int changed_every) {
  std::vector<PropfindEntry> entries;
  entries.reserve(kListed);
  for (int i = first; i < first + kListed; ++i) {
    const int64_t size = (changed_every != 0 && i % changed_every == 0) ? i + 1 : i;
    entries.push_back(PropfindEntry{"file-" + std::to_string(i) + ".psd", false, size, 1700000000.0 + i,
                                    "\"" + std::to_string(i) + "\""});
  }
  return entries;
}

// Records `e` as a child of the folder at `parent_path` exactly as merging a listing of
// it would (the setup writes the records directly: a merge per folder would scan the
// whole map thousands of times before the measurement starts).
void store_child(ItemMap& map, const std::string& parent_path, const std::string& container_id,
                 const PropfindEntry& e) {
  kelvo::webdav::ItemRecord r;
  r.item_id = kelvo::webdav::webdav_item_id(parent_path, e.name);
  r.parent_id = container_id;
  r.path = kelvo::webdav::remote_child_path(parent_path, e.name);
  r.name = e.name;
  r.is_dir = e.is_dir;
  r.size = e.size;
  r.mtime = e.modified;
  r.content_version = kelvo::webdav::webdav_content_version(*r.path, e.is_dir, e.size, e.modified);
  r.etag = e.etag;
  std::string id = r.item_id;
  map.insert_or_assign(std::move(id), std::move(r));
}

ItemMap full_store() {
  ItemMap map;
  map.reserve(kStoreRecords);
  const std::string root(kelvo::webdav::kRootContainerId);
  // The drive: the big folder, and folders of 100 files each for the rest.
  const int folders = (kStoreRecords - kListed - 1) / 101;
  for (int f = 0; f < folders; ++f) store_child(map, "", root, PropfindEntry{"dir-" + std::to_string(f), true, {}, 1.0, {}});
  store_child(map, "", root, PropfindEntry{"big", true, {}, 1.0, {}});
  for (const PropfindEntry& e : big_listing(0, 0)) store_child(map, "/big", kBigFolderId, e);
  for (int f = 0; f < folders; ++f) {
    const std::string name = "dir-" + std::to_string(f);
    const std::string id = kelvo::webdav::webdav_item_id("", name);
    for (int i = 0; i < 100; ++i) store_child(map, "/" + name, id, PropfindEntry{"f" + std::to_string(i), false, i, 2.0, {}});
  }
  return map;
}

void BM_MergeLargeListingIntoFullStore(benchmark::State& state) {
  const ItemMap store = full_store();
  const std::vector<PropfindEntry> listing = big_listing(1000, 20);  // shifted by 1 000, every 20th changed
  for (auto _ : state) {
    state.PauseTiming();
    ItemMap map = store;
    state.ResumeTiming();
    kelvo::webdav::webdav_merge_listing_indexed(map, "/big", kBigFolderId, listing, 1.0);
    benchmark::DoNotOptimize(map);
    state.PauseTiming();
    map = ItemMap();
    state.ResumeTiming();
  }
  state.counters["store_records"] = static_cast<double>(store.size());
  state.counters["listed"] = kListed;
}
BENCHMARK(BM_MergeLargeListingIntoFullStore)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
