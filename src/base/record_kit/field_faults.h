// The fields a tolerant read could not take (record_io.h, read_json_text_tolerant).
//
// A source that carries a FieldFaults reads each field of a record on its own: a
// field whose value does not read keeps the value it has when its key is absent, and
// its key is noted here. Keys are noted as paths from the root record: nested
// records' keys joined by dots, list positions in brackets ("delta.minFileBytes",
// "assets[2].hash"); an inlined record's keys stand without a prefix, as in the JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::kit {

struct FieldFaults {
  // The noted paths, in reading order. Values are never recorded, only keys.
  std::vector<std::string> keys;
  // Where the reader stands: the keys (or "[n]" positions) of the values being read.
  std::vector<std::string> path;

  // Notes the value the reader stands in (the whole current path), once.
  void note_current() {
    std::string joined;
    for (const auto& segment : path) {
      if (!joined.empty() && !segment.starts_with('[')) joined.push_back('.');
      joined += segment;
    }
    for (const auto& k : keys) {
      if (k == joined) return;
    }
    keys.push_back(std::move(joined));
  }
};

}  // namespace kelvo::kit
