// A file's history shown as the user meets it, at 50 000 versions with three storage
// pools each holding a copy of the document: get_local_history through the command
// dispatcher (what the timeline asks: back-fill, pool references, folding) and the host
// bridge's local-history route over HTTP (libcurl, kept-alive connections), one client
// and four at once, with the program's services (make_program_services). Anchors in
// the same run: the record kit's bare read of the same document text (the floor of any
// load) and the bridge's ping route (the floor of a request). Printed: each figure
// beside its goal (command <= 100 ms, bridge request <= 50 ms, >= 50 requests/s with
// four clients) and its anchor. The history is kept between loads while nothing it was
// made from changes (history/documents/kept_views.h): beside the repeated loads, the
// first load of the process (every copy read and parsed) and the first load after a save of the document (one version added through a write handle's
// commit, as a capture saves it: a line appended to the document's journal), through
// the command and through the bridge, which the kept copies answer by applying the
// line (history/documents/kept_view_sources.h). And the first load after a capture
// (record_local_version through the program's services, as the watcher records a
// save: the content stored beside the document, the catalogue and the history index
// written too), through the command and through the bridge, with the count of views
// made from the view before ("derived"); the same with the retention keeping the
// history at its length, so that each capture drops the oldest in its own save; and
// the first loads after a save that adds one and drops the oldest ("…AfterASave…"),
// with the same count.
// And the same command read in a history whose
// stored content the layer analysis cannot read (every version's content analysed at
// its capture, which found no layers), whose captures store such content too.
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "app/program_services.h"
#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "core/command_table.h"
#include "core/data_files.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_size_limit.h"
#include "history/documents/file_history.h"
#include "history/documents/kept_views.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "host_bridge/bridge_server.h"
#include "host_bridge/discovery_file.h"
#include "settings/app_preferences.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kDrive = "drive_local_1";
constexpr std::string_view kFile = "work/poster final.psd";
constexpr size_t kVersions = 50000;

// The hints the layer analysis gives of content it cannot read: its document hint alone,
// of the file's format.
history::SemanticOperations unreadable_content_hints() {
  return {{{"schema", 1},
           {"opType", "layered_document_hint"},
           {"source", "psd_adapter"},
           {"adapterType", "psd"},
           {"label", "semantic:PSD 어댑터"}}};
}

// Content that starts as a Photoshop document does and is none.
std::string unreadable_psd(const std::string& tail) { return "8BPS" + std::string(8, '\xff') + tail; }

// A long-used file's history: two branches, parents, notes and tags on some versions.
// With `unreadable`, each version holds what its capture's analysis gave of content it
// could not read.
history::LocalHistory long_history(size_t count, bool unreadable = false) {
  history::LocalHistory doc = history::new_local_history(std::string(kDrive), std::string(kFile));
  doc.versions.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    history::LocalHistoryVersion v;
    v.id = "ev_" + std::to_string(1700000000000 + i * 1000) + "_" + std::string(32, "0123456789abcdef"[i % 16]);
    v.timestamp_ms = 1700000000000 + i * 1000;
    v.reason = i % 7 == 0 ? "manual_backup" : "auto_saved";
    v.reason_label = i % 7 == 0 ? "수동 백업" : "자동 저장";
    v.size_bytes = 10485760 + i;
    v.snapshot_rel = "History/local/drive_local_1/work__poster final.psd/" + v.id + ".psd";
    if (i % 50 == 0) v.note = "review " + std::to_string(i);
    if (i % 25 == 0) v.tags = {"client", "review"};
    if (i > 0) v.parent_ids = {doc.versions.back().id};
    if (i % 10 == 0) v.branch_id = "take/alt";
    if (unreadable) {
      v.semantic_operations = unreadable_content_hints();
      v.semantic_mode = "adapter";
    }
    doc.versions.push_back(std::move(v));
  }
  return doc;
}

size_t to_string_sink(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One kept-alive connection to the bridge.
class BridgeClient {
 public:
  BridgeClient(const std::string& url, const std::string& token) : url_(url) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  }
  ~BridgeClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;
  // One request; its reply body, empty when it failed.
  std::string get() {
    std::string body;
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, to_string_sink);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK) return {};
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200 ? body : std::string();
  }

 private:
  std::string url_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

class BridgeWorld {
 public:
  // With `unreadable`, every version's stored file holds content the layer analysis
  // cannot read, and so does each capture's.
  explicit BridgeWorld(bool unreadable = false) : unreadable_(unreadable) {
    // Written whole by a save, these 50 000 versions take some 39 MB, past the 32 MiB a
    // document may take (the oldest would be pruned to 41 000): the limit is raised so
    // that every figure is of the same 50 000 versions.
    history::local_history_set_write_max_bytes_for_testing(size_t{64} << 20);
    const history::LocalHistory doc = long_history(kVersions, unreadable);
    text_ = kit::to_json_pretty(doc);
    const std::string rel = history::local_history_rel_path(kDrive, kFile);
    ok_ = write_file_atomic(root_.path(), rel, text_).ok();
    // A real history's folder holds its versions' stored files beside the document: one
    // a version (empty here, named as the store names them), listed by every load that
    // looks references up.
    for (const auto& v : doc.versions) {
      std::FILE* stored = std::fopen((root_.path() / v.snapshot_rel).c_str(), "wb");
      ok_ = ok_ && stored != nullptr;
      if (stored != nullptr && unreadable) {
        const std::string content = unreadable_psd(v.id);
        ok_ = ok_ && std::fwrite(content.data(), 1, content.size(), stored) == content.size();
      }
      if (stored != nullptr) std::fclose(stored);
    }
    history::HistoryStoragePoolsConfig config;
    for (int i = 0; i < 3; ++i) {
      auto path = history::history_rel_to_abs(pools_[i].path(), rel);
      if (!path.ok()) return;
      std::error_code ignored;
      fs::create_directories(path->parent_path(), ignored);
      ok_ = ok_ && write_file_atomic_at(*path, text_).ok();
      config.secondary_pools.push_back({"pool_" + std::to_string(i), pools_[i].path().string(), std::nullopt, i + 1});
    }
    ok_ = ok_ && history::save_history_storage_pools_config(root_.path(), config).ok();
    // A history this long is kept by preferences that keep every version (no cap per
    // file, no tiers): a capture's retention then drops nothing.
    ok_ = ok_ && app_preferences_update(root_.path(), [](AppPreferences& prefs) {
                   prefs.max_versions_per_file = 0;
                   prefs.adaptive_snapshot.tiered_gc_enabled = false;
                   return true;
                 }).ok();
    state_ = make_app_state(root_.path());
    state_->services = make_program_services(nullptr, /*memory_keyring=*/true);
    HostBridgeOptions options;
    options.environment = [home = home_.path()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.string();
      return std::nullopt;
    };
    options.state = state_;
    bridge_ = std::make_unique<HostBridge>(root_.path(), options);
    ok_ = ok_ && bridge_->start().ok();
    if (!ok_) return;
    token_ = nlohmann::json::parse(testing::slurp(discovery_file_path(root_.path()))).at("token").get<std::string>();
    CURL* curl = curl_easy_init();
    char* file = curl_easy_escape(curl, kFile.data(), static_cast<int>(kFile.size()));
    const std::string base = "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/kelvon-host/v1/";
    history_url_ = base + "local-history?driveId=" + std::string(kDrive) + "&fileName=" + file;
    ping_url_ = base + "ping";
    curl_free(file);
    curl_easy_cleanup(curl);
    env_.state = state_;
    env_.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
  ~BridgeWorld() {
    if (bridge_) bridge_->stop();
  }
  bool ok() const { return ok_; }
  const std::string& text() const { return text_; }
  // The version the next save adds to `doc`, a second after the save before: an
  // automatic save of the poster, its id filled with `fill`, naming the last version.
  history::LocalHistoryVersion next_version(const history::LocalHistory& doc, char fill) {
    const uint64_t ms = 1800000000000 + 1000 * ++saves_;
    history::LocalHistoryVersion v;
    v.id = "ev_" + std::to_string(ms) + "_" + std::string(32, fill);
    v.timestamp_ms = ms;
    v.reason = "auto_saved";
    v.reason_label = "자동 저장";
    v.size_bytes = 10485760;
    v.snapshot_rel = "History/local/drive_local_1/work__poster final.psd/" + v.id + ".psd";
    v.parent_ids = {doc.versions.back().id};
    return v;
  }
  // Saves one more version as a capture saves it: through a write handle's commit (a
  // line appended to the journal once the first save has written the document whole).
  bool save_a_version() {
    auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(kFile));
    if (!history.ok()) {
      std::fprintf(stderr, "open for the save: %s\n", history.error().message.c_str());
      return false;
    }
    history::LocalHistoryVersion v = next_version(history->doc(), 'f');
    // At the most versions a document holds, the oldest goes as the newest comes (as
    // retention keeps a history at its bound), its child losing the link to it.
    auto& versions = history->edit().versions;
    versions.erase(versions.begin());
    versions.front().parent_ids.clear();
    versions.push_back(std::move(v));
    auto committed = history->commit(history::load_history_storage_pools_config(root_.path()));
    if (!committed.ok()) std::fprintf(stderr, "save: %s\n", committed.error().message.c_str());
    return committed.ok();
  }
  // The two oldest versions go, the links to them cut. By time: once a capture saved
  // the document it is stored newest first, and a capture's version stays, as its item
  // in the index does.
  static void drop_two_oldest(history::LocalHistoryVersions& versions) {
    for (int i = 0; i < 2; ++i) {
      auto oldest = std::min_element(versions.begin(), versions.end(),
                                     [](const auto& a, const auto& b) { return a.timestamp_ms < b.timestamp_ms; });
      const std::string id = oldest->id;
      versions.erase(oldest);
      for (auto& v : versions) std::erase(v.parent_ids, id);
    }
  }
  // The user's usual save: one version added, newest of all, nothing dropped. Below
  // the bound, first a save that drops the two oldest (its view read, untimed): the
  // history then keeps one version under the most a load keeps.
  bool save_one_new_version_below_the_bound(const std::function<bool()>& read) {
    {
      auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(kFile));
      if (!history.ok()) return false;
      drop_two_oldest(history->edit().versions);
      if (!history->commit(history::load_history_storage_pools_config(root_.path())).ok()) return false;
    }
    if (!read()) return false;
    auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(kFile));
    if (!history.ok()) return false;
    history->edit().versions.push_back(next_version(history->doc(), 'e'));
    return history->commit(history::load_history_storage_pools_config(root_.path())).ok();
  }
  // The same, but the new version is recorded as the program records a save the watcher
  // met: a capture (record_local_version with the program's services), which also stores
  // the version's content beside the document, files it in the archive's catalogue and
  // puts its item into the history index. Timed reads run before the rows whose saves
  // are dated ahead of the clock: the capture's version, dated now, is the newest.
  bool capture_one_new_version_below_the_bound(const std::function<bool()>& read) {
    {
      auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(kFile));
      if (!history.ok()) return false;
      drop_two_oldest(history->edit().versions);
      if (!history->commit(history::load_history_storage_pools_config(root_.path())).ok()) return false;
    }
    if (!read()) return false;
    capture::RecordVersionRequest request;
    request.drive_id = std::string(kDrive);
    request.file_name = std::string(kFile);
    request.reason = "saved";
    std::string content = "poster, capture " + std::to_string(++captures_) + std::string(4096, 'p');
    request.content = unreadable_ ? unreadable_psd(content) : std::move(content);
    auto recorded = capture::record_local_version(*state_, request);
    if (!recorded.ok() || !recorded->is_new) {
      std::fprintf(stderr, "capture: %s\n", recorded.ok() ? "a duplicate" : recorded.error().message.c_str());
      return false;
    }
    return true;
  }
  // The preferences a user keeps, but a cap per file at the history's length: each
  // capture of the full history then drops the oldest in its own save (the retention
  // and its tiers as they come).
  bool keep_at_most_the_history() {
    return app_preferences_update(root_.path(), [](AppPreferences& prefs) {
             const AppPreferences defaults;
             prefs.max_versions_per_file = static_cast<uint32_t>(kVersions);
             prefs.adaptive_snapshot.tiered_gc_enabled = defaults.adaptive_snapshot.tiered_gc_enabled;
             return true;
           }).ok();
  }
  // A capture of the full history: its retention drops the oldest. First a read,
  // untimed, as a reader that looks again a while after the last capture (a view read
  // at once after a capture's writes is kept but not answered again).
  bool capture_one_at_the_cap(const std::function<bool()>& read) {
    if (!read()) return false;
    capture::RecordVersionRequest request;
    request.drive_id = std::string(kDrive);
    request.file_name = std::string(kFile);
    request.reason = "saved";
    request.content = "poster, capture " + std::to_string(++captures_) + std::string(4096, 'p');
    auto recorded = capture::record_local_version(*state_, request);
    if (!recorded.ok() || !recorded->is_new) {
      std::fprintf(stderr, "capture: %s\n", recorded.ok() ? "a duplicate" : recorded.error().message.c_str());
      return false;
    }
    return true;
  }
  // How many views were made from the view before and the save's change.
  size_t views_derived() const {
    auto* views = state_->services->find<history::KeptHistoryViews>();
    return views != nullptr ? views->derived() : 0;
  }
  std::unique_ptr<BridgeClient> history_client() const { return std::make_unique<BridgeClient>(history_url_, token_); }
  std::unique_ptr<BridgeClient> ping_client() const { return std::make_unique<BridgeClient>(ping_url_, token_); }

  // One dispatch, timed until its reply is there; the reply's text, empty when it
  // failed.
  std::string dispatch_reply(double& ms) {
    auto replied = std::make_shared<std::promise<CommandReply>>();
    auto answer = replied->get_future();
    Invocation inv{"get_local_history",
                   nlohmann::json{{"driveId", kDrive}, {"fileName", kFile}},
                   [replied](CommandReply r) { replied->set_value(std::move(r)); }};
    const auto start = Clock::now();
    if (!dispatch_command(table_, env_, std::move(inv))) return {};
    CommandReply reply = answer.get();
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return reply.ok ? std::move(reply.json) : std::string();
  }
  // One dispatch; the history's version count, or -1.
  long long through_dispatcher() {
    double ms = 0;
    const std::string reply = dispatch_reply(ms);
    if (reply.empty()) return -1;
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (!parsed.is_object()) return -1;
    return static_cast<long long>(parsed.at("history").at("versions").size());
  }

 private:
  testing::TempFolder root_;
  testing::TempFolder home_;
  testing::TempFolder pools_[3];
  std::string text_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<HostBridge> bridge_;
  CommandTable table_ = make_command_table();
  CommandEnv env_;
  std::string token_;
  std::string history_url_;
  std::string ping_url_;
  uint64_t saves_ = 0;
  uint64_t captures_ = 0;
  bool unreadable_ = false;
  bool ok_ = false;
};

std::unique_ptr<BridgeWorld>& world_slot() {
  static std::unique_ptr<BridgeWorld> w;
  return w;
}
BridgeWorld& world() {
  if (!world_slot()) world_slot() = std::make_unique<BridgeWorld>();
  return *world_slot();
}
// A new world, as a row that saves expects it: the 50 000 versions, nothing kept, no
// save or capture of the rows before it (`unreadable`: BridgeWorld's).
BridgeWorld& fresh_world(bool unreadable = false) {
  world_slot().reset();
  world_slot() = std::make_unique<BridgeWorld>(unreadable);
  return world();
}

long long version_count_of(const std::string& body) {
  auto reply = nlohmann::json::parse(body, nullptr, false);
  return reply.is_object() && reply.contains("versionCount") ? reply.at("versionCount").get<long long>() : -1;
}

struct Figures {
  double kit_read_ms = 0;
  double command_ms = 0;
  double ping_ms = 0;
  double bridge_ms = 0;
  double four_clients_rps = 0;
  double after_save_ms = 0;
  double bridge_after_save_ms = 0;
  double after_capture_ms = 0;         // after a capture of one new version
  double bridge_after_capture_ms = 0;  // the same through the bridge
  double after_capture_at_cap_ms = 0;         // after a capture that drops the oldest
  double bridge_after_capture_at_cap_ms = 0;  // the same through the bridge
  double after_unreadable_capture_ms = 0;  // after a capture, content the analysis cannot read
  double after_new_version_ms = 0;         // after the user's usual save, one new version
  double bridge_after_new_version_ms = 0;  // the same through the bridge
  double first_load_ms = 0;
};
Figures figures;

void BM_HistoryKitReadAnchor(benchmark::State& state) {
  if (!world().ok()) return state.SkipWithError("set-up failed");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto doc = kit::read_json_text<history::LocalHistory>(world().text());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!doc.ok() || doc->versions.size() != kVersions) return state.SkipWithError("read failed");
  }
  figures.kit_read_ms = median(ms);
  state.counters["median_ms"] = figures.kit_read_ms;
}
BENCHMARK(BM_HistoryKitReadAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

void BM_GetLocalHistoryThroughDispatcherThreePools(benchmark::State& state) {
  if (!world().ok()) return state.SkipWithError("set-up failed");
  // The first load of the process, then the reply checked once, untimed: its parse is
  // the page's work, not the command's.
  if (world().dispatch_reply(figures.first_load_ms).empty()) return state.SkipWithError("unexpected reply");
  if (world().through_dispatcher() != static_cast<long long>(kVersions)) return state.SkipWithError("unexpected reply");
  std::vector<double> ms;
  for (auto _ : state) {
    double one = 0;
    if (world().dispatch_reply(one).empty()) return state.SkipWithError("unexpected reply");
    ms.push_back(one);
  }
  figures.command_ms = median(ms);
  state.counters["median_ms"] = figures.command_ms;
  state.counters["goal_ms"] = 100;
}
BENCHMARK(BM_GetLocalHistoryThroughDispatcherThreePools)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

// The first reads after a capture of one new version (as the watcher records a save),
// just below the bound: the command's, then the bridge's. Defined below.
void BM_GetLocalHistoryAfterACaptureThreePools(benchmark::State& state);
void BM_HostLocalHistoryAfterACaptureThreePools(benchmark::State& state);
BENCHMARK(BM_GetLocalHistoryAfterACaptureThreePools)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);
BENCHMARK(BM_HostLocalHistoryAfterACaptureThreePools)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);
// The same with the retention keeping the history at its length: each capture drops
// the oldest.
void BM_GetLocalHistoryAfterACaptureAtTheCapThreePools(benchmark::State& state);
void BM_HostLocalHistoryAfterACaptureAtTheCapThreePools(benchmark::State& state);
BENCHMARK(BM_GetLocalHistoryAfterACaptureAtTheCapThreePools)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);
BENCHMARK(BM_HostLocalHistoryAfterACaptureAtTheCapThreePools)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);
// The command's, in a history of content the layer analysis cannot read.
void BM_GetLocalHistoryAfterACaptureOfUnreadableContentThreePools(benchmark::State& state);
BENCHMARK(BM_GetLocalHistoryAfterACaptureOfUnreadableContentThreePools)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);

// The first load after a save: answered from the copies kept with the view and the
// line the save appended. The first save writes the document whole (it starts the
// journal) and is not timed.
void BM_GetLocalHistoryAfterASaveThreePools(benchmark::State& state) {
  if (!fresh_world().ok()) return state.SkipWithError("set-up failed");
  if (!world().save_a_version()) return state.SkipWithError("save failed");
  double ignored = 0;
  if (world().dispatch_reply(ignored).empty()) return state.SkipWithError("unexpected reply");
  std::vector<double> ms;
  const size_t derived_before = world().views_derived();
  for (auto _ : state) {
    state.PauseTiming();
    if (!world().save_a_version()) return state.SkipWithError("save failed");
    state.ResumeTiming();
    double one = 0;
    if (world().dispatch_reply(one).empty()) return state.SkipWithError("unexpected reply");
    ms.push_back(one);
  }
  figures.after_save_ms = median(ms);
  state.counters["median_ms"] = figures.after_save_ms;
  state.counters["goal_ms"] = 100;
  state.counters["derived"] = static_cast<double>(world().views_derived() - derived_before);
}
BENCHMARK(BM_GetLocalHistoryAfterASaveThreePools)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

// Reads after the user's usual save, just below the bound: a first save (`read` gives
// its view, untimed; `first_failure` says why when it or the read fails), then in each
// iteration a save (`save`), untimed, and `timed_read` (its milliseconds, none when the reply was
// not the one expected). Sets the counters "median_ms", "goal_ms" (`goal_ms`) and
// "derived" (the views made from the one before and a save's change), and `median_ms`;
// when a save or a read fails the run is skipped with why.
using SaveBelowTheBound = bool (BridgeWorld::*)(const std::function<bool()>&);
void time_reads_after_new_versions(benchmark::State& state, const std::function<bool()>& read,
                                   const char* first_failure, const std::function<std::optional<double>()>& timed_read,
                                   double goal_ms, double& median_ms,
                                   SaveBelowTheBound save = &BridgeWorld::save_one_new_version_below_the_bound) {
  if (!(world().*save)(read) || !read()) return state.SkipWithError(first_failure);
  std::vector<double> ms;
  const size_t derived_before = world().views_derived();
  for (auto _ : state) {
    state.PauseTiming();
    if (!(world().*save)(read)) return state.SkipWithError("save failed");
    state.ResumeTiming();
    const std::optional<double> one = timed_read();
    if (!one) return state.SkipWithError("unexpected reply");
    ms.push_back(*one);
  }
  median_ms = median(ms);
  state.counters["median_ms"] = median_ms;
  state.counters["goal_ms"] = goal_ms;
  state.counters["derived"] = static_cast<double>(world().views_derived() - derived_before);
}

// The same, each read through the command (`dispatch_reply`), against its goal of
// 100 ms; with `read_first`, one untimed read makes the view before the first save.
void time_command_reads_after(benchmark::State& state, const char* first_failure, double& median_ms,
                              SaveBelowTheBound save = &BridgeWorld::save_one_new_version_below_the_bound,
                              bool read_first = false) {
  double ignored = 0;
  const auto read = [&] { return !world().dispatch_reply(ignored).empty(); };
  const auto timed_read = [&]() -> std::optional<double> {
    double one = 0;
    if (world().dispatch_reply(one).empty()) return std::nullopt;
    return one;
  };
  if (read_first && !read()) return state.SkipWithError("unexpected reply");
  time_reads_after_new_versions(state, read, first_failure, timed_read, 100, median_ms, save);
}

// The same, each read a request of the bridge's history route, against its goal of 50 ms.
void time_bridge_reads_after(benchmark::State& state, double& median_ms,
                             SaveBelowTheBound save = &BridgeWorld::save_one_new_version_below_the_bound,
                             bool read_first = false) {
  auto client = world().history_client();
  const auto read = [&] { return version_count_of(client->get()) > static_cast<long long>(kVersions) - 100; };
  const auto timed_read = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    if (!read()) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  if (read_first && !read()) return state.SkipWithError("unexpected reply");
  time_reads_after_new_versions(state, read, "unexpected reply", timed_read, 50, median_ms, save);
}

// The command's first read after the user's usual save (one new version, nothing
// dropped), just below the bound.
void BM_GetLocalHistoryAfterASaveOfOneNewVersionThreePools(benchmark::State& state) {
  if (!fresh_world().ok()) return state.SkipWithError("set-up failed");
  time_command_reads_after(state, "save failed", figures.after_new_version_ms);
}
BENCHMARK(BM_GetLocalHistoryAfterASaveOfOneNewVersionThreePools)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);

void BM_GetLocalHistoryAfterACaptureThreePools(benchmark::State& state) {
  if (!fresh_world().ok()) return state.SkipWithError("set-up failed");
  time_command_reads_after(state, "capture failed", figures.after_capture_ms,
                           &BridgeWorld::capture_one_new_version_below_the_bound);
}

void BM_GetLocalHistoryAfterACaptureOfUnreadableContentThreePools(benchmark::State& state) {
  if (!fresh_world(/*unreadable=*/true).ok()) return state.SkipWithError("set-up failed");
  time_command_reads_after(state, "capture failed", figures.after_unreadable_capture_ms,
                           &BridgeWorld::capture_one_new_version_below_the_bound);
}

void BM_HostLocalHistoryAfterACaptureThreePools(benchmark::State& state) {
  if (!fresh_world().ok()) return state.SkipWithError("set-up failed");
  time_bridge_reads_after(state, figures.bridge_after_capture_ms, &BridgeWorld::capture_one_new_version_below_the_bound);
}

void BM_GetLocalHistoryAfterACaptureAtTheCapThreePools(benchmark::State& state) {
  if (!fresh_world().ok() || !world().keep_at_most_the_history()) return state.SkipWithError("set-up failed");
  time_command_reads_after(state, "capture failed", figures.after_capture_at_cap_ms, &BridgeWorld::capture_one_at_the_cap,
                           /*read_first=*/true);
}

void BM_HostLocalHistoryAfterACaptureAtTheCapThreePools(benchmark::State& state) {
  if (!fresh_world().ok() || !world().keep_at_most_the_history()) return state.SkipWithError("set-up failed");
  time_bridge_reads_after(state, figures.bridge_after_capture_at_cap_ms, &BridgeWorld::capture_one_at_the_cap,
                          /*read_first=*/true);
}

void BM_HostPingAnchor(benchmark::State& state) {
  if (!world().ok()) return state.SkipWithError("set-up failed");
  auto client = world().ping_client();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (client->get().empty()) return state.SkipWithError("ping failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  figures.ping_ms = median(ms);
  state.counters["median_ms"] = figures.ping_ms;
}
BENCHMARK(BM_HostPingAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_HostLocalHistoryOverHttpThreePools(benchmark::State& state) {
  if (!world().ok()) return state.SkipWithError("set-up failed");
  auto client = world().history_client();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (version_count_of(client->get()) < static_cast<long long>(kVersions)) {
      return state.SkipWithError("unexpected reply");
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  figures.bridge_ms = median(ms);
  state.counters["median_ms"] = figures.bridge_ms;
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_HostLocalHistoryOverHttpThreePools)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// The bridge's first request after a save.
void BM_HostLocalHistoryAfterASaveThreePools(benchmark::State& state) {
  if (!fresh_world().ok()) return state.SkipWithError("set-up failed");
  auto client = world().history_client();
  if (!world().save_a_version() || version_count_of(client->get()) < static_cast<long long>(kVersions))
    return state.SkipWithError("unexpected reply");
  std::vector<double> ms;
  const size_t derived_before = world().views_derived();
  for (auto _ : state) {
    state.PauseTiming();
    if (!world().save_a_version()) return state.SkipWithError("save failed");
    state.ResumeTiming();
    const auto start = Clock::now();
    if (version_count_of(client->get()) < static_cast<long long>(kVersions)) {
      return state.SkipWithError("unexpected reply");
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  figures.bridge_after_save_ms = median(ms);
  state.counters["median_ms"] = figures.bridge_after_save_ms;
  state.counters["goal_ms"] = 50;
  state.counters["derived"] = static_cast<double>(world().views_derived() - derived_before);
}
BENCHMARK(BM_HostLocalHistoryAfterASaveThreePools)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

// The bridge's first request after the user's usual save (one new version, nothing
// dropped), just below the bound.
void BM_HostLocalHistoryAfterASaveOfOneNewVersionThreePools(benchmark::State& state) {
  if (!fresh_world().ok()) return state.SkipWithError("set-up failed");
  time_bridge_reads_after(state, figures.bridge_after_new_version_ms);
}
BENCHMARK(BM_HostLocalHistoryAfterASaveOfOneNewVersionThreePools)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);

// Four clients, each on its own connection, asking one after another for 3 s.
void BM_HostLocalHistoryFourClients(benchmark::State& state) {
  if (!world().ok()) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    std::atomic<long> answered{0};
    std::atomic<bool> failed{false};
    const auto until = Clock::now() + std::chrono::seconds(3);
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        auto client = world().history_client();
        while (Clock::now() < until) {
          if (version_count_of(client->get()) < static_cast<long long>(kVersions)) {
            failed = true;
            return;
          }
          ++answered;
        }
      });
    }
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) return state.SkipWithError("unexpected reply");
    figures.four_clients_rps = double(answered) / seconds;
  }
  state.counters["requests_per_s"] = figures.four_clients_rps;
  state.counters["goal_requests_per_s"] = 50;
  std::printf(
      "history at %zu versions, three pools: get_local_history %.1f ms (goal <= 100 ms: %.2fx of it; anchor: the "
      "kit's bare read %.1f ms, %.1fx); the first of the process %.1f ms; the first after a save %.1f ms (goal <= 100 "
      "ms: %.2fx); bridge request %.1f "
      "ms (goal <= 50 ms: %.2fx; anchor: ping %.2f ms); the first after a save %.1f ms (goal <= 50 ms: %.2fx); four "
      "clients %.1f requests/s (goal >= 50: %.2fx)\n",
      kVersions, figures.command_ms, figures.command_ms / 100.0, figures.kit_read_ms,
      figures.kit_read_ms > 0 ? figures.command_ms / figures.kit_read_ms : 0.0, figures.first_load_ms,
      figures.after_save_ms,
      figures.after_save_ms / 100.0, figures.bridge_ms, figures.bridge_ms / 50.0, figures.ping_ms,
      figures.bridge_after_save_ms, figures.bridge_after_save_ms / 50.0, figures.four_clients_rps,
      figures.four_clients_rps / 50.0);
}
BENCHMARK(BM_HostLocalHistoryFourClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace kelvo
