/*
 * Turns one seeded random generator and three growing pools (keys, strings, ids) into JSON
 * arguments meant to upset a command. arguments_for builds fresh arguments around a command's
 * keys, while mutate makes one change to arguments that already worked; both draw values through
 * value_for and value, which call each other to build nested data. learn and learn_keys feed the
 * pools, so a draw depends on what was learnt before it as well as on the seed. Repeating a run
 * therefore takes the same calls in the same order.
 */
#include "fuzz/hostile_arguments.h"

#include <cmath>
#include <limits>

namespace kelvo::testing {

namespace {

using nlohmann::json;

// Keys of the argument records that no command's key list names (the records inside
// "newDrive", "patch", "payload", "args", "meta").
const std::vector<std::string>& record_keys_seed() {
  // Not empty, so pick(keys_) works before anything has been learnt.
  static const std::vector<std::string> keys = {
      "name", "type", "localMountPath", "serverUrl", "username", "password", "id", "driveId",
      "status", "enabled", "kind", "path", "relativePath", "deltaEnabled", "value", "color",
      "projectId", "drives", "folders", "icon", "reason", "errorCode"};
  return keys;
}

// Appends whole pieces, so the result can run past `bytes` by less than one piece: "../" for
// 1048576 bytes gives 349526 pieces, 1048578 bytes. `piece` must not be empty, or the loop would
// not end.
std::string repeated(std::string_view piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out.append(piece);
  return out;
}

// Paths and names that try to leave a folder, break a check or a display.
const std::vector<std::string>& hostile_strings() {
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs: "..\0"s has three bytes, while the plain literal would end
  // at the NUL and become "..".
  static const std::vector<std::string> pool = {
      "", " ", "   ", "\t\n\r", ".", "..", "../..", "..\\..", "..\0"s, "..\0/..\0"s,
      "..\0/..\0/..\0/..\0/..\0/..\0"s, "a\0b"s, "\0"s, "a/../../b", "a/./../..", "./..", "../",
      "/..", "//", "/etc", "/etc/passwd", "/proc/self/environ", "/dev/zero", "C:\\x", "C:/x",
      "\\\\server\\share", "~", "~/..", "%2e%2e", "%2e%2e%2f%2e%2e", "%00", "..%00", "a/b/c",
      "\x01\x02\x1f\x7f", "\x1b[31mred", "line\nbreak", "tab\tin", "\u202Egnp.exe",
      "x\u2066y\u2069.psd", "\uFEFFbom", "e\u0301", "Cafe\u0301", "\u00C5\u212B", "\u200D\u200B",
      "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\U0001F600", "NaN", "-NaN", "Infinity", "-Infinity",
      "1e308", "-1", "33", "0x10", "null", "true", "{}", "[]", "drive_local_1", "drive_webdav_1",
      "drive_local_-1", "drive_local_99999999999999999999", "drive_", "__proto__", "constructor",
      "a&amp;b", "<![CDATA[x]]>", "'; DROP TABLE x; --", "$(touch /tmp/kelvo-fuzz-pwned)",
      "`id`", "%s%s%n", "/etc/kelvo-escape", "/tmp/kelvo-escape/x", "/root/.cache/kelvo-escape", "\\", "*",
      "?", "[a-z]", "CON", "nul.txt", "very long name ",
      repeated("a", 1 << 20), repeated("../", 1 << 20), repeated("\u00e9", 1 << 19),
      repeated("a/", 5000), std::string(1 << 20, '\0')};
  return pool;
}

// Whole strings rather than single bytes, so random_text cannot cut a multi-byte UTF-8 character
// in two.
const char* const kAlphabet[] = {"a", "Z", "0", ".", "..", "/", "\\", " ", "%", ":", "*", "~",
                                 "\x01", "\x7f", "\n", "\u00e9", "\u202E", "\u0301", "\U0001F4A9"};

}  // namespace

const std::vector<std::string>& climbing_paths() {
  using namespace std::string_literals;
  static const std::vector<std::string> pool = {
      "..", "../..", "..\\..", "..\0"s, "..\0/..\0"s, "..\0/..\0/..\0/..\0/..\0/..\0"s, "a/../../b",
      "./../", "/etc", "/", "C:\\x", "~/..", "..%2f..", "a/\0/../.."s, "\x01..", "..\n", " .. "};
  return pool;
}

const std::vector<std::string>& outside_folders() {
  static const std::vector<std::string> pool = {
      "/etc/kelvo-escape", "/etc/kelvo-escape/deeper/still", "/tmp/kelvo-escape", "/var/tmp/kelvo-escape/a",
      "/root/kelvo-escape", "/root/.cache/kelvo-escape", "/home/kelvo-escape", "/kelvo-escape"};
  return pool;
}

bool names_an_id(const std::string& key) {
  return key == "id" || (key.size() > 2 && key.ends_with("Id"));
}

// "ath" and "older" lack their first letter so that both "path" and "localMountPath", "folder" and
// "Folder" match.
bool names_a_path(const std::string& key) {
  return key.find("ath") != std::string::npos || key.find("older") != std::string::npos || key == "query";
}

// Built from the inside out: two levels of arrays give [[null]], and zero levels give null. Moving
// v into each new layer avoids copying the whole nest again at every level.
json deeply_nested(size_t levels, bool objects) {
  json v = nullptr;
  for (size_t i = 0; i < levels; ++i) {
    json outer = objects ? json::object() : json::array();
    if (objects) outer["a"] = std::move(v);
    else outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

HostileArguments::HostileArguments(uint64_t seed, std::vector<std::string> plausible)
    : rng_(seed), keys_(record_keys_seed()), strings_(std::move(plausible)) {}

// A full pool ignores newcomers and drops nothing. The search keeps a string that many replies
// repeat from being drawn more often than others.
void HostileArguments::add_to(std::vector<std::string>& pool, const std::string& s, size_t cap) {
  if (pool.size() >= cap) return;
  for (const std::string& known : pool) {
    if (known == s) return;
  }
  pool.push_back(s);
}

void HostileArguments::learn_keys(const std::vector<std::string>& keys) {
  for (const std::string& k : keys) add_to(keys_, k, 400);
}

void HostileArguments::learn(const json& reply) {
  if (reply.is_object()) {
    for (auto it = reply.begin(); it != reply.end(); ++it) {
      add_to(keys_, it.key(), 400);
      // An id goes into ids_ whatever its length; the recursive call below also puts it into
      // strings_ if it has at most 200 bytes.
      if (it.key() == "id" && it.value().is_string()) add_to(ids_, it.value().get<std::string>(), 100);
      learn(it.value());
    }
  } else if (reply.is_array()) {
    for (const json& item : reply) learn(item);
  } else if (reply.is_string() && reply.get_ref<const std::string&>().size() <= 200) {
    add_to(strings_, reply.get<std::string>(), 600);
  }
}

// The pool must not be empty, since below(0) would divide by zero. For strings_ this means the
// constructor needs at least one plausible string, unless learn has added one before the first
// draw.
const std::string& HostileArguments::pick(const std::vector<std::string>& pool) { return pool[below(pool.size())]; }

std::string HostileArguments::random_text() {
  std::string out;
  for (uint64_t n = below(12); n > 0; --n) out += kAlphabet[below(std::size(kAlphabet))];
  return out;
}

json HostileArguments::hostile_string() { return pick(hostile_strings()); }

// Each case converts to json by itself, so the value keeps its own kind: signed, unsigned or
// floating point. Rolls 14 and 15 give a small integer from 0 to 199.
json HostileArguments::number() {
  switch (below(16)) {
    case 0: return 1e308;
    case 1: return -1e308;
    case 2: return -1;
    case 3: return 0;
    case 4: return uint64_t{1} << 63;
    case 5: return std::numeric_limits<uint64_t>::max();
    case 6: return std::numeric_limits<int64_t>::min();
    case 7: return 4294967296LL;
    case 8: return 0.5;
    case 9: return -0.0;
    case 10: return 4.9e-324;
    case 11: return 2147483648LL;
    case 12: return -2147483649LL;
    case 13: return 1.5e19;
    default: return static_cast<int64_t>(below(200));
  }
}

json HostileArguments::plausible_for(const std::string& key) {
  if (names_an_id(key) && !ids_.empty()) return ids_[next_id_++ % ids_.size()];
  return pick(strings_);
}

// Both tests share one roll. A key such as "folderId" passes both, but once ids are known a roll
// of 30 gives an id, and rolls from 50 up are too high for a climbing path.
json HostileArguments::value_for(const std::string& key, int depth) {
  uint64_t roll = below(100);
  if (names_an_id(key) && !ids_.empty() && roll < 50) return pick(ids_);
  if (names_a_path(key) && roll < 40) return pick(climbing_paths());
  return value(depth);
}

// The limits are cumulative: rolls 62 to 71 give a number. depth grows by one per container and
// ends the recursion. From depth 4 the object and array branches are passed over, so rolls 79 to
// 98 all reach deeply_nested.
json HostileArguments::value(int depth) {
  uint64_t roll = below(100);
  if (roll < 30) return hostile_string();
  if (roll < 55) return pick(strings_);
  if (roll < 62) return random_text();
  if (roll < 72) return number();
  if (roll < 76) return below(2) == 0;
  if (roll < 79) return nullptr;
  if (roll < 93 && depth < 4) {
    json obj = json::object();
    for (uint64_t n = below(6); n > 0; --n) {
      // This reference stays valid through the nested draws because only learn and learn_keys add
      // to the pool.
      const std::string& key = pick(keys_);
      obj[key] = value_for(key, depth + 1);
    }
    if (below(8) == 0) obj[random_text()] = value(depth + 1);
    return obj;
  }
  if (roll < 98 && depth < 4) {
    json arr = json::array();
    for (uint64_t n = below(5); n > 0; --n) arr.push_back(value(depth + 1));
    return arr;
  }
  if (roll < 99) return deeply_nested(below(2) == 0 ? 10000 : 200, below(2) == 0);
  return json::object();
}

json HostileArguments::mutate(json accepted) {
  json* node = &accepted;
  // The last member name passed on the way down. It survives steps into arrays, so a scalar inside
  // a "folders" array is still replaced as a value for "folders".
  std::string key;
  // Down a random path: each step into a member or element, stopping at random.
  while (node->is_structured() && !node->empty() && below(3) != 0) {
    if (node->is_object()) {
      auto it = node->begin();
      std::advance(it, below(node->size()));
      key = it.key();
      // A scalar member is changed here at once; a container is changed whole half the time and
      // entered otherwise. One change in four is a removal.
      if (!it.value().is_structured() || below(2) == 0) {
        switch (below(4)) {
          case 0: node->erase(key); return accepted;
          default: it.value() = value_for(key, 2); return accepted;
        }
      }
      node = &it.value();
    } else {
      node = &(*node)[below(node->size())];
    }
  }
  if (node->is_object()) {
    const std::string& extra = pick(keys_);
    (*node)[extra] = value_for(extra, 2);
  } else if (node->is_array()) {
    node->push_back(value(2));
  } else {
    *node = value_for(key, 2);
  }
  return accepted;
}

// Of 100 rolls, 2 give no JSON and 4 give whatever value(3) draws, which can itself be an object.
// The rest give an object in which each key is left out one time in eight.
std::optional<json> HostileArguments::arguments_for(const std::vector<std::string>& keys) {
  uint64_t roll = below(100);
  if (roll < 2) return std::nullopt;  // raw bytes
  if (roll < 6) return value(3);      // not an object at all
  json args = json::object();
  for (const std::string& key : keys) {
    if (below(8) == 0) continue;  // missing
    args[key] = value_for(key, 0);
  }
  // One call in four draws 0 to 3 extra members. An extra name that matches a key already set
  // overwrites its value, and one that matches a skipped key brings it back.
  for (uint64_t n = below(4) == 0 ? below(4) : 0; n > 0; --n) {
    args[below(2) == 0 ? pick(keys_) : hostile_string().get<std::string>()] = value(1);
  }
  return args;
}

}  // namespace kelvo::testing
