// kelvo-invoke NAME [ARGS_JSON]: runs one command exactly as the interface would.
// "kelvo-invoke --help" lists the registered commands with their mode; without a
// name it prints its usage and exits with 2.
//
// For developers and tests; not installed for users. The data root follows the same
// rules as kelvon (XDG_DATA_HOME picks the data folder). The reply goes to standard
// output (exit 0); a rejection's text goes to standard error (exit 1). Every event
// emitted meanwhile is printed to standard error as "event NAME PAYLOAD_JSON".
// Asynchronous commands are awaited. The reply is printed as soon as the command
// answers (a capture once its version is committed); the process then waits for the
// thumbnails of the versions the command recorded or asked for (at most
// kThumbnailWait) before it ends.
//
// No desktop runs here: files a command opens go to a recording opener
// (core/recording_desktop_opener.h) that starts nothing and prints each call to
// standard error as "opener ARGV_JSON". KELVO_INVOKE_OPENER_APPS="psd=gimp.desktop,..."
// names the applications it lists for a file type; KELVO_INVOKE_OPENER_FAIL=1 makes
// every start fail.
//
// With KELVO_INVOKE_MEMORY_KEYRING=1 secrets live in memory for the one run instead
// of the desktop keyring (for machines without a Secret Service, such as CI).
// KELVO_INVOKE_HOLD_THUMBNAILS=<fifo> holds the run's first thumbnail job until a
// writer has opened and closed that named pipe (tests of what answers before it).
//
// This file is the program kelvo-invoke-core. kelvo-invoke (app/invoke_front.cc)
// answers the commands that need neither the data root nor a service
// (app/standalone_commands.h) itself and becomes this program, beside it, for
// everything else, with the same arguments and environment.
//
// The allocator is set as the desktop program sets it at start (base/malloc_reuse.h):
// every thread of a command (the chunk hashers, the senders) allocates from the one main
// arena instead of reserving one of its own.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "base/json.h"

#include "core/command_payload.h"
#include "app/command_line_help.h"
#include "app/command_registry.h"
#include "app/program_services.h"
#include "cloud/cloud_upload_worker.h"
#include "app/data_root.h"
#include "app/invoke_output.h"
#include "core/app_handle.h"
#include "core/data_paths.h"
#include "core/recording_desktop_opener.h"
#include "history/location/history_folder_config.h"
#include "history/location/history_move_partial.h"
#include "base/io_error.h"
#include "base/malloc_reuse.h"
#include "os/credentials/credential_backend.h"
#include "os/credentials/memory_credential_backend.h"
#include "os/runtime/runtime.h"
#include "previews/version_thumb_job.h"
#include "previews/version_thumb_worker.h"
#include "watch/file_key_migration.h"

namespace {

constexpr std::chrono::milliseconds kThumbnailWait{std::chrono::minutes(2)};

// The recording opener of this run, printing to standard error.
std::shared_ptr<kelvo::RecordingDesktopOpener> invoke_opener() {
  auto opener = std::make_shared<kelvo::RecordingDesktopOpener>();
  if (const char* apps = std::getenv("KELVO_INVOKE_OPENER_APPS")) {
    std::string list = apps;
    size_t at = 0;
    while (at <= list.size()) {
      const size_t comma = std::min(list.find(',', at), list.size());
      const std::string item = list.substr(at, comma - at);
      const size_t eq = item.find('=');
      if (eq != std::string::npos && eq > 0 && eq + 1 < item.size()) {
        opener->add_app(item.substr(0, eq), {item.substr(eq + 1), item.substr(eq + 1)});
      }
      at = comma + 1;
    }
  }
  if (const char* fail = std::getenv("KELVO_INVOKE_OPENER_FAIL"); fail && std::string(fail) == "1") {
    opener->fail_starts();
  }
  opener->on_call([](const std::vector<std::string>& argv) {
    std::cerr << "opener " << nlohmann::json(argv).dump() << std::endl;
  });
  return opener;
}

// The thumbnail job, its first run held until a writer opened and closed `fifo`
// (KELVO_INVOKE_HOLD_THUMBNAILS).
kelvo::previews::VersionThumbJobRunner held_thumbnail_runner(std::string fifo) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  return [fifo = std::move(fifo), held](const kelvo::AppState& state, const kelvo::previews::VersionThumbJob& job) {
    if (held->exchange(false)) {
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer
      if (fd >= 0) {
        char drained[64];
        while (::read(fd, drained, sizeof drained) > 0) {
        }
        ::close(fd);
      }
    }
    return kelvo::previews::run_version_thumb_job(state, job);
  };
}

}  // namespace

int main(int argc, char** argv) {
  (void)kelvo::keep_freed_memory_for_reuse();
  kelvo::keep_little_until_long_work();
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kelvo::kelvo_invoke_help(kelvo::make_command_table()) << std::flush;
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::cerr << kelvo::kelvo_invoke_usage() << std::flush;
    return 2;
  }
  std::string name = argv[1];
  nlohmann::json args = nlohmann::json::object();
  if (argc == 3) {
    auto parsed = kelvo::parse_command_payload(argv[2]);
    if (!parsed.ok()) {
      std::cerr << "kelvo-invoke: ARGS_JSON is not valid JSON" << std::endl;
      return 2;
    }
    args = std::move(parsed).value();
  }

  const char* memory = std::getenv("KELVO_INVOKE_MEMORY_KEYRING");
  const bool memory_keyring = memory && std::string(memory) == "1";

  auto state = kelvo::make_app_state(kelvo::choose_data_root());
  if (auto layout = kelvo::ensure_data_layout(state->root); !layout.ok()) {
    std::cerr << "kelvo-invoke: cannot create the data folder: " << kelvo::io_error_code(layout.error())
              << std::endl;
    return 1;
  }
  auto events = std::make_shared<kelvo::StderrEvents>();
  kelvo::set_global_app_handle(events);
  state->services = kelvo::make_program_services(events, memory_keyring);
  state->services->provide<kelvo::DesktopOpener>(invoke_opener());
  // The history may live in a folder of its own: take the saved location into use, as
  // the desktop program does at start, before any command reads a history path.
  kelvo::history::history_folder_refresh(state->root, *state->services);
  // What a killed move of the history copied into its target goes, as at the desktop
  // program's start.
  kelvo::history::history_move_partial_finish_at_start(state->root);
  // Histories filed under the older file-name rule move first, as at the program's start.
  (void)kelvo::watch::migrate_file_keys(*state);
  if (const char* hold = std::getenv("KELVO_INVOKE_HOLD_THUMBNAILS"); hold && *hold) {
    kelvo::previews::install_version_thumb_worker(state, held_thumbnail_runner(hold));
  } else {
    kelvo::previews::install_version_thumb_worker(state);
  }
  // The versions a command records go to the cloud history before the run ends.
  auto cloud_uploads = std::make_shared<kelvo::cloud::CloudUploadWorker>(state);

  kelvo::CommandEnv env;
  env.state = state;
  env.app = events;
  env.spawn = [](std::function<void()> task) { kelvo::runtime().spawn(std::move(task)); };

  const kelvo::CommandTable table = kelvo::make_command_table();
  std::promise<kelvo::CommandReply> replied;
  auto reply = replied.get_future();
  kelvo::Invocation invocation{name, std::move(args),
                               [&replied](kelvo::CommandReply r) { replied.set_value(std::move(r)); }};
  if (!kelvo::dispatch_command(table, env, std::move(invocation))) {
    std::cerr << kelvo::command_not_found_text(name) << std::endl;
    return 1;
  }
  kelvo::CommandReply answer = reply.get();
  // The reply goes out now: the thumbnails drawn below never hold it.
  const int exit_code = kelvo::print_invoke_answer(answer);
  cloud_uploads->drain_and_stop();
  // A mount's background listing ends with the run.
  kelvo::stop_drive_seeding(*state->services);
  kelvo::previews::finish_version_thumb_worker(*state->services, kThumbnailWait);
  kelvo::runtime().shutdown();
  return exit_code;
}
