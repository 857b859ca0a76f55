// Hostile argument objects for the command fuzz test: for a command's keys, an object
// that leaves keys out, gives them values of the wrong type, paths that try to climb
// out ("..", "..\0", "a/../../b", "/etc", "C:\x") or name folders outside the sandbox
// ("/etc/kelvo-escape", "/tmp/…", the home of root), NUL and control characters, 1 MB
// strings, 10 000 levels of nesting, extreme numbers and Unicode oddities, plus keys the
// command does not know. Plausible values (ids, folders, URLs) are mixed in so calls
// get past the first check; the generator also learns keys and short strings from
// successful replies. Everything follows from the seed.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelvo::testing {

class HostileArguments {
 public:
  // `plausible` are values worth trying beside the hostile ones (the test's drive
  // folders, loopback URLs).
  HostileArguments(uint64_t seed, std::vector<std::string> plausible);

  // A value `key` could plausibly hold: for an id key each id replies gave in turn,
  // else a plausible or learnt string.
  nlohmann::json plausible_for(const std::string& key);

  // Arguments for a command that reads `keys`; none stands for a call that carried
  // raw bytes instead of JSON.
  std::optional<nlohmann::json> arguments_for(const std::vector<std::string>& keys);

  // `accepted` (arguments a command took) with one change: a member replaced by a
  // hostile value, removed, or added, at any depth.
  nlohmann::json mutate(nlohmann::json accepted);

  // Takes the object keys and the short strings of a successful reply into the pools.
  void learn(const nlohmann::json& reply);
  // Adds keys to the key pool (the keys of every command).
  void learn_keys(const std::vector<std::string>& keys);

 private:
  // A value for `key`: ids for id keys and paths for path keys more often than not.
  nlohmann::json value_for(const std::string& key, int depth);
  nlohmann::json value(int depth);
  nlohmann::json hostile_string();
  nlohmann::json number();
  std::string random_text();
  const std::string& pick(const std::vector<std::string>& pool);
  uint64_t below(uint64_t n) { return rng_() % n; }
  void add_to(std::vector<std::string>& pool, const std::string& s, size_t cap);

  std::mt19937_64 rng_;
  std::vector<std::string> keys_;
  std::vector<std::string> strings_;
  std::vector<std::string> ids_;  // the "id" members of replies (drives, projects, entries)
  size_t next_id_ = 0;
};

// The path forms that try to leave a folder ("..", "..\0", "a/../../b", "/etc", …).
const std::vector<std::string>& climbing_paths();

// Absolute folders outside any test's sandbox, for commands that make the folder they
// are given ("/etc/kelvo-escape", "/tmp/…", "/var/tmp/…", the home of root).
const std::vector<std::string>& outside_folders();

// Whether `key` names an id ("id", "driveId") or a path ("relativePath", "localMountPath").
bool names_an_id(const std::string& key);
bool names_a_path(const std::string& key);

// A value nested `levels` deep: arrays ([[[…]]]) or objects ({"a":{"a":…}}).
nlohmann::json deeply_nested(size_t levels, bool objects);

}  // namespace kelvo::testing
