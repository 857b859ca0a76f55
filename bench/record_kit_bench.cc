// Reading and writing a history-document-sized file: 50 000 records of 30 fields,
// through the record kit and, for comparison, nlohmann's DOM parse and dump(2).
#include <benchmark/benchmark.h>

#include "base/record_kit/record_io.h"

namespace {

// Builds one large synthetic document in memory and times turning it into JSON text and back, with
// two library paths as a yardstick. The record types carry plain data, and their RecordSpec
// specializations tie JSON keys to members so the kit can walk them. The sample document is made
// once, and its text is made once from it by the kit's own pretty writer. Both read benchmarks and
// the DOM behind the dump benchmark start from that text, so a change in the kit's output changes
// their input too.
struct BenchVersion {
  std::string id;
  uint64_t timestamp_ms = 0;
  uint64_t size_bytes = 0;
  std::string reason;
  std::string branch_id;
  std::vector<std::string> parent_ids;
  std::string snapshot_rel;
  std::optional<std::string> thumb_rel;
  std::string sha256;
  bool pinned = false;
  std::string note;
  std::vector<std::string> tags;
  uint32_t chunk_count = 0;
  std::string chunking_mode;
  std::optional<std::string> storage_pool_id;
  bool restorable = true;
  std::string title;
  uint64_t mtime_ms = 0;
  std::string semantic_mode;
  std::vector<std::string> fonts;
  std::string app_name;
  std::string app_version;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t layer_count = 0;
  bool has_snapshot = true;
  std::optional<uint64_t> cloud_synced_at_ms;
  std::string device_id;
  std::string summary;
  uint64_t delta_bytes = 0;
};

// One object holding the whole version list, so an iteration of any benchmark below handles all
// the versions at once rather than a single record.
struct BenchDocument {
  std::string drive_id;
  std::string file_name;
  std::vector<BenchVersion> versions;
};

}  // namespace

namespace kelvo::kit {
// The specialization has to sit in the kit's namespace, which is why the unnamed namespace is
// closed before it and reopened after. It must also come before the first use that would
// instantiate it.
template <>
struct RecordSpec<BenchVersion> {
  using V = BenchVersion;
  static constexpr std::string_view name = "BenchVersion";
  // Each entry pairs a JSON key with a pointer to member, so the member's type comes from the
  // struct and renaming a key here leaves the C++ name alone.
  static constexpr auto fields = std::tuple{
      field("id", &V::id).required(),
      field("timestampMs", &V::timestamp_ms),
      field("sizeBytes", &V::size_bytes),
      field("reason", &V::reason),
      field("branchId", &V::branch_id),
      field("parentIds", &V::parent_ids),
      field("snapshotRel", &V::snapshot_rel),
      field("thumbRel", &V::thumb_rel).when_present(),
      field("sha256", &V::sha256),
      field("pinned", &V::pinned),
      field("note", &V::note),
      field("tags", &V::tags),
      field("chunkCount", &V::chunk_count),
      field("chunkingMode", &V::chunking_mode),
      field("storagePoolId", &V::storage_pool_id).when_present(),
      field("restorable", &V::restorable),
      field("title", &V::title),
      field("mtimeMs", &V::mtime_ms),
      field("semanticMode", &V::semantic_mode),
      field("fonts", &V::fonts),
      field("appName", &V::app_name),
      field("appVersion", &V::app_version),
      field("width", &V::width),
      field("height", &V::height),
      field("layerCount", &V::layer_count),
      field("hasSnapshot", &V::has_snapshot),
      field("cloudSyncedAtMs", &V::cloud_synced_at_ms),
      field("deviceId", &V::device_id),
      field("summary", &V::summary),
      field("deltaBytes", &V::delta_bytes),
  };
};
template <>
struct RecordSpec<BenchDocument> {
  static constexpr std::string_view name = "BenchDocument";
  static constexpr auto fields = std::tuple{
      field("driveId", &BenchDocument::drive_id),
      field("fileName", &BenchDocument::file_name),
      field("versions", &BenchDocument::versions),
  };
};
}  // namespace kelvo::kit

namespace {

// Values depend only on the index, so every run measures the same content.
const BenchDocument& sample_document() {
  static const BenchDocument doc = [] {
    BenchDocument d;
    d.drive_id = "drive_local_1765000000000";
    d.file_name = "projects/poster/메인 포스터 final.psd";
    d.versions.reserve(50000);
    for (int i = 0; i < 50000; ++i) {
      BenchVersion v;
      v.id = "ev_17650000" + std::to_string(i) + "_0f8e2a9b3c4d5e6f708192a3b4c5d6e7";
      // The ull suffix matters: the last step, 49999 * 60000 = 2999940000, would overflow a 32-bit
      // int.
      v.timestamp_ms = 1765000000000ull + i * 60000ull;
      v.size_bytes = 48'000'000 + i * 17;
      v.reason = i % 5 ? "saved" : "auto_saved";
      v.branch_id = "main";
      // Spelled exactly like the id above, so version 7 points at the id of version 6; version 0
      // has no predecessor and names itself.
      v.parent_ids = {"ev_17650000" + std::to_string(i ? i - 1 : 0) + "_0f8e2a9b3c4d5e6f708192a3b4c5d6e7"};
      v.snapshot_rel = "History/local/drive_local/poster.psd/snapshots/" + std::to_string(i) + ".psd";
      // Only odd versions get a thumbnail, so the optional field is exercised both set and unset.
      if (i % 2) v.thumb_rel = "History/local/drive_local/poster.psd/thumbs/" + std::to_string(i) + ".png";
      v.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
      v.pinned = i % 97 == 0;
      // Every 11th note mixes Hangul, quotes and a newline, which makes the writers escape and the
      // readers unescape; the others are empty.
      v.note = i % 11 ? "" : "색상 보정 \"최종\" 검토\n다음 단계";
      v.tags = i % 7 ? std::vector<std::string>{} : std::vector<std::string>{"review", "client"};
      v.chunk_count = 12 + i % 5;
      v.chunking_mode = "fastcdc";
      v.restorable = true;
      v.title = "Poster v" + std::to_string(i);
      // Reads timestamp_ms, so it has to follow that assignment.
      v.mtime_ms = v.timestamp_ms - 250;
      v.semantic_mode = "full";
      v.fonts = {"NotoSansKR-Bold", "Inter-Regular"};
      v.app_name = "Photoshop";
      v.app_version = "26.1.0";
      v.width = 7016;
      v.height = 9933;
      v.layer_count = 143;
      v.device_id = "dev_5b1f0e3a";
      v.summary = "Adjusted the headline kerning and replaced the background photo.";
      v.delta_bytes = 1'250'000 + i;
      d.versions.push_back(std::move(v));
    }
    return d;
  }();
  return doc;
}

const std::string& sample_text() {
  // Built on first use, which the benchmarks reach before their timed loops.
  static const std::string text = kelvo::kit::to_json_pretty(sample_document());
  return text;
}

void BM_KitRead(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto doc = kelvo::kit::read_json_text<BenchDocument>(text);
    if (!doc.ok()) state.SkipWithError(doc.error().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDomParse(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    // Yields a generic tree without filling any BenchVersion, so it does less mapping work than
    // the kit's read.
    auto dom = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_KitWritePretty(benchmark::State& state) {
  const BenchDocument& doc = sample_document();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kelvo::kit::to_json_pretty(doc);
    // The document is constant, so the size from the last pass holds for every pass.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_NlohmannDump2(benchmark::State& state) {
  // Parsed outside the loop, leaving only serialization timed.
  const nlohmann::json dom = nlohmann::json::parse(sample_text());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = dom.dump(2);
    // Taken from the dump's own output, so throughput is based on the bytes it really produced,
    // not on the kit's text.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_KitRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitWritePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump2)->Unit(benchmark::kMillisecond);

}  // namespace
