// Services: everything a command body or a background job reaches outside its own
// files through. The program builds one at setup (services_for_desktop in app/);
// tests build theirs with fakes (in-memory keyring, a fixed mount table, a recording
// event sink). Nothing here is process-wide: two services objects never share state.
//
// The fixed members are the facilities of the base and OS layers. A feature that
// offers an interface to the features below it (the WebDAV client to the drives, the
// history location to the portable workspaces) declares the interface in its user's
// folder and is installed here with provide(); the user asks with find().
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "core/app_handle.h"
#include "os/credentials/credential_backend.h"
#include "os/volumes/volume_probe.h"
#include "os/volumes/volume_space.h"

namespace kelvo {

// Runs a task off the calling thread (the runtime's task pool in the program).
using TaskSpawner = std::function<void(std::function<void()>)>;

// Appends one activity entry for the data root; failures are the recorder's own.
using ActivityRecorder =
    std::function<void(const std::filesystem::path& root, const std::string& kind, const nlohmann::json& meta)>;
using ActivityBatchRecorder = std::function<void(const std::filesystem::path& root,
                                                 const std::vector<std::pair<std::string, nlohmann::json>>& entries)>;

class Services {
 public:
  // Where events for the pages go; null while no window exists (events are dropped).
  std::shared_ptr<AppHandle> events;
  // The credential store's back end (the Secret Service keyring in the program).
  std::shared_ptr<CredentialBackend> credentials;
  // The mount table: the volumes folders lie on, removable and network media.
  std::shared_ptr<const VolumeProbe> volumes;
  // The free and total space of a folder's volume (statvfs in the program).
  VolumeSpaceProbe volume_space = measure_volume_space;
  // The clock background loops wait on and caches age by.
  std::shared_ptr<const Clock> clock = system_clock_service();
  // Background tasks of the runtime.
  TaskSpawner spawn;
  // Work that waits on the disk or the network (the runtime's blocking pool), so that
  // a task of `spawn` may wait for it.
  TaskSpawner spawn_blocking = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  // The activity log's appender (installed by the activity feature's registration).
  ActivityRecorder record_activity;
  // Several entries in one append (a burst of captures); unset: record_activity for each.
  ActivityBatchRecorder record_activities;
  // After a saved interface language, outside the I/O lock: the desktop rebuilds its menus.
  std::function<void(const std::shared_ptr<AppHandle>&)> ui_locale_changed;
  // After a change the tray menu shows (a drive added or removed, a save conflict
  // noted), from any thread: the desktop refreshes its tray menu. Unset: nothing.
  std::function<void()> tray_refresh;
  // After a piece of background work (a thumbnail drawn), from its thread: the desktop
  // gives the freed memory back now and then (app/background_memory.h). Unset: nothing.
  std::function<void()> background_work_done;

  // Installs the implementation of interface `T`, replacing an earlier one.
  template <class T>
  void provide(std::shared_ptr<T> implementation) {
    extensions_[std::type_index(typeid(T))] = std::move(implementation);
  }
  // The installed implementation of `T`, or null.
  template <class T>
  T* find() const {
    auto it = extensions_.find(std::type_index(typeid(T)));
    return it == extensions_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The installed implementation of `T` as a shared owner, or null.
  template <class T>
  std::shared_ptr<T> find_shared() const {
    auto it = extensions_.find(std::type_index(typeid(T)));
    return it == extensions_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Sends an event to the pages when an event sink exists.
  void emit(std::string_view event, std::string_view payload_json) const {
    if (events) events->emit(event, payload_json);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> extensions_;
};

// Services for tests and tools: an in-memory credential store, the running system's
// mount table, tasks on detached threads, no event sink, no activity recorder.
std::shared_ptr<Services> make_default_services();

}  // namespace kelvo
