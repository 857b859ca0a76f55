/*
 * Turns the pending list into work done, entries dropped and entries kept, then merges that result
 * into whatever the list holds by then. queue_drain loads a snapshot, priority_order ranks it by
 * index, and each entry in turn passes the type check, the drop rules, the request's filters, the
 * due time and the holds before queue_process_entry runs it. Changes that wait or fail are
 * remembered by item and by place, so that later changes to the same things wait as well. The
 * closing merge matches entries by queue_entry_key, which must therefore stay the same for an
 * entry during the walk.
 */
#include "cloud_files/queue_drain.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "cloud_files/queue_files.h"
#include "cloud_files/queue_trace.h"
#include "drives/drive_registry.h"

namespace kelvo::cloud_files {

namespace {

constexpr std::string_view kDefaultDriveLabel = "드라이브";

// A clock set before the epoch gives 0 rather than a negative time.
double system_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms <= 0 ? 0.0 : static_cast<double>(ms) / 1000.0;
}

bool contains(const std::optional<std::string>& text, std::string_view word) {
  return text && text->find(word) != std::string::npos;
}

bool is_change(const QueueEntry& e) { return e.type == "create" || e.type == "modify" || e.type == "delete"; }

// The NUL keeps the two ids apart: "a" with "bc" and "ab" with "c" give different keys.
std::string item_key(const QueueEntry& e) { return e.domain_id + '\0' + e.item_id; }

bool last_error_is_lookup(const QueueEntry& e) {
  return contains(e.last_error, "item_not_in_items") || contains(e.last_error, "items_not_found") ||
         contains(e.last_error, "path_not_found");
}

// The drop rule an entry of a known type matches, as its line; none when it matches none.
std::optional<std::string> drop_line(const QueueEntry& e, const std::unordered_set<std::string>& drive_ids) {
  // Captures the entry by reference, so it is used only inside this call.
  auto line = [&e](std::string_view rest) {
    return "[queue] drop_irrecoverable type=" + e.type + " itemId=" + e.item_id + " err=" + std::string(rest);
  };
  // The drive is checked first, so an entry of an unregistered drive is dropped for that reason
  // whatever its type or attempts.
  if (!drive_ids.contains(e.domain_id)) return line("unknown_domain_id domainId=" + e.domain_id);
  if (is_change(e) && !e.target_path) return line("missing_target_path");
  if (e.type == "warmup" && e.item_id == kTrashContainerId) return line("invalid_trash_warmup");
  // Attempts counts earlier failures, so three tries must have failed, the latest with a
  // missing-file text, before the change is given up.
  if ((e.type == "create" || e.type == "modify") && e.contents_path && e.attempts >= 3 &&
      (contains(e.last_error, "No such file or directory") || contains(e.last_error, "os error 2"))) {
    return line("staging_file_gone attempts=" + std::to_string(e.attempts));
  }
  // A download whose lookup failed gets two tries before it can be dropped. After that the id
  // decides: with attempts at 2, "abc" is dropped now, while "item_7" is kept until attempts
  // reaches 15.
  if (e.type != "download" || e.attempts < 2 || !last_error_is_lookup(e)) return std::nullopt;
  const bool generated = e.item_id.starts_with("item_");
  if (!generated) return line("create_item_unrecoverable attempts=" + std::to_string(e.attempts));
  if (e.attempts >= 15) return line("item_not_in_items_stale attempts=" + std::to_string(e.attempts));
  return std::nullopt;
}

// The waiting entries whose "skip_not_due" line was written, with the due time it
// named: a line per due time, not per pass. Bounded; forgetting only repeats a line.
class NotDueMemory {
 public:
  // True for an unseen key or a due time that differs from the remembered one, so a rescheduled
  // entry is traced once more. The size is tested before the insert, so the map can reach 50001
  // keys before it is emptied.
  bool first_time(uint64_t key, double due) {
    std::lock_guard lock(mutex_);
    if (seen_.size() > 50000) seen_.clear();
    auto [it, fresh] = seen_.try_emplace(key, due);
    if (fresh) return true;
    if (it->second == due) return false;
    it->second = due;
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, double> seen_;
};

// The entry key's members folded into one number, without building the key's text.
uint64_t entry_key_hash(const QueueEntry& e) {
  // The result serves only as a key in this process's memory: std::hash promises no stable value
  // between runs, so it must not be stored. Two entries that collide can at worst disturb the
  // trace lines, not the queue.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view part) {
    h ^= std::hash<std::string_view>{}(part) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  mix(e.type);
  mix(e.domain_id);
  mix(e.item_id);
  mix(std::string_view(reinterpret_cast<const char*>(&e.timestamp), sizeof e.timestamp));
  for (const auto* m : {&e.target_path, &e.previous_path, &e.contents_path, &e.parent_item_id}) {
    // An absent member gets its own marker, so it hashes differently from a present but empty one.
    mix(m->has_value() ? std::string_view(**m) : std::string_view("\x01" "absent"));
  }
  return h;
}

// One memory for the whole process, so a due time traced by one drain is not traced again by the
// next; its mutex covers drains on several threads.
NotDueMemory& not_due_memory() {
  static NotDueMemory memory;
  return memory;
}

std::string drive_label(const Drive& d) {
  const std::string_view name = trim_unicode_whitespace(d.name);
  return name.empty() ? std::string(kDefaultDriveLabel) : std::string(name);
}

// The paths of a drive that changes touch ("/"-separated, without leading "/"), for
// telling whether another change concerns the same place: the same path, one above
// it, or one below it.
class ChangedPlaces {
 public:
  void add(const QueueEntry& e) {
    for (const auto* member : {&e.target_path, &e.previous_path}) {
      if (!*member) continue;
      const std::string path = place_of(e, **member);
      exact_.insert(path);
      // The separator NUL sits at index domain_id.size(), so stopping there keeps the walk inside
      // the path even if the id contains "/". For drive "d" and path "a/b/c" the folders stored
      // are "a/b" and "a", each behind the "d" and NUL prefix.
      for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > e.domain_id.size();
           slash = path.rfind('/', slash - 1)) {
        above_.insert(path.substr(0, slash));
      }
    }
  }
  bool touches(const QueueEntry& e) const {
    if (exact_.empty()) return false;
    for (const auto* member : {&e.target_path, &e.previous_path}) {
      if (!*member) continue;
      const std::string path = place_of(e, **member);
      // A hit in exact_ is the same path; a hit in above_ means this entry's path is a folder over
      // a recorded one. The loop below covers the third case, a recorded path over this one: with
      // "a" recorded, "a/b/c" is cut to "a/b", then "a", and matches.
      if (exact_.contains(path) || above_.contains(path)) return true;
      for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > e.domain_id.size();
           slash = path.rfind('/', slash - 1)) {
        if (exact_.contains(path.substr(0, slash))) return true;
      }
    }
    return false;
  }

 private:
  static std::string place_of(const QueueEntry& e, std::string_view path) {
    // The drive id leads, so equal paths on two drives are different places.
    std::string out = e.domain_id;
    out.push_back('\0');
    // Spellings of one path must become one key: "\a\b/" and "a/b" both end as "a/b". Letter case
    // is left as it is.
    std::string_view p = trim_unicode_whitespace(path);
    while (p.starts_with('/') || p.starts_with('\\')) p.remove_prefix(1);
    while (p.ends_with('/') || p.ends_with('\\')) p.remove_suffix(1);
    for (char c : p) out.push_back(c == '\\' ? '/' : c);
    return out;
  }
  std::unordered_set<std::string> exact_;
  std::unordered_set<std::string> above_;  // every folder above an exact path
};

// The walk's order: by class, the newest first within classes 0 to 2, the order the
// changes were made in (their sequence, then the file's order) otherwise. A write-back
// that follows, in that order, a change of its item (a rename, a creation) or of its
// place (a deletion or rename at its path, of a folder above it, or of something
// below it) keeps its place after that change: it never overtakes it.
std::vector<uint32_t> priority_order(const std::vector<QueueEntry>& list) {
  // Indices are sorted instead of entries, since the caller moves entries out of the list later
  // and the classes are looked up by index.
  std::vector<uint32_t> made(list.size());
  for (size_t i = 0; i < made.size(); ++i) made[i] = static_cast<uint32_t>(i);
  std::stable_sort(made.begin(), made.end(),
                   [&](uint32_t a, uint32_t b) { return entry_order(list[a]) < entry_order(list[b]); });
  std::vector<uint8_t> cls(list.size());
  std::unordered_set<std::string> changed_items;
  ChangedPlaces changed_places;
  for (uint32_t i : made) {
    const QueueEntry& e = list[i];
    // Entries are visited in the order they were made, so the two sets hold only earlier changes.
    // Say item x is renamed, then written back: the rename is class 5, so the write-back goes from
    // 2 to 5 and is recorded too, which also demotes a later write-back of x. A write-back of an
    // unrelated item stays at 2 and runs ahead of both.
    int c = queue_priority_class(e);
    if (is_change(e)) {
      if (c == 2 && (changed_items.contains(item_key(e)) || changed_places.touches(e))) c = 5;
      if (c == 5) {
        changed_items.insert(item_key(e));
        changed_places.add(e);
      }
    }
    cls[i] = static_cast<uint8_t>(c);
  }
  // The sort must be stable: entries of classes 3 to 5 compare equal within their class and so
  // keep the order made. In classes 0 to 2 the larger timestamp goes first.
  std::stable_sort(made.begin(), made.end(), [&](uint32_t a, uint32_t b) {
    if (cls[a] != cls[b]) return cls[a] < cls[b];
    return cls[a] <= 2 && list[a].timestamp > list[b].timestamp;
  });
  return made;
}

// The limit counts successes, not tries: with a limit of 1, failing entries are passed until one
// succeeds, and then the rest are kept untouched.
bool selected(const QueueEntry& e, const DrainRequest& request, uint64_t successes) {
  if (request.types && std::find(request.types->begin(), request.types->end(), e.type) == request.types->end()) {
    return false;
  }
  if (request.domain_filter && *request.domain_filter != e.domain_id) return false;
  if (request.item_filter && *request.item_filter != e.item_id) return false;
  if (request.limit && successes >= *request.limit) return false;
  return true;
}

// These texts must match whole, unlike the substring tests of the drop rules; a match ends the
// entry at its first failure.
bool drops_at_failure(const std::string& text) {
  return text == "invalid_items" || text == "file_too_large" || text == "invalid_path";
}

bool webdav_only(const std::string& text) {
  return text == "create_webdav_only" || text == "modify_webdav_only" || text == "delete_webdav_only";
}

}  // namespace

// A modify whose contents path is absent or blank carries no contents to write and falls to class
// 5 with creates and deletes.
int queue_priority_class(const QueueEntry& e) {
  const bool urgent = entry_is_urgent(e);
  if (e.type == "download") return urgent ? 0 : 4;
  if (e.type == "warmup") return urgent ? 1 : 3;
  if (e.type == "modify" && e.contents_path && !trim_unicode_whitespace(*e.contents_path).empty()) return 2;
  return 5;
}

QueueEntry queue_reschedule(const QueueEntry& entry, const IoError& error, double now) {
  // Held at the maximum, because wrapping to 0 would restart the back-off.
  const uint32_t n = entry.attempts == UINT32_MAX ? UINT32_MAX : entry.attempts + 1;
  // The exponent is capped at 5, which keeps the shift small: failures 1 to 4 wait 2, 4, 8 and 16
  // s, and from the fifth on 32 is cut to 30.
  const double general = std::min(static_cast<double>(1u << std::min<uint32_t>(n, 5)), 30.0);
  const bool urgent = entry_is_urgent(entry);
  double delay = general;
  if (entry.type == "warmup") {
    // An urgent warmup waits 0.5 s after failures 1 to 3, 1 s after the fourth, and 30 s from the
    // fifth, where the general delay takes over.
    if (urgent && n <= 3) delay = 0.5;
    else if (n <= 4) delay = 1.0;
  } else if (entry.type == "download") {
    if (urgent && n <= 3) delay = 0.5;
  }
  // The jitter depends on the id alone, so an item gets the same one each time while different
  // items tend to spread out. For "ab" the bytes sum to 97 + 98 = 195, giving 1.95 s; a create
  // with that id is due 3.95 s after its first failure.
  uint32_t sum = 0;
  for (unsigned char c : entry.item_id) sum += c;
  const double jitter = static_cast<double>(sum % 201) / 100.0;
  QueueEntry kept = entry;
  kept.attempts = n;
  kept.last_error = error.message;
  kept.next_attempt_at = now + (delay + jitter);
  return kept;
}

IoResult<DrainOutcome> queue_drain(const QueueEnv& env, const DrainRequest& request) {
  const std::filesystem::path& root = env.root;
  const std::filesystem::path pending = pending_list_path(root);
  struct stat st {};
  // With no pending list there is nothing to do, and the drain returns an empty outcome without
  // taking a lock.
  if (::lstat(pending.c_str(), &st) != 0) return DrainOutcome{};
  auto drain_lock = queue_drain_lock(root);
  if (!drain_lock.ok()) return std::move(drain_lock).take_failure();

  // The block ends the list lock before any entry is processed, so other writers can add entries
  // during slow work.
  std::vector<QueueEntry> loaded;
  {
    auto list_lock = queue_list_lock(root);
    if (!list_lock.ok()) return std::move(list_lock).take_failure();
    auto read = queue_read_pending(pending);
    if (!read.ok()) return std::move(read).take_failure();
    loaded = std::move(read).value();
  }
  auto drives = load_drives(root);
  if (!drives.ok()) return failure(IoError::with_message(IoErrorKind::other, drives.error().message));
  std::unordered_set<std::string> drive_ids;
  for (const Drive& d : *drives) drive_ids.insert(d.id);
  // Read once: due tests and new due times in this drain all count from this moment, not from when
  // an entry failed.
  const double now = request.now_for_testing ? request.now_for_testing() : system_now();
  if (request.after_load_for_testing) request.after_load_for_testing();

  const std::vector<uint32_t> order = priority_order(loaded);
  std::vector<QueueEntry> kept;
  kept.reserve(loaded.size());
  // The keys of the loaded entries that leave the list; with the kept ones' keys (the
  // walk changes no member a key is made of) they are the keys of the list as loaded.
  std::vector<std::string> removed_keys;
  std::unordered_set<std::string> pass_keys;
  // Items one of whose changes waits or failed in this drain, and the places such
  // changes touch: their later changes wait too.
  std::unordered_set<std::string> held_items;
  ChangedPlaces held_places;
  const auto hold = [&](const QueueEntry& e) {
    held_items.insert(item_key(e));
    held_places.add(e);
  };
  DrainOutcome outcome;
  // Stays false while entries are merely kept, which spares the rewrite.
  bool changed = false;

  for (uint32_t index : order) {
    QueueEntry& e = loaded[index];
    // Tested before the drop rules, so an entry of an unknown type goes back to the list
    // unchanged.
    if (!is_known_entry_type(e.type)) {
      kept.push_back(std::move(e));
      continue;
    }
    // Runs before the filters and the due test, so even a drain narrowed to one item clears
    // hopeless entries of other items.
    if (auto line = drop_line(e, drive_ids)) {
      queue_say(root, *line);
      changed = true;
      removed_keys.push_back(queue_entry_key(e));
      continue;
    }
    if (!selected(e, request, outcome.processed)) {
      kept.push_back(std::move(e));
      continue;
    }
    if (e.next_attempt_at && now < *e.next_attempt_at) {
      if (not_due_memory().first_time(entry_key_hash(e), *e.next_attempt_at)) {
        queue_trace_entry(root, "skip_not_due", e);
      }
      // The waiting change blocks later changes to its item and places, which would otherwise run
      // before it.
      if (is_change(e)) hold(e);
      kept.push_back(std::move(e));
      continue;
    }
    if (is_change(e) && (held_items.contains(item_key(e)) || held_places.touches(e))) {
      // The held entry's own places are added, so holding spreads: if a rename from "a" to "b" is
      // held because of "a", a later change under "b" waits too.
      hold(e);
      kept.push_back(std::move(e));
      continue;
    }
    if (e.type == "download" || e.type == "warmup") {
      std::string pass_key = e.type + "::" + e.domain_id + "::" + e.item_id;
      // The first fetch of an item that is due stands for the others in this pass, even when it
      // fails: the repeats leave the list and only the first is rescheduled. A fetch that is not
      // yet due never gets here and claims no key.
      if (!pass_keys.insert(std::move(pass_key)).second) {
        changed = true;
        removed_keys.push_back(queue_entry_key(e));
        continue;
      }
    }
    queue_trace_entry(root, "start", e);
    QueueOutcome result = queue_process_entry(env, *drives, e, request.work_for_testing);
    changed = true;
    removed_keys.push_back(queue_entry_key(e));  // taken back below when the entry is kept
    if (!result.ok()) {
      const IoError& error = result.error();
      queue_say(root, "[queue] error itemId=" + e.item_id + " err=" + error.message);
      // Attempts is still the count before this failure, so the first such failure is rescheduled
      // and the second drops the entry.
      if (webdav_only(error.message) && e.attempts != 0) {
        queue_trace(root, "[queue] drop_irrecoverable type=" + e.type + " itemId=" + e.item_id +
                              " err=webdav_only_drive");
        continue;
      }
      if (drops_at_failure(error.message)) {
        queue_say(root, "[queue] drop_irrecoverable type=" + e.type + " itemId=" + e.item_id + " domainId=" + e.domain_id +
                      " err=" + error.message);
        continue;
      }
      if (is_change(e)) hold(e);
      // Undoes the push made just before the result was examined; nothing may be added to
      // removed_keys between the two.
      removed_keys.pop_back();
      kept.push_back(queue_reschedule(e, error, now));
      continue;
    }
    queue_trace_entry(root, "success", e);
    ++outcome.processed;
    // The signal needs the drive's name, found in the registry as loaded at the start. The break
    // matters, since the result's detail is moved out at the match.
    for (const Drive& d : *drives) {
      if (d.id == e.domain_id) {
        outcome.signals.push_back({e.domain_id, drive_label(d), std::move(*result)});
        break;
      }
    }
  }
  if (!changed) return outcome;

  auto list_lock = queue_list_lock(root);
  if (!list_lock.ok()) return std::move(list_lock).take_failure();
  // Read again under the lock: what was merged meanwhile stays. A list that cannot be
  // read now leaves the drain's changes unwritten rather than the merged entries lost.
  auto again = queue_read_pending(pending);
  if (!again.ok()) return std::move(again).take_failure();
  std::vector<QueueEntry> current = std::move(again).value();
  std::unordered_set<std::string> kept_keys;
  kept_keys.reserve(kept.size() * 2);
  for (const QueueEntry& e : kept) kept_keys.insert(queue_entry_key(e));
  std::unordered_set<std::string> loaded_keys(removed_keys.begin(), removed_keys.end());
  std::vector<QueueEntry> written;
  written.reserve(current.size() + kept.size());
  // Entries of the snapshot are skipped here, because kept holds their newer state; a rescheduled
  // entry still matches, as its key leaves out attempts, error and due time. Say A, B and C were
  // loaded, A succeeded, B failed and D was merged meanwhile: D is written first, then B with its
  // new due time, and C. Inserting each new key also reduces entries merged twice to one.
  for (QueueEntry& e : current) {
    std::string key = queue_entry_key(e);
    if (loaded_keys.contains(key) || kept_keys.contains(key)) continue;
    kept_keys.insert(std::move(key));
    written.push_back(std::move(e));
  }
  for (QueueEntry& e : kept) written.push_back(std::move(e));
  // A failed write returns the error in place of the outcome, so the successes of this drain go
  // unreported.
  if (auto w = pending_queue_json_write(root, written); !w.ok()) return std::move(w).take_failure();
  return outcome;
}

// An absent detail leaves its field empty but keeps the colon, as in "d1:Work:", and no signals
// leave nothing after "signals=".
std::string drain_report(const DrainOutcome& outcome) {
  std::string text = "processed=" + std::to_string(outcome.processed) + "\nsignals=";
  for (size_t i = 0; i < outcome.signals.size(); ++i) {
    if (i > 0) text.push_back(',');
    const QueueSignal& s = outcome.signals[i];
    text += s.domain_id + ":" + s.drive_label + ":" + s.detail.value_or("");
  }
  return text;
}

}  // namespace kelvo::cloud_files
