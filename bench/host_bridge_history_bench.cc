// The host bridge's local-history route over HTTP (libcurl, one kept-alive connection)
// for a 50 000-version history, beside get_local_history of the same file through the
// command dispatcher, in the same run, on the same data root. The route returns its
// 100 newest rows; the command the whole document.
#include <curl/curl.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "core/app_state.h"
#include "core/command_table.h"
#include "core/data_files.h"
#include "history/documents/document_paths.h"
#include "history/records/local_history_document.h"
#include "host_bridge/bridge_server.h"
#include "host_bridge/discovery_file.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kDrive = "drive_local_1";
constexpr std::string_view kFile = "work/poster final.psd";

// A long-used file's history: two branches, parents, notes and tags on some versions.
history::LocalHistory long_history(size_t count) {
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
    doc.versions.push_back(std::move(v));
  }
  return doc;
}

size_t to_string_sink(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

class BridgeWorld {
 public:
  BridgeWorld() {
    ok_ = write_file_atomic(root_.path(), history::local_history_rel_path(kDrive, kFile),
                            kit::to_json_pretty(long_history(50000)))
              .ok();
    state_ = make_app_state(root_.path());
    HostBridgeOptions options;
    options.environment = [home = home_.path()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.string();
      return std::nullopt;
    };
    options.state = state_;
    bridge_ = std::make_unique<HostBridge>(root_.path(), options);
    ok_ = ok_ && bridge_->start().ok();
    if (!ok_) return;
    const std::string token =
        nlohmann::json::parse(testing::slurp(discovery_file_path(root_.path()))).at("token").get<std::string>();
    curl_ = curl_easy_init();
    char* file = curl_easy_escape(curl_, kFile.data(), static_cast<int>(kFile.size()));
    url_ = "http://127.0.0.1:" + std::to_string(bridge_->port()) +
           "/kelvon-host/v1/local-history?driveId=" + std::string(kDrive) + "&fileName=" + file;
    curl_free(file);
    headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    env_.state = state_;
    env_.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
  ~BridgeWorld() {
    if (headers_) curl_slist_free_all(headers_);
    if (curl_) curl_easy_cleanup(curl_);
    if (bridge_) bridge_->stop();
  }
  bool ok() const { return ok_; }

  // One request; the reply's versionCount, or -1.
  long long over_http() {
    std::string body;
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, to_string_sink);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl_) != CURLE_OK) return -1;
    auto reply = nlohmann::json::parse(body, nullptr, false);
    return reply.is_object() && reply.contains("versionCount") ? reply.at("versionCount").get<long long>() : -1;
  }
  // One dispatch; the history's version count, or -1.
  long long through_dispatcher() {
    auto replied = std::make_shared<std::promise<CommandReply>>();
    auto answer = replied->get_future();
    Invocation inv{"get_local_history",
                   nlohmann::json{{"driveId", kDrive}, {"fileName", kFile}},
                   [replied](CommandReply r) { replied->set_value(std::move(r)); }};
    if (!dispatch_command(table_, env_, std::move(inv))) return -1;
    CommandReply reply = answer.get();
    if (!reply.ok) return -1;
    auto parsed = nlohmann::json::parse(reply.json, nullptr, false);
    if (!parsed.is_object()) return -1;
    return static_cast<long long>(parsed.at("history").at("versions").size());
  }

 private:
  testing::TempFolder root_;
  testing::TempFolder home_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<HostBridge> bridge_;
  CommandTable table_ = make_command_table();
  CommandEnv env_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  bool ok_ = false;
};

BridgeWorld& world() {
  static BridgeWorld w;
  return w;
}

void BM_HostLocalHistoryOverHttp(benchmark::State& state) {
  if (!world().ok()) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    if (world().over_http() != 50000) return state.SkipWithError("unexpected reply");
  }
}
BENCHMARK(BM_HostLocalHistoryOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_GetLocalHistoryThroughDispatcher(benchmark::State& state) {
  if (!world().ok()) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    if (world().through_dispatcher() != 50000) return state.SkipWithError("unexpected reply");
  }
}
BENCHMARK(BM_GetLocalHistoryThroughDispatcher)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace
}  // namespace kelvo
