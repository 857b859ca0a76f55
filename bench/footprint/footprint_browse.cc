// The whole desktop program (run() of app/desktop_run.h) in the real webview, driven by
// tests/ui/footprint_browse_driver.js through the page harness (support/page_scenario.h),
// with the resident memory of this process and of its web processes written at each
// step of a day's use: the window shown after the first walk, after minutes of
// browsing the History page, after the window has been closed for a while, and once
// it is shown again (with the time from the window's showing to the page showing the
// file and version that were in view).
//
//   kelvo_footprint_browse <folder of the run> <files> <browse seconds> <closed seconds>
//
// The folder of the run holds the program's data under data/ (XDG_DATA_HOME) and the
// protected folder Studio/, set up by bench/footprint.sh, which starts this program
// with a private home on its own display and prints the table. Lines written:
//   walk <TAB> seconds <TAB> histories  (the first walk's end: every file recorded, or
//                                       none more for three minutes)
//   row <TAB> label <TAB> kelvon kB <TAB> kelvon anonymous kB <TAB> web kB, comma-separated
//   page_start_ms <TAB> ms   (from the showing to the new page's script running)
//   reopen_ms <TAB> ms       (from the showing to the file and version shown)
//   reopen_call <TAB> ms <TAB> command   (each call the new page makes until then)
//   reopen_answer <TAB> ms <TAB> command <TAB> bytes   (when its answer went back)
//   reopen_part <TAB> ms <TAB> what   (the new page's start, each part of the view shown,
//                                      the steps of the page's own loading)
//   shown_clock <TAB> s      (the showing on the monotonic clock)
//   detail <TAB> kB <TAB> mapping   (KELVO_FOOTPRINT_DETAIL=1: kelvon's largest mappings)
#include <unistd.h>

#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/long_lived_pool.h"
#include "base/malloc_reuse.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/web_processes.h"
#include "support/page_scenario.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line's number from /proc/<pid>/status ("VmRSS:   1234 kB"), 0 when absent.
long status_kb(const std::string& status, const std::string& key) {
  const size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

// Each allocator arena's free bytes (its top and its bins) and the bytes it holds from
// the system, read from glibc's malloc_info.
std::vector<std::pair<int, std::pair<long, long>>> allocator_arenas() {
  std::vector<std::pair<int, std::pair<long, long>>> arenas;
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return arenas;
  (void)malloc_info(0, out);
  std::fclose(out);
  const std::string xml(text, size);
  std::free(text);
  auto number = [](const std::string& from, size_t at, const std::string& key) {
    const size_t found = from.find(key + "=\"", at);
    return found == std::string::npos ? 0L : std::strtol(from.c_str() + found + key.size() + 2, nullptr, 10);
  };
  for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) {
    const size_t end = xml.find("</heap>", at);
    const std::string heap = xml.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t fast = heap.find("<total type=\"fast\"");
    const size_t rest = heap.find("<total type=\"rest\"");
    const size_t current = heap.find("<system type=\"current\"");
    const long free_bytes = (fast == std::string::npos ? 0 : number(heap, fast, "size")) +
                            (rest == std::string::npos ? 0 : number(heap, rest, "size"));
    const long held = current == std::string::npos ? 0 : number(heap, current, "size");
    arenas.push_back({static_cast<int>(number(heap, 0, "nr")), {free_bytes, held}});
  }
  return arenas;
}

// The `count` mappings of a process (its smaps file) holding the most resident memory,
// anonymous ones together, largest first.
std::vector<std::pair<long, std::string>> largest_mappings(const std::string& smaps_path, size_t count) {
  std::map<std::string, long> by_mapping;
  std::istringstream smaps(read_text(smaps_path));
  std::string line;
  std::string mapping;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 &&
        line.find(':') > 17) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, mapping);
      mapping.erase(0, std::min(mapping.find_first_not_of(' '), mapping.size()));
      if (mapping.empty()) mapping = "[anonymous]";
    } else if (line.starts_with("Rss:")) {
      by_mapping[mapping] += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  std::vector<std::pair<long, std::string>> largest;
  for (const auto& [name, kb] : by_mapping) largest.emplace_back(kb, name);
  std::sort(largest.rbegin(), largest.rend());
  if (largest.size() > count) largest.resize(count);
  return largest;
}

// The main arena's free chunks by size, from malloc_info's bins: the bytes in chunks
// under 8 KiB (at most a page inside: a give-back frees little of them) and in larger ones.
std::pair<long, long> arena0_free_small_and_large() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return {0, 0};
  (void)malloc_info(0, out);
  std::fclose(out);
  const std::string xml(text, size);
  std::free(text);
  const std::string heap = xml.substr(0, xml.find("</heap>"));
  long small = 0, large = 0;
  for (size_t at = heap.find("<size from=\""); at != std::string::npos; at = heap.find("<size from=\"", at + 1)) {
    const long from = std::strtol(heap.c_str() + at + 12, nullptr, 10);
    const size_t total_at = heap.find("total=\"", at);
    if (total_at == std::string::npos) break;
    const long total = std::strtol(heap.c_str() + total_at + 7, nullptr, 10);
    (from < 8192 ? small : large) += total;
  }
  return {small, large};
}

// KELVO_FOOTPRINT_TRIM_PROBE=1: where the main arena's free memory lies, and what one more
// give-back (malloc_trim) would take from the heap now. Changes the rows after it.
void print_trim_probe() {
  const auto [small, large] = arena0_free_small_and_large();
  std::cout << "detail\t" << small / 1024 << "\tfree in arena 0 in chunks under 8 KiB\n";
  std::cout << "detail\t" << large / 1024 << "\tfree in arena 0 in chunks of 8 KiB or more\n";
  auto heap_kb = [] {
    for (const auto& [kb, name] : largest_mappings("/proc/self/smaps", 64)) {
      if (name == "[heap]") return kb;
    }
    return 0L;
  };
  const long before = heap_kb();
  (void)malloc_trim(0);
  std::cout << "detail\t" << before - heap_kb() << "\t[heap] given back by one more malloc_trim\n";
}

void print_detail() {
  // Where the anonymous share lies: in huge pages, in the allocator's free memory
  // (each arena's free bytes out of what it holds), in threads.
  const std::string rollup = read_text("/proc/self/smaps_rollup");
  const std::string status = read_text("/proc/self/status");
  std::cout << "detail\t" << status_kb(rollup, "AnonHugePages") << "\tanonymous in huge pages\n";
  std::cout << "detail\t" << status_kb(status, "RssFile") << "\tfile pages (libraries, data files)\n";
  // Pages other processes map as well (the web engine's libraries while another program
  // on the machine runs them) stay resident whatever this one does.
  std::cout << "detail\t" << status_kb(rollup, "Shared_Clean") << "\tfile pages other processes map too\n";
  std::cout << "detail\t" << status_kb(status, "RssShmem") << "\tshared memory (the display's images)\n";
  std::cout << "detail\t" << status_kb(rollup, "Pss") << "\tproportional share (Pss)\n";
  std::cout << "detail\t" << status_kb(status, "Threads") << "\tthreads (a count)\n";
  for (const auto& [arena, free_and_held] : allocator_arenas()) {
    std::cout << "detail\t" << free_and_held.first / 1024 << "\tfree in allocator arena " << arena << " of "
              << free_and_held.second / 1024 << " kB\n";
  }
  std::cout << "detail\t" << kelvo::LongLivedPool::all_mapped_bytes() / 1024
            << "\tlong-lived pools (the watcher's tables; in [anonymous])\n";
  for (const auto& [kb, name] : largest_mappings("/proc/self/smaps", 12)) {
    std::cout << "detail\t" << kb << "\t" << name << "\n";
  }
}

// A web process's share: its anonymous memory, its file pages, and its largest mappings.
void print_web_detail(pid_t pid, const char* what) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string status = read_text(dir + "/status");
  std::cout << "detail\t" << status_kb(status, "RssAnon") << "\t" << what << " " << pid << ": anonymous\n";
  std::cout << "detail\t" << status_kb(status, "RssFile") << "\t" << what << " " << pid << ": file pages\n";
  for (const auto& [kb, name] : largest_mappings(dir + "/smaps", 6)) {
    std::cout << "detail\t" << kb << "\t" << what << " " << pid << ": " << name << "\n";
  }
}

// The web processes of this process and of its window processes.
std::vector<pid_t> all_web_processes() {
  std::vector<pid_t> all = kelvo::testing::web_processes();
  for (pid_t window : kelvo::testing::window_processes()) {
    for (pid_t pid : kelvo::testing::web_processes(window)) all.push_back(pid);
  }
  return all;
}

std::recursive_mutex& output_lock();

// KELVO_FOOTPRINT_SAMPLE_S=<s>: while the window is closed, every <s> seconds, the
// resident [heap], the main arena's free bytes, and the CPU time each thread (by name)
// used since the last sample: which work runs while no window is shown.
std::map<std::string, long> thread_ticks() {
  std::map<std::string, long> ticks;
  std::error_code ec;
  for (fs::directory_iterator task("/proc/self/task", ec), end; !ec && task != end; task.increment(ec)) {
    const std::string stat = read_text(task->path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 0; i < 13 && rest >> field; ++i) {
      if (i == 11) utime = std::strtol(field.c_str(), nullptr, 10);
      if (i == 12) stime = std::strtol(field.c_str(), nullptr, 10);
    }
    ticks[name] += utime + stime;
  }
  return ticks;
}

void print_sample(int at_s, std::map<std::string, long>& last) {
  long heap = 0;
  for (const auto& [kb, name] : largest_mappings("/proc/self/smaps", 64)) {
    if (name == "[heap]") heap = kb;
  }
  const auto arenas = allocator_arenas();
  const long free0 = arenas.empty() ? 0 : arenas[0].second.first / 1024;
  const long held0 = arenas.empty() ? 0 : arenas[0].second.second / 1024;
  const std::string status = read_text("/proc/self/status");
  std::ostringstream line;
  line << "t=" << at_s << "s rss=" << status_kb(status, "VmRSS") / 1024 << "MB heap=" << heap / 1024
       << "MB arena0 free=" << free0 / 1024 << "MB of " << held0 / 1024 << "MB cpu:";
  if (g_getenv("KELVO_FOOTPRINT_SAMPLE_TRIM") != nullptr) {
    // What a give-back now would take: the rows after it are changed by it.
    const auto [small, large] = arena0_free_small_and_large();
    (void)malloc_trim(0);
    long after = 0;
    for (const auto& [kb, name] : largest_mappings("/proc/self/smaps", 64)) {
      if (name == "[heap]") after = kb;
    }
    line << " trim: free small=" << small / 1048576 << "MB large=" << large / 1048576 << "MB heap after=" << after / 1024
         << "MB;";
  }
  auto now = thread_ticks();
  for (const auto& [name, t] : now) {
    const long d = t - (last.count(name) ? last[name] : 0);
    if (d > 0) line << " " << name << "=" << d;
  }
  last = std::move(now);
  std::lock_guard output(output_lock());
  std::cout << "sample\t" << line.str() << std::endl;
}

void print_row(const std::string& label) {
  const std::string status = read_text("/proc/self/status");
  // The window process first ("w" before its figure), then the web processes: none of
  // them is kelvon's own memory.
  std::string web;
  for (pid_t pid : kelvo::testing::window_processes()) {
    if (!web.empty()) web += ",";
    web += "w" + std::to_string(status_kb(read_text("/proc/" + std::to_string(pid) + "/status"), "VmRSS"));
  }
  for (pid_t pid : all_web_processes()) {
    if (!web.empty()) web += ",";
    web += std::to_string(status_kb(read_text("/proc/" + std::to_string(pid) + "/status"), "VmRSS"));
  }
  std::cout << "row\t" << label << "\t" << status_kb(status, "VmRSS") << "\t" << status_kb(status, "RssAnon") << "\t"
            << web << "\n";
  if (g_getenv("KELVO_FOOTPRINT_DETAIL") != nullptr) {
    print_detail();
    if (g_getenv("KELVO_FOOTPRINT_TRIM_PROBE") != nullptr) print_trim_probe();
    for (pid_t pid : kelvo::testing::window_processes()) print_web_detail(pid, "window process");
    for (pid_t pid : all_web_processes()) print_web_detail(pid, "web process");
  }
  std::cout << std::flush;
}

// How many files of the protected folder have a history (the first walk's progress):
// the file folders of each drive folder (History/local/<drive>/<file>) holding a
// history.json, without going down into the folders of the versions and pictures.
size_t histories(const fs::path& data_root) {
  size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator drive(data_root / "History" / "local", ec), end; !ec && drive != end; drive.increment(ec)) {
    std::error_code inner;
    for (fs::directory_iterator file(drive->path(), inner); !inner && file != end; file.increment(inner)) {
      std::error_code exists;
      if (fs::exists(file->path() / "history.json", exists)) ++count;
    }
  }
  return count;
}

// The count above taken on a thread of its own, so the main thread, which serves the
// page, never waits for a walk of 100 000 folders: look() starts a count when none runs
// and gives the last one finished.
class HistoryCounter {
 public:
  explicit HistoryCounter(fs::path data_root) : data_root_(std::move(data_root)) {}
  ~HistoryCounter() {
    if (thread_.joinable()) thread_.join();
  }
  size_t look() {
    if (!running_.exchange(true)) {
      if (thread_.joinable()) thread_.join();
      thread_ = std::thread([this] {
        last_.store(histories(data_root_));
        running_.store(false);
      });
    }
    return last_.load();
  }

 private:
  fs::path data_root_;
  std::atomic<size_t> last_{0};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// How long the first walk may go on without recording one more file before the run
// goes on without the rest (the line "walk" says how many it recorded).
constexpr auto kWalkStall = std::chrono::minutes(3);

struct Run {
  fs::path dir;
  size_t files = 0;
  Clock::time_point started = Clock::now();
  size_t walked = 0;                    // histories found at the last look
  Clock::time_point walk_grew = started;  // when that count last grew
  bool walk_done = false;
  int closed_seconds = 0;
  int reopened = 0;
  bool reopen_timed = false;  // the reopening's time written
  json in_view = json::object();  // the file and version the page showed at the close
  Clock::time_point shown_at{};
  double shown_wall_ms = 0;  // the same instant on the wall clock (the page's clock counts from it)
  std::optional<kelvo::testing::PageWindow> window;  // the main window, once the page has called
  std::unique_ptr<HistoryCounter> counter;
};

// The lines come from the main thread and from whichever thread answers a call: one
// line is written whole before another begins (the answer of a call answered inside
// the hook takes it again on the same thread).
std::recursive_mutex& output_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// A page call answered with `value`.
void answer_call(kelvo::testing::PageCall& call, const json& value) { call.respond(true, value.dump()); }

// The window closed as the user closes it; once its page and web process have ended and
// `closed_seconds` have passed, the row is written and the window shown again.
void close_for_a_while(Run& run) {
  run.window->close();
  g_timeout_add(100, [](gpointer data) -> gboolean {
    auto* r = static_cast<Run*>(data);
    if (!r->window->page_ended() || !all_web_processes().empty() || !kelvo::testing::window_processes().empty()) {
      return G_SOURCE_CONTINUE;
    }
    if (const char* every = g_getenv("KELVO_FOOTPRINT_SAMPLE_S")) {
      struct Sampler {
        int every_s;
        int at_s = 0;
        int until_s;
        std::map<std::string, long> last = thread_ticks();
      };
      auto* sampler = new Sampler{std::max(1, std::atoi(every)), 0, r->closed_seconds};
      g_timeout_add_seconds(static_cast<guint>(sampler->every_s), [](gpointer s) -> gboolean {
        auto* sm = static_cast<Sampler*>(s);
        sm->at_s += sm->every_s;
        print_sample(sm->at_s, sm->last);
        if (sm->at_s + sm->every_s <= sm->until_s) return G_SOURCE_CONTINUE;
        delete sm;
        return G_SOURCE_REMOVE;
      }, sampler);
    }
    g_timeout_add_seconds(static_cast<guint>(r->closed_seconds), [](gpointer inner) -> gboolean {
      auto* rr = static_cast<Run*>(inner);
      print_row("window closed for " + std::to_string(rr->closed_seconds) + " s");
      ++rr->reopened;
      rr->shown_at = Clock::now();
      rr->shown_wall_ms = std::chrono::duration<double, std::milli>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
      // The showing on the monotonic clock, to set beside a system-wide trace of the
      // processes it starts (perf record -k CLOCK_MONOTONIC).
      std::cout << "shown_clock\t" << std::fixed << std::setprecision(6)
                << std::chrono::duration<double>(rr->shown_at.time_since_epoch()).count() << "\n"
                << std::defaultfloat << std::flush;
      rr->window->show_again();
      return G_SOURCE_REMOVE;
    }, r);
    return G_SOURCE_REMOVE;
  }, &run);
}

}  // namespace

int main(int argc, char** argv) {
  (void)kelvo::keep_freed_memory_for_reuse();  // as kelvon starts (app/main.cc)
  kelvo::keep_little_until_long_work();
  kelvo::testing::open_display_as_the_program();
  if (argc != 5) {
    std::cerr << "usage: kelvo_footprint_browse <folder> <files> <browse seconds> <closed seconds>\n";
    return 2;
  }
  Run run;
  run.dir = fs::absolute(argv[1]);
  run.files = std::stoul(argv[2]);
  run.closed_seconds = std::stoi(argv[4]);
  const fs::path data_root = run.dir / kelvo::testing::kPageDataDir;
  run.counter = std::make_unique<HistoryCounter>(data_root);

  kelvo::testing::PageRun page;
  page.driver = "footprint_browse_driver.js";
  // The window in its own window process (kelvo-window), as the program runs it.
  page.window_program = KELVO_WINDOW_PATH;
  page.given = {{"folder", (run.dir / "Studio").string()}, {"files", run.files}, {"browseSeconds", std::stoi(argv[3])}};
  page.hook = [&run](kelvo::testing::PageApp& app, kelvo::testing::PageCall& call) {
    std::lock_guard output(output_lock());
    if (!run.window) run.window.emplace(app);
    if (run.reopened > 0 && !run.reopen_timed) {
      // Each call the new page makes until it shows the file and version, with when it came.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.shown_at).count();
      std::cout << "reopen_call\t" << ms << "\t" << call.name << "\n";
      // And when its answer goes back, from whichever thread answers.
      call.respond = [respond = std::move(call.respond), name = call.name, shown_at = run.shown_at](bool ok,
                                                                                                  std::string text) {
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shown_at).count();
        {
          std::lock_guard lock(output_lock());
          std::cout << "reopen_answer\t" << at << "\t" << name << "\t" << text.size() << "\n";
        }
        respond(ok, std::move(text));
      };
    }
    if (call.name == "footprint_walked") {
      if (!run.walk_done) {
        const size_t found = run.counter->look();
        const auto now = Clock::now();
        if (found > run.walked) run.walk_grew = now;
        run.walked = found;
        if (found >= run.files || now - run.walk_grew > kWalkStall) {
          run.walk_done = true;
          const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - run.started).count();
          std::cout << "walk\t" << s << "\t" << found << "\n" << std::flush;
        }
      }
      answer_call(call, run.walk_done);
    } else if (call.name == "footprint_row") {
      print_row(kelvo::testing::args_of(call).value("label", std::string()));
      answer_call(call, nullptr);
    } else if (call.name == "footprint_close") {
      run.in_view = kelvo::testing::args_of(call);
      answer_call(call, nullptr);
      close_for_a_while(run);
    } else if (call.name == "footprint_reopened") {
      if (run.reopened > 0) {
        // The new page's script runs: the part of the reopening before the page asks
        // the core for anything.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.shown_at).count();
        std::cout << "page_start_ms\t" << ms << "\n" << std::flush;
      }
      answer_call(call, {{"reopened", run.reopened}, {"inView", run.in_view}});
    } else if (call.name == "footprint_shown") {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.shown_at).count();
      std::cout << "reopen_ms\t" << ms << "\n";
      // When the page began (its clock's origin) and each part of the view came back, on
      // the wall clock from the showing.
      const json shown = kelvo::testing::args_of(call);
      const json origin = shown.is_object() ? shown.value("origin", json()) : json();
      const json seen_at = shown.is_object() ? shown.value("seenAt", json()) : json();
      if (origin.is_number() && seen_at.is_object()) {
        const double from = origin.get<double>() - run.shown_wall_ms;
        std::cout << "reopen_part\t" << static_cast<long>(from) << "\tthe new page's start\n";
        for (const auto& [part, at] : seen_at.items()) {
          if (at.is_number()) std::cout << "reopen_part\t" << static_cast<long>(from + at.get<double>()) << "\t" << part << " shown\n";
        }
        // How the page itself loaded: its text, its modules and styles, its script.
        const json loading = shown.value("loading", json());
        if (loading.is_object()) {
          for (const auto& [step, at] : loading.items()) {
            if (at.is_number()) std::cout << "reopen_part\t" << static_cast<long>(from + at.get<double>()) << "\t" << step << "\n";
          }
        }
      }
      std::cout << std::flush;
      run.reopen_timed = true;
      answer_call(call, nullptr);
    } else {
      return false;
    }
    return true;
  };
  kelvo::testing::ScenarioContext context{run.dir, {argv[0]}};
  json seen;
  const int code = kelvo::testing::run_page(context, seen, page);
  if (seen.contains("error")) {
    std::cerr << "footprint: the driver stopped: " << seen.dump(2) << "\n";
    return 1;
  }
  return code;
}
